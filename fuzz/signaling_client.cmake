# SignalingClient's dispatch: the signaling sources the fuzz build leaves out of quendix_net,
# on a WebSocket stand-in (WsClientStandIn.cpp) in place of the Beast connection.
quendix_add_fuzzer(fuzz_signaling_client
  SOURCES fuzz_signaling_client.cpp WsClientStandIn.cpp
  LIBS quendix_net quendix_foundation)
target_sources(fuzz_signaling_client PRIVATE
  ${PROJECT_SOURCE_DIR}/src/net/SignalingClient.cpp
  ${PROJECT_SOURCE_DIR}/src/net/SignalingReconnect.cpp
  ${PROJECT_SOURCE_DIR}/src/net/SignalingMessages.cpp
  ${PROJECT_SOURCE_DIR}/src/net/SignalingTimer.cpp)
