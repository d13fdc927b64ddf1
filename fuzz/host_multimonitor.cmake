# The viewer's messages that feed the further displays and the cadence policy.
quendix_add_fuzzer(fuzz_host_multimonitor SOURCES fuzz_host_multimonitor.cpp
  LIBS quendix_host_agent quendix_platform_fake)
