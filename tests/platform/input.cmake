quendix_add_test(InputInjectorTest LABEL platform SOURCES platform/InputInjectorTest.cpp
                 LIBS quendix_platform PkgConfig::XCB)
