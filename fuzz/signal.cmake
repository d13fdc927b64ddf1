# The signaling client's dispatch of server messages, and quendix-signal's message handler on
# each connection state (in-process, no socket).
quendix_add_fuzzer(fuzz_signaling_client SOURCES fuzz_signaling_client.cpp LIBS quendix_net)
quendix_add_fuzzer(fuzz_signal_server SOURCES fuzz_signal_server.cpp LIBS quendix_signal_core)
