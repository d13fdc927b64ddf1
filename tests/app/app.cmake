# The main window procedure and the viewer sessions: hit test, repaints of a still window under
# a private Xvfb, and the session messages against the real renderer.
quendix_add_test(MainWindowTest LABEL app SOURCES app/MainWindowTest.cpp
                 LIBS quendix_app quendix_platform_fake)
quendix_add_test(ViewerSessionsTest LABEL app SOURCES app/ViewerSessionsTest.cpp
                 LIBS quendix_app quendix_platform_fake nlohmann_json::nlohmann_json
                      PkgConfig::XCB PkgConfig::X264)
