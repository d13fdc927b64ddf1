# What the screens tell the user: the host's status line while it is viewed.
quendix_add_test(HostStatusLineTest LABEL app LABELS controls
                 SOURCES app/HostStatusLineTest.cpp
                 LIBS quendix_app quendix_platform_fake)
# The file-transfer window on a private Xvfb: the Modified column whole in its pane, and
# neither a conflict waiting on the user nor the user's own "Don't copy" drawn as an error.
quendix_add_test(FileWindowTruthTest LABEL app LABELS controls
                 SOURCES app/FileWindowTruthTest.cpp
                 LIBS quendix_app quendix_channels nlohmann_json::nlohmann_json)
# Message boxes and the report prompt as dialogs of the window that asked, and the File Transfer
# window as a window of its viewer window, under openbox on a private Xvfb.
quendix_add_test(DialogWindowsTest LABEL app LABELS controls
                 SOURCES app/DialogWindowsTest.cpp
                 LIBS quendix_app quendix_channels quendix_platform_fake PkgConfig::XCB)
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
# A connect's true reason (the server not reached or not trusted, no such device, a session the
# server refused, backed off or ended unadmitted) in the dialog over the open page instead of a
# time-out or a bare code, the Dashboard's line agreeing with the dialog and after a second
# Connect, the status bar of a session without the service, the silent host in the viewer window
# and the session menu after the host's user takes the input back (real windows on a private
# Xvfb, a real quendix-signal, scripted links).
quendix_add_test(ConnectTruthTest LABEL app LABELS controls
                 SOURCES app/ConnectTruthTest.cpp
                 LIBS quendix_app quendix_net quendix_net_test_support quendix_platform_fake
                      nlohmann_json::nlohmann_json PkgConfig::XCB)
add_dependencies(ConnectTruthTest quendix-signal)
