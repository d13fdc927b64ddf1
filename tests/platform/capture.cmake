# Screen capture, colour conversion and H.264 encoding.
pkg_check_modules(QX_CAPTURE_TEST_XCB REQUIRED IMPORTED_TARGET xcb xcb-render xcb-xfixes xcb-xtest)
quendix_add_test(CaptureTest LABEL platform
                 SOURCES platform/captureDisplayTest.cpp platform/captureConvertTest.cpp
                         platform/captureEncodeTest.cpp platform/captureFakeTest.cpp
                 LIBS quendix_platform quendix_platform_fake PkgConfig::QX_CAPTURE_TEST_XCB)
# Display modes on RandR of a private Xvfb.
quendix_add_test(DisplayModesRandrTest LABEL platform
  SOURCES
    platform/DisplayModesRandrTest.cpp
  LIBS quendix_platform PkgConfig::XCB)
