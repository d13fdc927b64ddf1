# Flat colour patches from the host's conversion through x264, the decoder and the GL presenter
# on a private Xvfb: both ends agree on the colour matrix and range.
quendix_add_test(ColourChainTest LABEL viewer_windows LABELS controls
  SOURCES viewer_windows/ColourChainTest.cpp
  LIBS quendix_host_capture quendix_platform PkgConfig::XCB)
