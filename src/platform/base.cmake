list(APPEND QX_SOURCES Clock.cpp Env.cpp FileMode.cpp Paths.cpp StopSignals.cpp TimerSlack.cpp UdpSocket.cpp
     Utf8.cpp)
