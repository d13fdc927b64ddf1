list(APPEND QX_BENCH_SOURCES host_session/PacketiseBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_host_session)
