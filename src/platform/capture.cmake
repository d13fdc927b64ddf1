# Screen capture on XCB (shm, damage, xfixes, randr) and BGRA→NV12 on libswscale.
list(APPEND QX_SOURCES XcbConnect.cpp capture/DisplayEnumeratorXcb.cpp capture/ScreenDuplicationXcb.cpp
     capture/Nv12ConverterSwscale.cpp)
list(APPEND QX_PRIVATE_LIBS PkgConfig::XCB PkgConfig::LIBAV)
# Display modes of the outputs on RandR.
list(APPEND QX_SOURCES
  DisplayModesRandr.cpp)
