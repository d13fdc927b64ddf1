# The host's input block and blank screen: the record of switched-off devices, and the real
# thing on a private Xvfb (XInput 2 devices, XTest, no DPMS).
quendix_add_test(InputBlockRecordTest LABEL host LABELS controls
  SOURCES
    host/InputBlockRecordTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
pkg_check_modules(QX_INPUT_BLOCK_TEST_XCB REQUIRED IMPORTED_TARGET xcb xcb-xtest xcb-xinput)
quendix_add_test(InputBlockXvfbTest LABEL host LABELS controls trust
  SOURCES
    host/InputBlockXvfbTest.cpp
  LIBS quendix_host_agent quendix_platform_fake PkgConfig::QX_INPUT_BLOCK_TEST_XCB)
# quendix-service itself: a start refused at its password file and a SIGKILL both leave the
# host's keyboards and mice attached.
quendix_add_test(InputBlockServiceTest LABEL e2e LABELS trust
  SOURCES
    host/InputBlockServiceTest.cpp
  LIBS quendix_host_agent quendix_platform_fake PkgConfig::QX_INPUT_BLOCK_TEST_XCB)
target_compile_definitions(InputBlockServiceTest PRIVATE
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
add_dependencies(InputBlockServiceTest quendix-service)
# What the block reports and records when devices refuse or arrive, against a stand-in display.
quendix_add_test(InputBlockReportTrustTest LABEL host LABELS trust
  SOURCES
    host/InputBlockReportTrustTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
# The escape latch against a block request already on its way, against a stand-in display.
quendix_add_test(InputBlockLatchTrustTest LABEL host LABELS trust
  SOURCES host/InputBlockLatchTrustTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
