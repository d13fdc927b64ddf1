# File transfer: the wire helpers, the channel seam with its in-memory pair and WebRtcPeer
# adapter, the viewer's client and the host's end.
list(APPEND QX_SOURCES
  FileTransferWire.cpp
  MemoryFileChannel.cpp
  WebRtcFileChannel.cpp
  FileTransferClient.cpp
  ReceivedFile.cpp
  ReceivedFileMover.cpp
  FileTransferHost.cpp
  UploadFolders.cpp
  FileTransferWindowModel.cpp)
