# Recording: its encoders, the MP4 muxer and the recording part of the capture interface.
list(APPEND QX_SOURCES
  Mp4Muxer.cpp
  Recording.cpp
  RecordingCapture.cpp)
