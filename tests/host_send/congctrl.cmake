quendix_add_test(CongCtrlTest LABEL host_send LABELS adapt
  SOURCES
    host_send/CongCtrlBudgetTest.cpp
    host_send/CongCtrlProbeTest.cpp
    host_send/CongCtrlRecoveryTest.cpp
    host_send/CongCtrlRttTest.cpp
    host_send/CongCtrlScenarioTest.cpp
    host_send/CongCtrlTierTest.cpp
  LIBS quendix_host_send quendix_foundation quendix_platform_fake)
# When feedback steps the tier down and a clean path earns reprobes.
quendix_add_test(PathAdaptationTest LABEL host_send LABELS adapt
  SOURCES host_send/PathAdaptationTest.cpp
  LIBS quendix_host_send quendix_foundation quendix_platform_fake)
# The governor and the adaptation on a model of a path: a table of paths and what each shows.
quendix_add_test(PathSimTest LABEL host_send LABELS adapt
  SOURCES host_send/PathSimTest.cpp
  LIBS quendix_host_send quendix_foundation quendix_platform_fake)
# The estimator's filters on their own: the delay trend and the delivered rate.
quendix_add_test(PathSignalsTest LABEL host_send LABELS adapt
  SOURCES host_send/PathSignalsTest.cpp
  LIBS quendix_host_send quendix_foundation quendix_platform_fake)
# The tier planner's answer to a probe's reading, on its own.
quendix_add_test(TierPlannerTest LABEL host_send LABELS adapt
  SOURCES host_send/TierPlannerTest.cpp
  LIBS quendix_host_send)
