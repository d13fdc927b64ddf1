# The remote cursor: the cursor-shape assembler, raster helpers, cursor routing and repaint
# coalescing, and the SubViewer presentation queue.
list(APPEND QX_SOURCES
  CursorShapeAssembler.cpp
  CursorShapeRaster.cpp
  CursorRoute.cpp
  SubViewerQueue.cpp
  ViewerControllerCursor.cpp)
