# Helpers of the end-to-end tests: a program that crashes on request after the product's own
# logging start-up, and a window manager's close request for a display that has none.
add_executable(quendix-crash-child e2e/CrashChild.cpp)
target_link_libraries(quendix-crash-child PRIVATE quendix_app)
add_executable(qx-close-window e2e/CloseWindow.cpp)
target_link_libraries(qx-close-window PRIVATE PkgConfig::XCB)

quendix_add_test(ProcessEntryTest LABEL e2e SOURCES e2e/ProcessEntryTest.cpp)
target_compile_definitions(ProcessEntryTest PRIVATE
  "QX_QUENDIX=\"$<TARGET_FILE:quendix>\""
  "QX_CRASH_CHILD=\"$<TARGET_FILE:quendix-crash-child>\""
  "QX_CLOSE_WINDOW=\"$<TARGET_FILE:qx-close-window>\"")
add_dependencies(ProcessEntryTest quendix quendix-crash-child qx-close-window)

# The app folder's own unit tests (tests/app has no fragment of its own in tests/CMakeLists.txt).
quendix_add_test(MainWindowOriginTest LABEL app SOURCES app/MainWindowOriginTest.cpp
                 LIBS quendix_app)

# A host and a viewer that meet through the built quendix-signal and then talk over WebRTC.
quendix_add_test(WebRtcSignalingTest LABEL e2e SOURCES e2e/WebRtcSignalingTest.cpp
                 LIBS quendix_net quendix_net_test_support quendix_platform_fake)
add_dependencies(WebRtcSignalingTest quendix-signal)

# The viewer ended from outside: a logout while received files wait for the save box, a display
# that goes away.
add_executable(quendix-save-child e2e/SaveBoxChild.cpp)
target_link_libraries(quendix-save-child PRIVATE quendix_app)
quendix_add_test(ViewerShutdownTrustTest LABEL e2e LABELS trust
                 SOURCES e2e/ViewerShutdownTrustTest.cpp)
target_compile_definitions(ViewerShutdownTrustTest PRIVATE
  "QX_QUENDIX=\"$<TARGET_FILE:quendix>\""
  "QX_SAVE_CHILD=\"$<TARGET_FILE:quendix-save-child>\"")
add_dependencies(ViewerShutdownTrustTest quendix quendix-save-child)
