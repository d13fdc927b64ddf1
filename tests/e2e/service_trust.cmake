# quendix-service under a hostile peer: the GUI socket's idle connections, the worker's task
# queue under a viewer's flood.
quendix_add_test(GuiBridgeTrustTest LABEL service LABELS trust
                 SOURCES e2e/GuiBridgeTrustTest.cpp
                 LIBS quendix_service_core)
# Another same-user process that reconnects at once: the real GUI is still served.
quendix_add_test(GuiBridgeChurnTrustTest LABEL service LABELS trust
                 SOURCES e2e/GuiBridgeChurnTrustTest.cpp
                 LIBS quendix_service_core)
quendix_add_test(TaskQueueTrustTest LABEL service LABELS trust
                 SOURCES e2e/TaskQueueTrustTest.cpp
                 LIBS quendix_service_core)
# The built service against a viewer sending deep messages and floods.
quendix_add_test(ServiceTrustTest LABEL e2e LABELS trust SOURCES e2e/ServiceTrustTest.cpp
                 LIBS quendix_viewer quendix_net_test_support quendix_foundation quendix_platform
                      PkgConfig::XCB)
target_compile_definitions(ServiceTrustTest PRIVATE
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
add_dependencies(ServiceTrustTest quendix-service quendix-signal)
quendix_add_test(ViewerMessageGuardTest LABEL service LABELS trust
                 SOURCES e2e/ViewerMessageGuardTest.cpp
                 LIBS quendix_service_core)
# The built service against a weak unattended password in the shared settings: refused when
# new, kept when it is the one the service started with.
quendix_add_test(ServicePasswordTest LABEL e2e LABELS trust SOURCES e2e/ServicePasswordTest.cpp
                 LIBS quendix_viewer quendix_net_test_support quendix_foundation quendix_platform
                      quendix_app quendix_net)
target_compile_definitions(ServicePasswordTest PRIVATE
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
add_dependencies(ServicePasswordTest quendix-service quendix-signal)
# The built service against a viewer whose peer failed while its signaling stayed: the session
# is removed when the peer fails.
quendix_add_test(ServicePeerEndTest LABEL e2e LABELS trust TIMEOUT 400
                 SOURCES e2e/ServicePeerEndTest.cpp
                 LIBS quendix_viewer quendix_net_test_support quendix_foundation quendix_platform)
target_compile_definitions(ServicePeerEndTest PRIVATE
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
add_dependencies(ServicePeerEndTest quendix-service quendix-signal)
# The signaling link of the service: wss:// beyond this machine and its network.
quendix_add_test(ServiceSignalTransportTrustTest LABEL service LABELS trust
                 SOURCES e2e/ServiceSignalTransportTrustTest.cpp LIBS quendix_service_core)
# The built service against a signaling server that restarts without its rooms, or is not
# there at start: the room is registered again and the GUI is told meanwhile.
quendix_add_test(ServiceSignalRestartTrustTest LABEL e2e LABELS trust
                 SOURCES e2e/ServiceSignalRestartTrustTest.cpp
                 LIBS quendix_viewer quendix_net_test_support quendix_foundation quendix_platform
                      quendix_app quendix_net PkgConfig::XCB)
target_compile_definitions(ServiceSignalRestartTrustTest PRIVATE
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
add_dependencies(ServiceSignalRestartTrustTest quendix-service quendix-signal)
# The built service against a stranger repeating join and leave while the GUI is registered.
quendix_add_test(ServiceJoinFloodTrustTest LABEL e2e LABELS trust
                 SOURCES e2e/ServiceJoinFloodTrustTest.cpp
                 LIBS quendix_viewer quendix_net_test_support quendix_foundation quendix_platform
                      quendix_app quendix_net PkgConfig::XCB)
target_compile_definitions(ServiceJoinFloodTrustTest PRIVATE
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
add_dependencies(ServiceJoinFloodTrustTest quendix-service quendix-signal)
