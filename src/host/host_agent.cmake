# The host objects: agent, server and sessions, the display registry, endpoint announcement,
# probing, RTT and profile reports, the viewer arbiter, and the links to peer and signaling.
list(APPEND QX_SOURCES
  DisplayRegistry.cpp
  FeedbackReader.cpp
  HostAgent.cpp
  HostLifecycle.cpp
  HostLifecycleThreads.cpp
  HostLinks.cpp
  HostProbe.cpp
  HostProfile.cpp
  HostRecording.cpp
  HostRelay.cpp
  HostServer.cpp
  HostStreaming.cpp
  UdpEndpoint.cpp
  ViewerArbiter.cpp
  ViewerFeedback.cpp
  CaptureApiFlat.cpp)
# Content classes of the streamed displays; resolution matching for the viewer.
list(APPEND QX_SOURCES
  HostContentPoller.cpp
  HostResolution.cpp
  ViewerScreen.cpp)
# The dispatch of the viewer's messages to the host objects.
list(APPEND QX_SOURCES ViewerMessageRouter.cpp)
