quendix_add_test(UdpSenderTest LABEL host_session SOURCES host_session/UdpSenderTest.cpp
                 LIBS quendix_host_session quendix_platform_fake)
