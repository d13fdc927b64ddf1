quendix_add_test(DisplayCadenceTest LABEL host_session
  SOURCES
    host_session/DisplayCadenceTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
quendix_add_test(MultiMonitorTest LABEL host_session
  SOURCES
    host_session/MultiMonitorTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
