# The service bridge's frames and messages, as either end receives them.
quendix_add_fuzzer(fuzz_service_messages SOURCES ServiceMessagesFuzz.cpp LIBS quendix_net)
