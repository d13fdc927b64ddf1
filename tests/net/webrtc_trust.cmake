# The host's WebRTC event queue under a viewer's flood: a bounded number of log lines.
quendix_add_test(WebRtcEventQueueFloodTrustTest LABEL net LABELS trust
                 SOURCES net/WebRtcEventQueueFloodTrustTest.cpp
                 LIBS quendix_net)
