# The host's own keyboards and mice detached from the desktop (XInput 2), with the escape chord
# read from their raw keys, and its monitors kept off (DPMS) while a viewer works; the guardian
# process and the service manager's notifications that put them back when the host process
# ends or hangs.
pkg_check_modules(XCB_DPMS REQUIRED IMPORTED_TARGET GLOBAL xcb-dpms)
list(APPEND QX_SOURCES
  InputBlockXi2.cpp
  ScreenBlankDpms.cpp
  ProcessGuardian.cpp
  RegularFile.cpp
  ServiceManager.cpp
)
list(APPEND QX_PRIVATE_LIBS PkgConfig::XCB PkgConfig::XCB_DPMS)
