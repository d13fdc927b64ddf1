# The file-transfer window of a live session: the built service as the host, the test process
# as the viewer over the real WebRTC channel; and the host's end under a hostile viewer.
quendix_add_test(FileTransferSessionTest LABEL e2e LABELS controls
                 SOURCES e2e/FileTransferSessionTest.cpp
                 LIBS quendix_app quendix_viewer quendix_channels quendix_net_test_support
                      quendix_net quendix_foundation quendix_platform PkgConfig::XCB)
target_compile_definitions(FileTransferSessionTest PRIVATE
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
add_dependencies(FileTransferSessionTest quendix-service quendix-signal)

quendix_add_test(FileTransferSessionTrustTest LABEL e2e LABELS trust
                 SOURCES e2e/FileTransferSessionTrustTest.cpp
                 LIBS quendix_viewer quendix_channels quendix_net_test_support quendix_net
                      quendix_foundation quendix_platform PkgConfig::XCB)
target_compile_definitions(FileTransferSessionTrustTest PRIVATE
  "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
add_dependencies(FileTransferSessionTrustTest quendix-service quendix-signal)
