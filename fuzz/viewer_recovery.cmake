# The probe responder reads probe datagrams straight from the UDP socket.
quendix_add_fuzzer(fuzz_probe_responder
  SOURCES fuzz_probe_responder.cpp
  LIBS quendix_viewer quendix_platform_fake)
