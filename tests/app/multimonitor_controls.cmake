# The Settings switch for further displays during a session: the main window's slot clicked on a
# private Xvfb, and the current session asking for or cancelling its further displays.
quendix_add_test(MultiMonitorToggleTest LABEL app LABELS controls
                 SOURCES app/MultiMonitorToggleTest.cpp
                 LIBS quendix_app quendix_platform_fake nlohmann_json::nlohmann_json
                      PkgConfig::XCB)
