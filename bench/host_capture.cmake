# The capture's encode pass: softening and the whole pass per target count.
list(APPEND QX_BENCH_SOURCES host_capture/EncodePassBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_host_capture)
list(APPEND QX_BENCH_SOURCES host_capture/RecordingBench.cpp)
list(APPEND QX_BENCH_SOURCES host/ContentCursorBench.cpp)
