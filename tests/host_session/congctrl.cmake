quendix_add_test(CongCtrlTest LABEL host_session
  SOURCES
    host_session/CongCtrlBudgetTest.cpp
    host_session/CongCtrlProbeTest.cpp
    host_session/CongCtrlRecoveryTest.cpp
    host_session/CongCtrlRttTest.cpp
    host_session/CongCtrlScenarioTest.cpp
    host_session/CongCtrlTierTest.cpp
  LIBS quendix_host_session quendix_platform_fake)
