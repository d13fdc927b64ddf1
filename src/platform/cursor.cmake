# The displayed cursor's name and image (XFixes) and the window under a point with its process.
list(APPEND QX_SOURCES
  CursorKindSourceXfixes.cpp
  WindowProbeXcb.cpp
)
list(APPEND QX_PRIVATE_LIBS PkgConfig::XCB)
