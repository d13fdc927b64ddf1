# The viewer's UDP transport: socket and receive loop, STUN, hole punching, local address
# choice and the UDP relay client.
list(APPEND QX_SOURCES ViewerUdpTransport.cpp UdpMessages.cpp StunClient.cpp HolePunch.cpp
    HostHello.cpp
    LocalAddress.cpp LookupThreads.cpp UdpRelayClient.cpp)
list(APPEND QX_PUBLIC_LIBS nlohmann_json::nlohmann_json)
