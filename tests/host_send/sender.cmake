quendix_add_test(UdpSenderTest LABEL host_send SOURCES host_send/UdpSenderTest.cpp
                 LIBS quendix_host_send quendix_platform_fake)
