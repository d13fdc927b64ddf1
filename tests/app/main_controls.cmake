# The main window's controls on a private Xvfb: clipboard, minimise and maximise, the window
# brought back by a connection request, update offers and the advertisement picture.
quendix_add_test(MainWindowControlsTest LABEL app LABELS controls
                 SOURCES app/MainWindowControlsTest.cpp
                 LIBS quendix_app quendix_platform_fake PkgConfig::XCB)
