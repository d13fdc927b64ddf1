quendix_add_test(CongCtrlTest LABEL host_send
  SOURCES
    host_send/CongCtrlBudgetTest.cpp
    host_send/CongCtrlProbeTest.cpp
    host_send/CongCtrlRecoveryTest.cpp
    host_send/CongCtrlRttTest.cpp
    host_send/CongCtrlScenarioTest.cpp
    host_send/CongCtrlTierTest.cpp
  LIBS quendix_host_send quendix_platform_fake)
