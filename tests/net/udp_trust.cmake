# The viewer's UDP trust boundary: media only from the host's source, probes only when announced.
quendix_add_test(ViewerUdpTrustTest LABEL net LABELS trust SOURCES net/ViewerUdpTrustTest.cpp
    LIBS quendix_net quendix_viewer quendix_platform_fake)

# A live session (two Xvfb displays, a namespace of its own) under a flood of forged datagrams.
if(TARGET quendix AND TARGET quendix-service AND TARGET qx-close-window)
  quendix_add_test(UdpTrustSessionTest LABEL e2e LABELS trust TIMEOUT 900
                   SOURCES e2e/UdpTrustSessionTest.cpp
                   LIBS quendix_net_test_support quendix_platform PkgConfig::XCB)
  target_compile_definitions(UdpTrustSessionTest PRIVATE
    "QX_QUENDIX=\"$<TARGET_FILE:quendix>\""
    "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\""
    "QX_CLOSE_WINDOW=\"$<TARGET_FILE:qx-close-window>\"")
  add_dependencies(UdpTrustSessionTest quendix quendix-service quendix-signal qx-close-window)
endif()
