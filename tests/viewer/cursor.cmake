# Tests of the remote cursor pipeline and the SubViewer presentation queue.
quendix_add_test(CursorPipelineTest LABEL viewer
  SOURCES viewer/CursorShapeAssemblerTest.cpp viewer/CursorRasterTest.cpp
          viewer/CursorRouteTest.cpp viewer/SubViewerQueueTest.cpp
  LIBS quendix_viewer quendix_platform_fake nlohmann_json::nlohmann_json)
