# The encoder's per-frame diagnostic and lifecycle lines behind their switches, with x264.
quendix_add_test(EncodeDiagTest LABEL host_capture LABELS controls
  SOURCES host_capture/EncodeDiagTest.cpp
  LIBS quendix_host_capture quendix_foundation quendix_platform_fake)
