list(APPEND QX_BENCH_SOURCES net/ParityBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_net)
