list(APPEND QX_BENCH_SOURCES host/HostFeedbackBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_host_agent quendix_platform_fake)
list(APPEND QX_BENCH_SOURCES host/SessionRebuildBench.cpp)
