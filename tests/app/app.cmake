# The main window procedure and the viewer sessions: hit test, repaints of a still window under
# a private Xvfb, and the session messages against the real renderer.
quendix_add_test(MainWindowTest LABEL app SOURCES app/MainWindowTest.cpp
                 LIBS quendix_app quendix_platform_fake)
quendix_add_test(ViewerSessionsTest LABEL app SOURCES app/ViewerSessionsTest.cpp
                 LIBS quendix_app quendix_platform_fake nlohmann_json::nlohmann_json
                      PkgConfig::XCB PkgConfig::X264)
# The service bridge against a scripted service on a real socket; the host controls and the
# service's messages against the real renderer.
quendix_add_test(ServiceBridgeTest LABEL app SOURCES app/ServiceBridgeTest.cpp
                 LIBS quendix_app quendix_net quendix_platform_fake)
# --- file transfer window
# The file-transfer window on a private Xvfb over a real client and host end.
quendix_add_test(FileTransferWindowTest LABEL app SOURCES app/FileTransferWindowTest.cpp
                 LIBS quendix_app quendix_channels nlohmann_json::nlohmann_json)
# --- end file transfer window
# The updater against the loopback server (signed offers, refusals, the launcher) and the
# problem reports (content, endpoint rules, upload, background tasks).
quendix_add_test(UpdaterTest LABEL app LABELS controls SOURCES app/UpdaterTest.cpp
                 LIBS quendix_app quendix_http_test_server OpenSSL::Crypto)
# Stand-ins for the launch: an elevation helper that closes its descriptors on exec as the real
# one does, and a small installer image that says which copy of it ran. Plain programs, as the
# real ones are: no sanitizer runtime between the exec and the program.
add_executable(qx-elevator-stand-in app/ElevatorStandIn.cpp)
add_executable(qx-installer-stand-in app/InstallerStandIn.cpp)
foreach(standIn qx-elevator-stand-in qx-installer-stand-in)
  target_compile_options(${standIn} PRIVATE -fno-sanitize=all)
  target_link_options(${standIn} PRIVATE -fno-sanitize=all)
endforeach()
target_compile_definitions(UpdaterTest PRIVATE
  "QX_ELEVATOR_STAND_IN=\"$<TARGET_FILE:qx-elevator-stand-in>\""
  "QX_INSTALLER_STAND_IN=\"$<TARGET_FILE:qx-installer-stand-in>\"")
add_dependencies(UpdaterTest qx-elevator-stand-in qx-installer-stand-in)
quendix_add_test(DiagnosticReportTest LABEL app SOURCES app/DiagnosticReportTest.cpp
                 LIBS quendix_app quendix_platform_fake quendix_http_test_server)
# main-window wiring
# The report prompt under a private Xvfb with real keys, the remote-audio state and the
# received-file default of a session.
quendix_add_test(MainWindowWiringTest LABEL app SOURCES app/MainWindowWiringTest.cpp
                 LIBS quendix_app quendix_platform_fake)
# --- end main-window wiring

# --- file picker
# The file picker's model on a temporary folder tree, and its modal window on a private Xvfb
# driven by xdotool.
quendix_add_test(FilePickerTest LABEL app LABELS controls SOURCES app/FilePickerTest.cpp
                 LIBS quendix_app)
# --- end file picker
# The report upload and the update check use https beyond this machine and its network.
quendix_add_test(PlainTransportTrustTest LABEL app LABELS trust
                 SOURCES app/PlainTransportTrustTest.cpp
                 LIBS quendix_app quendix_http_test_server)
