# H.264 encoding (x264).
list(APPEND QX_SOURCES H264EncoderX264.cpp)
list(APPEND QX_PRIVATE_LIBS PkgConfig::X264)
