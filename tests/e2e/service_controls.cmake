# The built service's recording switched on and off by the GUI's saved settings while a viewer
# streams.
quendix_add_test(ServiceRecordingTest LABEL e2e LABELS controls
                 SOURCES e2e/ServiceRecordingTest.cpp
                 LIBS quendix_viewer quendix_net_test_support quendix_foundation quendix_platform
                      quendix_app quendix_net PkgConfig::XCB)
target_compile_definitions(ServiceRecordingTest PRIVATE
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
add_dependencies(ServiceRecordingTest quendix-service quendix-signal)
