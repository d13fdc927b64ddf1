# The built service's recording switched on and off by the GUI's saved settings while a viewer
# streams.
quendix_add_test(ServiceRecordingTest LABEL e2e LABELS controls
                 SOURCES e2e/ServiceRecordingTest.cpp
                 LIBS quendix_viewer quendix_net_test_support quendix_foundation quendix_platform
                      quendix_app quendix_net PkgConfig::XCB)
target_compile_definitions(ServiceRecordingTest PRIVATE
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
add_dependencies(ServiceRecordingTest quendix-service quendix-signal)
# The built service tells why: a viewer refused by the IP whitelist (to the viewer and to the
# host's GUI), and a lock on the last viewer's leaving that failed (to the host's GUI).
quendix_add_test(ServiceNoticeTest LABEL e2e LABELS controls
                 SOURCES e2e/ServiceNoticeTest.cpp
                 LIBS quendix_viewer quendix_net_test_support quendix_foundation quendix_platform
                      quendix_app quendix_net PkgConfig::XCB)
target_compile_definitions(ServiceNoticeTest PRIVATE
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
add_dependencies(ServiceNoticeTest quendix-service quendix-signal)
# One quendix-service for each user: a second start says so and ends without a ROOM line.
quendix_add_test(ServiceInstanceTest LABEL e2e LABELS controls
                 SOURCES e2e/ServiceInstanceTest.cpp
                 LIBS quendix_net_test_support quendix_platform PkgConfig::XCB)
target_compile_definitions(ServiceInstanceTest PRIVATE
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
add_dependencies(ServiceInstanceTest quendix-service quendix-signal)
# A viewer let in by the unattended password shows its own picture in the host's session list:
# the built service against a scripted signaling server and the GUI's bridge.
quendix_add_test(ServiceJoinAvatarTest LABEL e2e LABELS controls
                 SOURCES e2e/ServiceJoinAvatarTest.cpp
                 LIBS quendix_net_test_support quendix_app quendix_net quendix_platform)
target_compile_definitions(ServiceJoinAvatarTest PRIVATE
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
add_dependencies(ServiceJoinAvatarTest quendix-service)
