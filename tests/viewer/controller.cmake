# Tests of the viewer session controller.
quendix_add_test(ViewerControllerTest LABEL viewer
  SOURCES viewer/ViewerControllerSignalingTest.cpp viewer/ViewerControllerSessionTest.cpp
          viewer/ViewerControllerReceiveTest.cpp
  LIBS quendix_viewer quendix_platform_fake nlohmann_json::nlohmann_json)
# The same controller on the real signaling client and WebRTC peer against quendix-signal.
quendix_add_test(ViewerControllerLoopbackTest LABEL viewer
  SOURCES viewer/ViewerControllerLoopbackTest.cpp
  LIBS quendix_viewer quendix_net_test_support quendix_platform_fake)
add_dependencies(ViewerControllerLoopbackTest quendix-signal)
