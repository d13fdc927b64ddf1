# The viewer's datagram routing.
list(APPEND QX_BENCH_SOURCES net/UdpRouteBench.cpp)
list(APPEND QX_BENCH_LIBS quendix_net)
