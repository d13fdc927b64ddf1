# The viewer window's input rules on a controller with a recording peer (no display needed).
quendix_add_test(WindowInputTest LABEL viewer_windows SOURCES viewer_windows/WindowInputTest.cpp
                 LIBS quendix_viewer_windows quendix_platform_fake nlohmann_json::nlohmann_json)
