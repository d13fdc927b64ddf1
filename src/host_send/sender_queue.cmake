# The sender path: frame admission, the reference-frame cap, the sender queue, the recovery
# cache with its repair service, and the RTT echo listener.
list(APPEND QX_SOURCES
  HostTunables.cpp
  DynamicDirtyFps.cpp
  FrameAdmission.cpp
  RefFrameCap.cpp)
list(APPEND QX_SOURCES
  RecoveryIdrCache.cpp
  SenderQueue.cpp
  SenderQueueStatsRecorder.cpp
  SenderPressure.cpp)
list(APPEND QX_SOURCES
  RepairService.cpp
  RttEchoListener.cpp)
list(APPEND QX_PUBLIC_LIBS nlohmann_json::nlohmann_json)
