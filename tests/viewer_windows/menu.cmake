# The session menu: model goldens, the command table on fakes, rebuild coalescing.
quendix_add_test(SessionMenuTest LABEL viewer_windows
                 SOURCES viewer_windows/SessionMenuTest.cpp
                 LIBS quendix_viewer_windows quendix_platform_fake nlohmann_json::nlohmann_json)
