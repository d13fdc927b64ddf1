# What the screens tell the user: the host's status line while it is viewed.
quendix_add_test(HostStatusLineTest LABEL app LABELS controls
                 SOURCES app/HostStatusLineTest.cpp
                 LIBS quendix_app quendix_platform_fake)
# The file-transfer window on a private Xvfb: the Modified column whole in its pane, and
# neither a conflict waiting on the user nor the user's own "Don't copy" drawn as an error.
quendix_add_test(FileWindowTruthTest LABEL app LABELS controls
                 SOURCES app/FileWindowTruthTest.cpp
                 LIBS quendix_app quendix_channels nlohmann_json::nlohmann_json)
# Message boxes and the report prompt as dialogs of the window that asked, under openbox on a
# private Xvfb.
quendix_add_test(DialogWindowsTest LABEL app LABELS controls
                 SOURCES app/DialogWindowsTest.cpp
                 LIBS quendix_app quendix_platform_fake PkgConfig::XCB)
# The service bridge's connection attempts off the GUI thread.
quendix_add_test(BridgeConnectTest LABEL app LABELS controls
                 SOURCES app/BridgeConnectTest.cpp
                 LIBS quendix_app)
# Links and folders nothing can open are said on screen (the real main window on a private Xvfb).
quendix_add_test(OpenerNoticeTest LABEL app LABELS controls
                 SOURCES app/OpenerNoticeTest.cpp
                 LIBS quendix_app quendix_platform_fake PkgConfig::XCB)
# The main window under openbox on a private Xvfb: the first click after a restore from
# minimised acts.
quendix_add_test(RestoreClickTest LABEL app LABELS controls
                 SOURCES app/RestoreClickTest.cpp
                 LIBS quendix_app quendix_platform_fake PkgConfig::XCB)
