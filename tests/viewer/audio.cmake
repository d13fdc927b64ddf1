# The session's audio player and its lifetime against the receive thread.
quendix_add_test(ViewerAudioTest LABEL viewer
  SOURCES viewer/ViewerAudioTest.cpp
  LIBS quendix_viewer quendix_platform_fake)
