# WebRTC data channels: WebRtcPeer over the transport seam, and the GStreamer webrtcbin stack
# behind it (GstWebRtc*.cpp with their private GstWebRtcInternal.h: the only GLib/GStreamer
# users in this folder).
list(APPEND QX_SOURCES WebRtcPeer.cpp WebRtcTextAssembler.cpp WebRtcCloser.cpp
    WebRtcEventQueue.cpp GstWebRtcTransport.cpp GstWebRtcNegotiation.cpp GstWebRtcChannels.cpp)
list(APPEND QX_PRIVATE_LIBS PkgConfig::GST)
