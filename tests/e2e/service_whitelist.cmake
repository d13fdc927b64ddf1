# The built service with an IP whitelist: viewers from a listed and an unlisted loopback address.
quendix_add_test(ServiceWhitelistTest LABEL e2e LABELS trust SOURCES e2e/ServiceWhitelistTest.cpp
                 LIBS quendix_viewer quendix_net_test_support quendix_foundation quendix_platform
                      PkgConfig::XCB)
target_compile_definitions(ServiceWhitelistTest PRIVATE
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
add_dependencies(ServiceWhitelistTest quendix-service quendix-signal)
