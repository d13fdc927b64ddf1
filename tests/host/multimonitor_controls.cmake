# The viewer's multi-monitor switch: further displays follow the viewer's route, and a further
# display's changing picture reaches its SubViewer window in a live host and viewer pair.
quendix_add_test(FurtherDisplayRouteTest LABEL host LABELS controls
  SOURCES
    host/FurtherDisplayRouteTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
# A live host (two-monitor Xvfb, real captures) and viewer (its own Xvfb, SubViewer windows on
# llvmpipe) over loopback UDP.
quendix_add_test(SubViewerMotionXvfbTest LABEL host LABELS controls
  SOURCES
    host/SubViewerMotionXvfbTest.cpp
    host/TwoMonitorXvfb.cpp
  LIBS quendix_host_agent quendix_viewer_windows quendix_platform_fake PkgConfig::XCB
       PkgConfig::QX_XRANDR_TEST)
