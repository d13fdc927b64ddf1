# quendix-signal's message handler on each connection state (in-process, no socket). The
# listener is replaced by a stand-in: clang 14 cannot compile its coroutines.
get_target_property(signalSources quendix_signal_core SOURCES)
list(FILTER signalSources EXCLUDE REGEX "WsServer\\.cpp$")
set_property(TARGET quendix_signal_core PROPERTY SOURCES ${signalSources}
                                                      ${CMAKE_CURRENT_LIST_DIR}/WsServerStandIn.cpp)
quendix_add_fuzzer(fuzz_signal_server SOURCES fuzz_signal_server.cpp LIBS quendix_signal_core)
# Datagrams into its UDP relay: hellos old and signed, replays, forged and mutated packets.
quendix_add_fuzzer(fuzz_relay_server SOURCES fuzz_relay_server.cpp LIBS quendix_signal_core)
