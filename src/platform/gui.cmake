list(APPEND QX_SOURCES gui/EventLoop.cpp gui/Window.cpp gui/KeyTranslator.cpp CrashHandler.cpp DisplayProbe.cpp)
list(APPEND QX_SOURCES gui/NativeCursorSdl.cpp gui/GlContextSdl.cpp gui/VideoPresenterGl.cpp)
list(APPEND QX_SOURCES
  gui/VideoPresenterSubViewer.cpp)
list(APPEND QX_SOURCES gui/VideoFit.cpp gui/PausedFrameCairo.cpp)
list(APPEND QX_SOURCES
  gui/MenuModel.cpp
  gui/PopupMenu.cpp
  gui/VideoPresenterMenuStrip.cpp
)
# --- file transfer window
list(APPEND QX_SOURCES
  gui/MessageBoxWindow.cpp
)
# --- end file transfer window
pkg_check_modules(QX_X11 REQUIRED IMPORTED_TARGET GLOBAL x11)
list(APPEND QX_PRIVATE_LIBS PkgConfig::SDL2 PkgConfig::XCB PkgConfig::EPOXY PkgConfig::CAIRO
     PkgConfig::QX_X11)
