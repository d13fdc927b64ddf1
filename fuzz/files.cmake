# File transfer: the viewer's requests into the host's end, the host's answers into the client.
quendix_add_fuzzer(fuzz_file_transfer SOURCES FileTransferFuzz.cpp
  LIBS quendix_channels quendix_foundation)
