# The viewer controller's datagram path, listed after the receiver so the two report together.
list(APPEND QX_BENCH_SOURCES viewer/ViewerControllerBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_viewer quendix_platform_fake)
