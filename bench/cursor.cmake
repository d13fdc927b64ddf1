list(APPEND QX_BENCH_SOURCES
  viewer/CursorBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_viewer)
