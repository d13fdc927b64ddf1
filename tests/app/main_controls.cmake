# The main window's controls on a private Xvfb: clipboard, minimise and maximise, the window
# brought back by a connection request, update offers and the advertisement picture.
quendix_add_test(MainWindowControlsTest LABEL app LABELS controls
                 SOURCES app/MainWindowControlsTest.cpp
                 LIBS quendix_app quendix_platform_fake PkgConfig::XCB)
# Links and folders handed to the desktop's opener: no shell, one argument, never waited for.
quendix_add_test(MainWindowOpenerTest LABEL app LABELS trust
                 SOURCES app/MainWindowOpenerTest.cpp
                 LIBS quendix_app PkgConfig::XCB)
# The viewer window on a private Xvfb: the keyboard held while focused and connected, and the
# system's full screen.
quendix_add_test(ViewerWindowGrabTest LABEL viewer_windows LABELS controls
                 SOURCES viewer_windows/ViewerWindowGrabTest.cpp
                 LIBS quendix_viewer_windows quendix_platform_fake nlohmann_json::nlohmann_json
                      PkgConfig::XCB)
