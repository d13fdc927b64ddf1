# What a hostile host can ask of the viewer's controller: screen sizes, sub-displays, cursor
# state, audio and the order of teardown.
quendix_add_test(ControllerTrustTest LABEL viewer LABELS trust
  SOURCES viewer/ControllerTrustTest.cpp
  LIBS quendix_viewer quendix_platform_fake nlohmann_json::nlohmann_json)
# The native pointer built from a host's cursor: bounded raster, no escaping allocation failure.
quendix_add_test(CursorTrustTest LABEL viewer_windows LABELS trust
  SOURCES viewer_windows/CursorTrustTest.cpp
  LIBS quendix_viewer_windows)
# A hostile host's control-message and repair-hold floods write a bounded number of lines.
quendix_add_test(ViewerLogFloodTrustTest LABEL viewer LABELS trust
  SOURCES viewer/ViewerLogFloodTrustTest.cpp
  LIBS quendix_viewer quendix_platform_fake nlohmann_json::nlohmann_json)
# A host that stops answering during a still picture is reported within seconds.
quendix_add_test(HostSilenceTrustTest LABEL viewer LABELS trust
  SOURCES viewer/HostSilenceTrustTest.cpp
  LIBS quendix_viewer quendix_platform_fake nlohmann_json::nlohmann_json)
