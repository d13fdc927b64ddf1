# File transfer: both ends over the in-memory channel pair, the host on a temporary root, and
# the two ends over two real WebRTC peers on loopback.
quendix_add_test(FileTransferTest LABEL channels
                 SOURCES channels/FileTransferTest.cpp channels/FileTransferLoopbackTest.cpp
                         channels/FileTransferWindowModelTest.cpp
                 LIBS quendix_channels quendix_net quendix_foundation)
# What an earlier run left in the received folder: complete files kept, the rest removed.
quendix_add_test(ReceivedFileTrustTest LABEL channels LABELS trust
                 SOURCES channels/ReceivedFileTrustTest.cpp
                 LIBS quendix_channels)
# Upload temporaries a host that died mid-upload left: removed at the next start, nothing else;
# those still open when a stop is cut short: removed before the exit.
quendix_add_test(UploadLeftoversTrustTest LABEL channels LABELS trust
                 SOURCES channels/UploadLeftoversTrustTest.cpp
                 LIBS quendix_channels)
