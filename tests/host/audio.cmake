quendix_add_test(HostAudioTest LABEL host
  SOURCES
    host/HostAudioTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
