list(APPEND QX_BENCH_SOURCES ui/UiBench.cpp)
list(APPEND QX_BENCH_SOURCES
     ui/PagesBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_ui quendix_platform_fake)
