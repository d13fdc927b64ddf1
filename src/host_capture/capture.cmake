# The capture session, its thread and its rolling statistics.
list(APPEND QX_SOURCES
  CaptureSession.cpp
  CaptureStatistics.cpp)
# Content classes of a display and the resolution manager.
list(APPEND QX_SOURCES
  ContentClass.cpp
  ResManager.cpp)
