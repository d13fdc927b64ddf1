# The main window's drawing: Canvas on Cairo + Pango, fonts registered privately with
# fontconfig, pictures decoded by gdk-pixbuf; RecordingCanvas for tests.
pkg_check_modules(QX_DRAW_FC REQUIRED IMPORTED_TARGET pangoft2 fontconfig)
list(APPEND QX_SOURCES draw/Bitmap.cpp draw/CairoCanvas.cpp draw/FontSystem.cpp draw/IconFont.cpp
     draw/ImageCodec.cpp draw/RecordingCanvas.cpp)
list(APPEND QX_PRIVATE_LIBS PkgConfig::CAIRO PkgConfig::QX_DRAW_FC)
