# The main window's own frame on a private Xvfb: the minimum size given to the window manager,
# the caption's double click.
quendix_add_test(MainWindowFrameTest LABEL app LABELS controls
                 SOURCES app/MainWindowFrameTest.cpp
                 LIBS quendix_app quendix_platform_fake PkgConfig::XCB)
