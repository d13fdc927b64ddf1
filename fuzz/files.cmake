# File transfer: the viewer's requests into the host's end, the host's answers into the client.
quendix_add_fuzzer(fuzz_file_transfer SOURCES FileTransferFuzz.cpp
  LIBS quendix_channels quendix_foundation)
# The host's list of folders holding upload temporaries, read back at start.
quendix_add_fuzzer(fuzz_upload_folders SOURCES fuzz_upload_folders.cpp LIBS quendix_channels)
