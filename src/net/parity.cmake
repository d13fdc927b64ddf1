list(APPEND QX_SOURCES ReedSolomon.cpp)
list(APPEND QX_PRIVATE_LIBS PkgConfig::ISAL)
