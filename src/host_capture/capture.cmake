# The capture session, its thread and its rolling statistics.
list(APPEND QX_SOURCES
  CaptureSession.cpp
  CaptureStatistics.cpp)
