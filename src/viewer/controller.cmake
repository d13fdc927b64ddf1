# The viewer session: ViewerController with its signaling flow, operations and receive path,
# and the links to the real signaling client and WebRTC peer.
list(APPEND QX_SOURCES
  ViewerController.cpp
  ViewerSignalingFlow.cpp
  ViewerOperations.cpp
  ViewerReceivePath.cpp
  ViewerNetLinks.cpp
  ViewerControllerClipboard.cpp
  ViewerControllerFiles.cpp
  HostLiveness.cpp)
list(APPEND QX_PRIVATE_LIBS nlohmann_json::nlohmann_json)
