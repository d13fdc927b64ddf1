# The viewer's "viewer-screen" reader and the resolution match it feeds.
quendix_add_fuzzer(fuzz_viewer_screen SOURCES fuzz_viewer_screen.cpp
  LIBS quendix_host_agent quendix_platform_fake)
