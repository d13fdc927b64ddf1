# The main display's decode queue, decode thread and decoder, and the further displays' decoder,
# on clips x264 encodes at test time.
quendix_add_test(ViewerDecodeTest LABEL viewer
  SOURCES viewer/DecodePathTest.cpp viewer/DecodeSubViewerTest.cpp viewer/DecodeControllerTest.cpp
  LIBS quendix_viewer quendix_platform_fake nlohmann_json::nlohmann_json PkgConfig::X264)
