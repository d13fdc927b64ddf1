# quendix-signal's handler: a join request with an avatar through to the host's queue.
list(APPEND QX_BENCH_SOURCES net/SignalServerBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_signal_core)
