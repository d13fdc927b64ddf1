quendix_add_test(ClipboardSyncTest LABEL channels SOURCES channels/ClipboardSyncTest.cpp
                 LIBS quendix_channels quendix_platform_fake)
quendix_add_test(ClipboardXcbTest LABEL channels SOURCES channels/ClipboardXcbTest.cpp
                 LIBS quendix_channels quendix_platform PkgConfig::XCB)
# The controller's clipboard side.
quendix_add_test(ViewerClipboardTest LABEL channels
                 SOURCES channels/ViewerClipboardTest.cpp
                 LIBS quendix_viewer quendix_channels quendix_platform_fake)
