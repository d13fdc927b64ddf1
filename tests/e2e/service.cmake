# quendix-service: its options, room code and password file; and the built service end to end
# with quendix-signal, a private Xvfb and a viewer controller.
quendix_add_test(ServiceOptionsTest LABEL service SOURCES e2e/ServiceOptionsTest.cpp
                 LIBS quendix_service_core)
# The room's announced name follows the Display Name mode.
quendix_add_test(ServiceHostNameTest LABEL service LABELS controls
                 SOURCES e2e/ServiceHostNameTest.cpp LIBS quendix_service_core)

quendix_add_test(ServiceProcessTest LABEL e2e SOURCES e2e/ServiceProcessTest.cpp
                 LIBS quendix_viewer quendix_net_test_support quendix_foundation quendix_platform
                      PkgConfig::XCB)
target_compile_definitions(ServiceProcessTest PRIVATE
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
add_dependencies(ServiceProcessTest quendix-service quendix-signal)
# The GUI's bridge, for the approval that the GUI's user gives.
target_link_libraries(ServiceProcessTest PRIVATE quendix_app quendix_net)

# The service's end of the GUI bridge against a scripted GUI on a real socket.
quendix_add_test(GuiBridgeTest LABEL service SOURCES e2e/GuiBridgeTest.cpp
                 LIBS quendix_service_core)
