# Viewer-side trust of what a host sends: received files streamed to private temporary files,
# free space, cleanup, nesting-bounded messages, the bounded save queue, conflict questions one
# at a time without blocking, and no UPnP port during a WebRTC session.
quendix_add_test(FileTransferTrustTest LABEL channels LABELS trust
                 SOURCES channels/FileTransferTrustTest.cpp
                 LIBS quendix_channels quendix_net quendix_foundation)
quendix_add_test(WebRtcNoUpnpTest LABEL channels LABELS trust
                 SOURCES channels/WebRtcNoUpnpTest.cpp
                 LIBS quendix_net quendix_foundation nlohmann_json::nlohmann_json)
quendix_add_test(FileTransferWindowTrustTest LABEL app LABELS trust
                 SOURCES app/FileTransferWindowTrustTest.cpp
                 LIBS quendix_app quendix_channels nlohmann_json::nlohmann_json)
# Saving a received file across file systems: on a worker while the GUI thread runs on, with
# progress; a failed save keeps the file whole.
quendix_add_test(FileSaveWorkerTrustTest LABEL app LABELS trust
                 SOURCES app/FileSaveWorkerTrustTest.cpp
                 LIBS quendix_app quendix_channels nlohmann_json::nlohmann_json)
