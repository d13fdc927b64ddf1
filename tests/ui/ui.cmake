# The main window's renderer: RecordingCanvas geometry and input, and real Cairo frames.
quendix_add_test(UIRendererTest LABEL ui SOURCES ui/UIRendererTest.cpp
                 LIBS quendix_ui quendix_platform_fake)
quendix_add_test(DashboardPixelTest LABEL ui SOURCES ui/DashboardPixelTest.cpp
                 LIBS quendix_ui quendix_platform_fake)
quendix_add_test(PicturesTest LABEL ui SOURCES ui/PicturesTest.cpp LIBS quendix_ui)
quendix_add_test(PagesTest LABEL ui SOURCES ui/PagesTest.cpp
                 LIBS quendix_ui quendix_platform_fake)
quendix_add_test(PagesPixelTest LABEL ui SOURCES ui/PagesPixelTest.cpp
                 LIBS quendix_ui quendix_platform_fake)
# The Security page against weak unattended passwords: refused, explained, an old one kept.
quendix_add_test(SecurityPasswordTest LABEL ui LABELS trust SOURCES ui/SecurityPasswordTest.cpp
                 LIBS quendix_ui quendix_platform_fake)
