# The session's audio player over the side channels' player.
list(APPEND QX_SOURCES
  ViewerAudio.cpp)
list(APPEND QX_PUBLIC_LIBS quendix_channels)
