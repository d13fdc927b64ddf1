# The native pointer cache with a counting factory (no display needed).
quendix_add_test(RemoteCursorTest LABEL viewer_windows
                 SOURCES viewer_windows/RemoteCursorTest.cpp
                 LIBS quendix_viewer_windows)
# SubViewer windows on an X server of their own with llvmpipe, an x264 clip and xdotool.
quendix_add_test(SubViewerDisplayTest LABEL viewer_windows
                 SOURCES viewer_windows/SubViewerDisplayTest.cpp
                 LIBS quendix_viewer_windows quendix_platform_fake nlohmann_json::nlohmann_json
                      PkgConfig::XCB PkgConfig::X264)
