list(APPEND QX_SOURCES FramePacketiser.cpp Pacer.cpp UdpSender.cpp)
