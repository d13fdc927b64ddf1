# Signaling: the WebSocket wrapper (the only Beast user in src/) and the signaling client.
list(APPEND QX_SOURCES WebSocketConnection.cpp SignalingClient.cpp SignalingReconnect.cpp
    SignalingMessages.cpp SignalingTimer.cpp)
list(APPEND QX_PRIVATE_LIBS Boost::boost OpenSSL::SSL OpenSSL::Crypto)
list(APPEND QX_PUBLIC_LIBS nlohmann_json::nlohmann_json)
