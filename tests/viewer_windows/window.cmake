# The viewer window's input rules on a controller with a recording peer (no display needed).
quendix_add_test(WindowInputTest LABEL viewer_windows SOURCES viewer_windows/WindowInputTest.cpp
                 LIBS quendix_viewer_windows quendix_platform_fake nlohmann_json::nlohmann_json)
# The real window under a display (scripts/test starts Xvfb), driven by xdotool.
quendix_add_test(WindowDisplayTest LABEL viewer_windows
                 SOURCES viewer_windows/WindowDisplayTest.cpp
                 LIBS quendix_viewer_windows quendix_platform_fake nlohmann_json::nlohmann_json)
