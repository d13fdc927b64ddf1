# A live session whose host is killed outright: the viewer says the host is not answering
# within seconds (two Xvfb displays, a namespace of its own, the built programs).
if(TARGET quendix AND TARGET quendix-service AND TARGET qx-close-window)
  quendix_add_test(HostSilenceSessionTest LABEL e2e LABELS trust TIMEOUT 900
                   SOURCES e2e/HostSilenceSessionTest.cpp
                   LIBS quendix_net_test_support quendix_platform PkgConfig::XCB)
  target_compile_definitions(HostSilenceSessionTest PRIVATE
    "QX_QUENDIX=\"$<TARGET_FILE:quendix>\""
    "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\""
    "QX_CLOSE_WINDOW=\"$<TARGET_FILE:qx-close-window>\"")
  add_dependencies(HostSilenceSessionTest quendix quendix-service quendix-signal qx-close-window)
endif()
