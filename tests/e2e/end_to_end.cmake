# The lossy UDP forwarder (test-only) and the end-to-end sessions between two Xvfb displays.
add_library(quendix_lossy_forwarder STATIC tools/LossyForwarder.cpp)
target_include_directories(quendix_lossy_forwarder PUBLIC ${PROJECT_SOURCE_DIR}/tests
                                                        ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quendix_lossy_forwarder PUBLIC quendix_platform Threads::Threads)
add_executable(qx-lossy-forwarder tools/LossyForwarderMain.cpp)
target_link_libraries(qx-lossy-forwarder PRIVATE quendix_lossy_forwarder)

quendix_add_test(LossyForwarderTest LABEL e2e SOURCES tools/LossyForwarderTest.cpp
                 LIBS quendix_lossy_forwarder)

# A live session through the GUI: two Xvfb displays, xdotool, the built programs.
quendix_add_test(EndToEndTest LABEL e2e TIMEOUT 900 SOURCES e2e/EndToEndTest.cpp
                 LIBS quendix_net_test_support quendix_lossy_forwarder PkgConfig::XCB)
target_compile_definitions(EndToEndTest PRIVATE
  "QX_QUENDIX=\"$<TARGET_FILE:quendix>\""
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\""
  "QX_CLOSE_WINDOW=\"$<TARGET_FILE:qx-close-window>\"")
add_dependencies(EndToEndTest quendix quendix-service quendix-signal qx-close-window)
