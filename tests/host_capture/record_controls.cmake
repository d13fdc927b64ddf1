# The recording settings read again while sessions stream: two RandR monitors of a private Xvfb,
# real captures, the files checked with ffmpeg.
pkg_check_modules(QX_XRANDR_REC REQUIRED IMPORTED_TARGET x11 xrandr)
quendix_add_test(RecordingSettingsTest LABEL host_capture LABELS controls
  SOURCES
    host_capture/RecordingSettingsTest.cpp
    host/TwoMonitorXvfb.cpp
  LIBS quendix_host_agent quendix_host_capture quendix_foundation quendix_platform_fake
       PkgConfig::QX_XRANDR_REC)
# The recording encoder's re-making at a new size logs its outcome truthfully.
quendix_add_test(RecordingReinitLogTest LABEL host_capture LABELS controls
  SOURCES host_capture/RecordingReinitLogTest.cpp
  LIBS quendix_host_capture quendix_foundation quendix_platform_fake)
