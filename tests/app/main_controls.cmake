# The main window's controls on a private Xvfb: clipboard, minimise and maximise, the window
# brought back by a connection request, update offers, the advertisement picture and the
# recording folder's picker starting at the folder set.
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
# The program's viewer sessions against the built service on a private Xvfb: the host sees the
# viewer's real screen for "Match Display Resolution", and a session the host's user ends is
# shown as ended on the Dashboard with its duration recorded.
quendix_add_test(HostedSessionTest LABEL app LABELS controls
                 SOURCES app/HostedSessionTest.cpp
                 LIBS quendix_app quendix_viewer quendix_net quendix_net_test_support
                      quendix_platform quendix_platform_fake PkgConfig::XCB)
target_compile_definitions(HostedSessionTest PRIVATE
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
add_dependencies(HostedSessionTest quendix-service quendix-signal)
# The GUI's bridge across a stop and a start of the built service: the loss shown as a warning
# with the service's sessions ended, the bridge back by itself, the room taken back at once and
# approvals answered again.
quendix_add_test(GuiBridgeRestartTest LABEL e2e LABELS controls
                 SOURCES e2e/GuiBridgeRestartTest.cpp
                 LIBS quendix_app quendix_viewer quendix_net quendix_net_test_support
                      quendix_platform quendix_platform_fake PkgConfig::XCB)
target_compile_definitions(GuiBridgeRestartTest PRIVATE
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
add_dependencies(GuiBridgeRestartTest quendix-service quendix-signal)
# quendix-signal hands a room whose host connection is gone to its owner's token at once.
quendix_add_test(SignalRoomTakeoverTest LABEL net LABELS controls
                 SOURCES net/SignalRoomTakeoverTest.cpp
                 LIBS quendix_net quendix_net_test_support)
add_dependencies(SignalRoomTakeoverTest quendix-signal)
# What the program tells about sessions: the viewer window's title and menus after a language
# switch mid-session (the real main window on a private Xvfb), the name sent as the Identity
# page chooses, the host's record of a viewer without an ID, no duration for an attempt, and the
# length of each session still live at a shutdown.
quendix_add_test(SessionTruthTest LABEL app LABELS controls
                 SOURCES app/SessionTruthTest.cpp
                 LIBS quendix_app quendix_platform_fake nlohmann_json::nlohmann_json
                      PkgConfig::XCB)
# Message boxes as windows of the loop on a private Xvfb: the loop goes on under a box, its
# owner's input is dropped for good, keys and clicks choose buttons, a quit or the close box fail
# it, each box has its sign; every problem report shows its result box.
quendix_add_test(MessageBoxTest LABEL app LABELS controls
                 SOURCES app/MessageBoxTest.cpp
                 LIBS quendix_app quendix_platform_fake PkgConfig::XCB)
# LeakSanitizer's own tracer crashes now and then at this program's exit ("Tracer caught signal
# 11") after every test passed: scripts/run-ctest runs such a test once more, so its leaks are
# checked as the other window tests' are.
# The viewer window's title names the host on the password path too (real windows on a private
# Xvfb, scripted links).
quendix_add_test(SessionTitleTest LABEL app LABELS controls
                 SOURCES app/SessionTitleTest.cpp
                 LIBS quendix_app quendix_platform_fake nlohmann_json::nlohmann_json
                      PkgConfig::XCB)
# A SubViewer focused through its title bar takes the keyboard, every time (openbox on a private
# Xvfb).
quendix_add_test(SubViewerFocusTest LABEL app LABELS controls
                 SOURCES app/SubViewerFocusTest.cpp
                 LIBS quendix_app quendix_platform_fake nlohmann_json::nlohmann_json
                      PkgConfig::XCB)
# A second Connect to a host already in a session brings its window forward (private Xvfb).
quendix_add_test(ReconnectRaisesTest LABEL app LABELS controls
                 SOURCES app/ReconnectRaisesTest.cpp
                 LIBS quendix_app quendix_platform_fake nlohmann_json::nlohmann_json
                      PkgConfig::XCB)
