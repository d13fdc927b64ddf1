list(APPEND QX_BENCH_SOURCES host_send/CongCtrlBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_host_send quendix_platform_fake)
