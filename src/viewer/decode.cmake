# The main display's decode queue, decode thread and decoder, and the further displays' decoder.
list(APPEND QX_SOURCES
  DecodeQueue.cpp
  PrimaryDecoder.cpp
  PrimaryDecodePath.cpp
  SubViewerDecoder.cpp
  ViewerDecodePath.cpp)
