# The service bridge's frame reader against plain parsing.
list(APPEND QX_BENCH_SOURCES net/ServiceFrameBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_net)
