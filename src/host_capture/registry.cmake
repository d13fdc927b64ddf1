# The process-wide capture registry and the flat capture interface.
list(APPEND QX_SOURCES
  CaptureRegistry.cpp)
