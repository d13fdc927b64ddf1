# Screen capture, colour conversion and H.264 encoding at 1080p.
list(APPEND QX_BENCH_SOURCES capture/CaptureGrabBench.cpp capture/ConvertBench.cpp
     capture/EncodeBench.cpp capture/DesktopContent.cpp)
list(APPEND QX_BENCH_LIBS quendix_platform PkgConfig::XCB)
