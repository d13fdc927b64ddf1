# The viewer's UDP transport, STUN, hole punching, local address choice and the relay client.
quendix_add_test(StunClientTest LABEL net SOURCES net/StunClientTest.cpp
    LIBS quendix_net quendix_platform_fake)
quendix_add_test(HolePunchTest LABEL net SOURCES net/HolePunchTest.cpp
    LIBS quendix_net quendix_platform_fake)
quendix_add_test(UdpRelayClientTest LABEL net SOURCES net/UdpRelayClientTest.cpp
    LIBS quendix_net quendix_platform_fake)
quendix_add_test(ViewerUdpTransportTest LABEL net SOURCES net/ViewerUdpTransportTest.cpp
    LIBS quendix_net quendix_platform_fake)
