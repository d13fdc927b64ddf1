# Tests of the frame receiver against datagrams the host never sent.
quendix_add_test(FrameReceiverTrustTest LABEL receiver LABELS trust
  SOURCES receiver/FrameReceiverTrustTest.cpp
  LIBS quendix_receiver quendix_platform_fake)
# A hostile host's keyframe and gap floods write a bounded number of receiver lines a second.
quendix_add_test(FrameReceiverLogFloodTrustTest LABEL receiver LABELS trust
  SOURCES receiver/FrameReceiverLogFloodTrustTest.cpp
  LIBS quendix_receiver quendix_platform_fake)
