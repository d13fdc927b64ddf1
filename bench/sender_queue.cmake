# list(APPEND QX_BENCH_SOURCES ...) and list(APPEND QX_BENCH_LIBS ...)
list(APPEND QX_BENCH_SOURCES host_send/SenderPathBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_host_send quendix_platform_fake)
