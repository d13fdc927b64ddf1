# The main window as a user drives it: the built program under a private Xvfb, xdotool input,
# quendix-signal and a scripted host in the test.
quendix_add_test(MainWindowUserTest LABEL e2e SOURCES e2e/MainWindowUserTest.cpp
                 LIBS quendix_ui quendix_net quendix_net_test_support quendix_platform_fake
                      PkgConfig::XCB PkgConfig::CAIRO)
target_compile_definitions(MainWindowUserTest PRIVATE
  "QX_QUENDIX=\"$<TARGET_FILE:quendix>\""
  "QX_CLOSE_WINDOW=\"$<TARGET_FILE:qx-close-window>\"")
add_dependencies(MainWindowUserTest quendix quendix-signal qx-close-window)
quendix_add_test(PagesUserTest LABEL e2e SOURCES e2e/PagesUserTest.cpp
                 LIBS quendix_ui quendix_platform_fake)
target_compile_definitions(PagesUserTest PRIVATE "QX_QUENDIX=\"$<TARGET_FILE:quendix>\"")
add_dependencies(PagesUserTest quendix)
