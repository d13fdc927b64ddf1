list(APPEND QX_SOURCES
  ClipboardXcb.cpp
)
list(APPEND QX_PRIVATE_LIBS PkgConfig::XCB)
