# Audio: the datagram, Opus, the host's capture with its targets, the viewer's player and its
# remote-audio state.
list(APPEND QX_SOURCES
  AudioCapture.cpp
  AudioPacketHeader.cpp
  AudioPlayer.cpp
  AudioRemoteState.cpp
  OpusCodec.cpp)
list(APPEND QX_PRIVATE_LIBS PkgConfig::OPUS)
