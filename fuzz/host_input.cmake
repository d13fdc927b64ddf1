# The viewer's keyboard and mouse messages, injected on the host.
quendix_add_fuzzer(fuzz_host_input SOURCES fuzz_host_input.cpp
  LIBS quendix_host_agent quendix_foundation)
