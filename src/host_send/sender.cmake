list(APPEND QX_SOURCES EchoStamps.cpp FramePacketiser.cpp Pacer.cpp UdpSender.cpp)
