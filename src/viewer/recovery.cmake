# Keyframe recovery, the probe responder, presentation feedback and receiver diagnostics.
list(APPEND QX_SOURCES
  KeyframeRecovery.cpp
  PresentationFeedback.cpp
  ProbeResponder.cpp
  ReceiverDiagnostics.cpp)
list(APPEND QX_PUBLIC_LIBS nlohmann_json::nlohmann_json)
