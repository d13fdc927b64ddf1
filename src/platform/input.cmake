list(APPEND QX_SOURCES input/KeyCodes.cpp input/InputInjectorXcb.cpp)
list(APPEND QX_PRIVATE_LIBS PkgConfig::XCB)
