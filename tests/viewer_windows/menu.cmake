# The session menu: model goldens, the command table on fakes, rebuild coalescing.
quendix_add_test(SessionMenuTest LABEL viewer_windows
                 SOURCES viewer_windows/SessionMenuTest.cpp
                 LIBS quendix_viewer_windows quendix_platform_fake nlohmann_json::nlohmann_json)
# The strip and its popups on an X server of the test's own, clicked with xdotool.
quendix_add_test(SessionMenuDisplayTest LABEL viewer_windows
                 SOURCES viewer_windows/SessionMenuDisplayTest.cpp
                 LIBS quendix_viewer_windows quendix_platform_fake nlohmann_json::nlohmann_json
                      PkgConfig::XCB)
