# The "ipWhitelist" setting's text into the list parser and the address match.
quendix_add_fuzzer(fuzz_ip_whitelist SOURCES fuzz_ip_whitelist.cpp LIBS quendix_foundation)
