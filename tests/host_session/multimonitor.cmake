quendix_add_test(DisplayCadenceTest LABEL host_session
  SOURCES
    host_session/DisplayCadenceTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
quendix_add_test(MultiMonitorTest LABEL host_session
  SOURCES
    host_session/MultiMonitorTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
# Two RandR monitors on a private Xvfb, real captures, one loopback viewer port.
pkg_check_modules(QX_XRANDR_TEST REQUIRED IMPORTED_TARGET x11 xrandr)
quendix_add_test(MultiMonitorXvfbTest LABEL host_session
  SOURCES
    host_session/MultiMonitorXvfbTest.cpp
    host_session/TwoMonitorXvfb.cpp
  LIBS quendix_host_agent quendix_foundation PkgConfig::QX_XRANDR_TEST)
