list(APPEND QX_BENCH_SOURCES receiver/FrameReceiverBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_receiver)
