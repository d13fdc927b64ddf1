list(APPEND QX_BENCH_SOURCES channels/OpusBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_channels)
list(APPEND QX_BENCH_SOURCES channels/AudioLatencyBench.cpp)
