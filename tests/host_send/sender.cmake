quendix_add_test(UdpSenderTest LABEL host_send SOURCES host_send/UdpSenderTest.cpp
                 LIBS quendix_host_send quendix_foundation quendix_platform_fake)
# The echo stamps against a viewer that echoes stamps it never received.
quendix_add_test(EchoStampTest LABEL host_send LABELS adapt trust
  SOURCES host_send/EchoStampTest.cpp
  LIBS quendix_host_send quendix_foundation quendix_platform_fake)
