list(APPEND QX_BENCH_SOURCES foundation/LoggerBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_foundation)
