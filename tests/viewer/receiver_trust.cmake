# Tests of the frame receiver against datagrams the host never sent.
quendix_add_test(FrameReceiverTrustTest LABEL viewer LABELS trust
  SOURCES viewer/FrameReceiverTrustTest.cpp
  LIBS quendix_viewer quendix_platform_fake)
