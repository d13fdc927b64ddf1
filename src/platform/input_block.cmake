# The host's own keyboards and mice switched off (XInput 2 "Device Enabled") and its monitors
# kept off (DPMS) while a viewer works.
pkg_check_modules(XCB_DPMS REQUIRED IMPORTED_TARGET GLOBAL xcb-dpms)
list(APPEND QX_SOURCES
  InputBlockXi2.cpp
  ScreenBlankDpms.cpp
)
list(APPEND QX_PRIVATE_LIBS PkgConfig::XCB PkgConfig::XCB_DPMS)
