quendix_add_test(DisplayCadenceTest LABEL host
  SOURCES
    host/DisplayCadenceTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
quendix_add_test(MultiMonitorTest LABEL host
  SOURCES
    host/MultiMonitorTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
# Two RandR monitors on a private Xvfb, real captures, one loopback viewer port.
pkg_check_modules(QX_XRANDR_TEST REQUIRED IMPORTED_TARGET x11 xrandr)
quendix_add_test(MultiMonitorXvfbTest LABEL host
  SOURCES
    host/MultiMonitorXvfbTest.cpp
    host/TwoMonitorXvfb.cpp
  LIBS quendix_host_agent quendix_foundation PkgConfig::QX_XRANDR_TEST)
