# The capture thread on a scripted source and a fake clock; the registry; the encode pass.
quendix_add_test(CaptureThreadTest LABEL host_capture
  SOURCES host_capture/CaptureThreadTest.cpp
  LIBS quendix_host_capture quendix_foundation quendix_platform_fake)
quendix_add_test(CaptureRegistryTest LABEL host_capture
  SOURCES host_capture/CaptureRegistryTest.cpp
  LIBS quendix_host_capture quendix_foundation quendix_platform_fake)
quendix_add_test(EncodePassTest LABEL host_capture
  SOURCES host_capture/EncodePassTest.cpp host_capture/RfCapStepTest.cpp
  LIBS quendix_host_capture quendix_foundation quendix_platform_fake)
# The encode pass on real x264: the encoder follows a path ceiling's rate.
quendix_add_test(EncoderRateTest LABEL host_capture LABELS adapt
  SOURCES host_capture/EncoderRateTest.cpp
  LIBS quendix_host_capture quendix_foundation quendix_platform_fake)
# The governor's decisions through the host's flat capture interface.
quendix_add_test(RateCeilingApiTest LABEL host_capture LABELS adapt
  SOURCES host_capture/RateCeilingApiTest.cpp
  LIBS quendix_host_agent quendix_host_capture quendix_foundation quendix_platform_fake)
# A private Xvfb through the real converter, x264, sender and the viewer's receiver.
quendix_add_test(CaptureXvfbTest LABEL host_capture
  SOURCES host_capture/CaptureXvfbTest.cpp
  LIBS quendix_host_capture quendix_viewer quendix_foundation PkgConfig::XCB)
# Content classes; the resolution manager on fake outputs and on RandR of a private Xvfb.
quendix_add_test(ContentClassTest LABEL host_capture
  SOURCES
    host_capture/ContentClassTest.cpp
  LIBS quendix_host_capture)
quendix_add_test(ResManagerTest LABEL host_capture
  SOURCES
    host_capture/ResManagerTest.cpp
    host_capture/ResManagerXvfbTest.cpp
  LIBS quendix_host_capture quendix_platform_fake PkgConfig::XCB)
