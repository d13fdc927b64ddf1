# Tests of the host control messages, the display topology and the cursor state.
quendix_add_test(ControlMessageHandlerTest LABEL viewer
  SOURCES viewer/ControlMessageHandlerTest.cpp viewer/DisplayTopologyTest.cpp
  LIBS quendix_viewer quendix_platform_fake nlohmann_json::nlohmann_json)
