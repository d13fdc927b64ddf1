quendix_add_test(GuiTest LABEL platform SOURCES platform/GuiTest.cpp
                 LIBS quendix_platform quendix_platform_fake)
quendix_add_test(CrashHandlerTest LABEL platform SOURCES platform/CrashHandlerTest.cpp
                 LIBS quendix_platform)
quendix_add_test(KeyTranslatorTest LABEL platform SOURCES platform/KeyTranslatorTest.cpp
                 LIBS quendix_platform PkgConfig::SDL2)
quendix_add_test(VideoPresenterTest LABEL platform SOURCES platform/VideoPresenterTest.cpp
                 LIBS quendix_platform quendix_platform_fake PkgConfig::XCB)
quendix_add_test(WindowInputTest LABEL platform SOURCES platform/WindowInputTest.cpp
                 LIBS quendix_platform PkgConfig::XCB PkgConfig::SDL2)
