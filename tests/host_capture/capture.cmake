# The capture thread on a scripted source and a fake clock; the registry; the encode pass.
quendix_add_test(CaptureThreadTest LABEL host_capture
  SOURCES host_capture/CaptureThreadTest.cpp
  LIBS quendix_host_capture quendix_foundation quendix_platform_fake)
quendix_add_test(CaptureRegistryTest LABEL host_capture
  SOURCES host_capture/CaptureRegistryTest.cpp
  LIBS quendix_host_capture quendix_foundation quendix_platform_fake)
quendix_add_test(EncodePassTest LABEL host_capture
  SOURCES host_capture/EncodePassTest.cpp
  LIBS quendix_host_capture quendix_foundation quendix_platform_fake)
