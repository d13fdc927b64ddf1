# The remote pointer: commit rule, messages read back by the viewer's assembler, the server's
# reports and resyncs; the XFixes and window sources on a private Xvfb.
quendix_add_test(HostCursorTest LABEL host
  SOURCES
    host/HostCursorTest.cpp
  LIBS quendix_host_agent quendix_viewer quendix_platform_fake)
quendix_add_test(HostCursorXvfbTest LABEL host
  SOURCES
    host/HostCursorXvfbTest.cpp
  LIBS quendix_host_agent quendix_platform_fake PkgConfig::XCB)
