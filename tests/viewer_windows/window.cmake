# The viewer window's input rules on a controller with a recording peer (no display needed).
quendix_add_test(ViewerWindowInputTest LABEL viewer_windows SOURCES viewer_windows/ViewerWindowInputTest.cpp
                 LIBS quendix_viewer_windows quendix_platform_fake nlohmann_json::nlohmann_json)
# The real window on an X server of its own, driven by xdotool.
quendix_add_test(ViewerWindowDisplayTest LABEL viewer_windows
                 SOURCES viewer_windows/ViewerWindowDisplayTest.cpp
                 LIBS quendix_viewer_windows quendix_platform_fake nlohmann_json::nlohmann_json
                      PkgConfig::XCB)
