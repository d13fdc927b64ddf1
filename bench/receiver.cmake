list(APPEND QX_BENCH_SOURCES viewer/FrameReceiverBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_viewer)
