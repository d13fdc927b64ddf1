# The default backend: the display server's screen source, libswscale and x264.
list(APPEND QX_SOURCES
  DefaultBackend.cpp)
