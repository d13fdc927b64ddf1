quendix_add_test(HostInputTest LABEL host SOURCES host/HostInputTest.cpp
                 LIBS quendix_host_agent)
# A viewer that vanishes holding keys and buttons, on a private Xvfb with XTest.
pkg_check_modules(QX_HOST_INPUT_SILENCE_XCB REQUIRED IMPORTED_TARGET xcb)
quendix_add_test(HostInputSilenceXvfbTest LABEL host LABELS trust
                 SOURCES host/HostInputSilenceXvfbTest.cpp
                 LIBS quendix_host_agent quendix_platform_fake PkgConfig::QX_HOST_INPUT_SILENCE_XCB)
