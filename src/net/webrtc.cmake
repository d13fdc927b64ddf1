# WebRTC data channels: WebRtcPeer over the transport seam, and the GStreamer webrtcbin stack
# behind it (the only GLib/GStreamer user in this folder).
list(APPEND QX_SOURCES WebRtcPeer.cpp WebRtcTextAssembler.cpp WebRtcCloser.cpp
    WebRtcEventQueue.cpp GstWebRtcTransport.cpp)
list(APPEND QX_PRIVATE_LIBS PkgConfig::GST)
