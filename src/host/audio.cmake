# Permission switches, the shared audio capture's viewers and the display feed reports.
list(APPEND QX_SOURCES
  HostAudio.cpp
  HostPermissions.cpp)
list(APPEND QX_PUBLIC_LIBS quendix_channels)
