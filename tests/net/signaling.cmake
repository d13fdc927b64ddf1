# Signaling: the WebSocket wrapper, the signaling client and the development server.
add_library(quendix_net_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/support/TestCerts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/ConnectProxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/ScriptServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/SignalProcess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/SignalProcessClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/EventRecorder.cpp)
target_include_directories(quendix_net_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests
                                                           ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quendix_net_test_support PUBLIC quendix_net quendix_signal_core
                                                      OpenSSL::SSL OpenSSL::Crypto Boost::boost)

quendix_add_test(WebSocketConnectionTest LABEL net SOURCES net/WebSocketConnectionTest.cpp
                 LIBS quendix_net quendix_net_test_support)
quendix_add_test(SignalingClientTest LABEL net SOURCES net/SignalingClientTest.cpp
                 LIBS quendix_net quendix_net_test_support)
quendix_add_test(SignalingReconnectTest LABEL net SOURCES net/SignalingReconnectTest.cpp
                 LIBS quendix_net quendix_net_test_support)
quendix_add_test(SignalingServerTest LABEL net SOURCES net/SignalingServerTest.cpp
                 LIBS quendix_net quendix_net_test_support quendix_platform)
add_dependencies(SignalingServerTest quendix-signal)
quendix_add_test(SignalingServerAbuseTest LABEL net SOURCES net/SignalingServerAbuseTest.cpp
                 LIBS quendix_net quendix_net_test_support quendix_platform)
add_dependencies(SignalingServerAbuseTest quendix-signal)
# Releasing a signaling socket never waits for a name lookup the resolver holds (a private
# network namespace whose name server keeps the question unanswered).
quendix_add_test(WebSocketLookupTrustTest LABEL net LABELS trust
                 SOURCES net/WebSocketLookupTrustTest.cpp LIBS quendix_net)
