# quendix-signal's message handler on each connection state (in-process, no socket).
quendix_add_fuzzer(fuzz_signal_server SOURCES fuzz_signal_server.cpp LIBS quendix_signal_core)
