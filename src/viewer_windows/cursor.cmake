# The remote cursor's native pointers and the SubViewer windows.
list(APPEND QX_SOURCES
  RemoteCursor.cpp
  SubViewer.cpp
  SubViewerSet.cpp)
