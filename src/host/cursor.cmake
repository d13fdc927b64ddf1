# The remote pointer: cursor state and messages, the server's pointer reports and resyncs.
list(APPEND QX_SOURCES
  CursorShapes.cpp
  CursorShapeLinkWebRtc.cpp
  HostCursor.cpp
)
