list(APPEND QX_SOURCES
  ClipboardSync.cpp
  ClipboardHost.cpp
)
