# One 1080p access unit through the main display's decode path beside bare libavcodec.
list(APPEND QX_BENCH_SOURCES decode/DecodeBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_viewer quendix_platform_fake PkgConfig::X264 PkgConfig::LIBAV)
