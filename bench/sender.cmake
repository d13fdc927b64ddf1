list(APPEND QX_BENCH_SOURCES host_send/PacketiseBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_host_send)
