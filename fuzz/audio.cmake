# Audio datagrams into the viewer's parser and jitter queue.
quendix_add_fuzzer(fuzz_audio_datagram SOURCES fuzz_audio_datagram.cpp
  LIBS quendix_channels)
