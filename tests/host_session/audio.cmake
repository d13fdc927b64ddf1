quendix_add_test(HostAudioTest LABEL host_session
  SOURCES
    host_session/HostAudioTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
