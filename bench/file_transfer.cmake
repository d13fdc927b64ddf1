# File transfer over two real peers on loopback, beside the bare data channel.
list(APPEND QX_BENCH_SOURCES
  channels/FileTransferBench.cpp
  )
list(APPEND QX_BENCH_LIBS
  quendix_channels
  quendix_net
  )
