# The frame receiver: assembly, parity decoding, NACKs, repair holds and the IDR lifecycle.
list(APPEND QX_SOURCES
  CompletedSet.cpp
  FecDecoding.cpp
  FrameReceiver.cpp
  FrameReceiverIdr.cpp
  FrameReceiverRepair.cpp
  NackMessage.cpp)
list(APPEND QX_PRIVATE_LIBS nlohmann_json::nlohmann_json)
