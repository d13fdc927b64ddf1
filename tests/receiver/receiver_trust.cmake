# Tests of the frame receiver against datagrams the host never sent.
quendix_add_test(FrameReceiverTrustTest LABEL receiver LABELS trust
  SOURCES receiver/FrameReceiverTrustTest.cpp
  LIBS quendix_receiver quendix_platform_fake)
