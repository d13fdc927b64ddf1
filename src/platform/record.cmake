# Recordings: AAC encoding (libavcodec) and fragmented MP4 files (libavformat).
pkg_check_modules(AVFORMAT REQUIRED IMPORTED_TARGET libavformat)
list(APPEND QX_SOURCES
  AacEncoderAvcodec.cpp
  Mp4WriterAvformat.cpp)
list(APPEND QX_PRIVATE_LIBS PkgConfig::AVFORMAT PkgConfig::LIBAV)
