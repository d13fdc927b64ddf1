# The Connection Request dialog and its advertisements (loopback HTTP with real libcurl).
quendix_add_test(ApprovalDialogTest LABEL ui SOURCES ui/ApprovalDialogTest.cpp
                 LIBS quendix_ui quendix_platform_fake)
quendix_add_test(ApprovalPixelTest LABEL ui SOURCES ui/ApprovalPixelTest.cpp
                 LIBS quendix_ui quendix_platform_fake)
quendix_add_test(AdServiceTest LABEL ui SOURCES ui/AdServiceTest.cpp
                 LIBS quendix_ui quendix_platform_fake quendix_http_test_server)
