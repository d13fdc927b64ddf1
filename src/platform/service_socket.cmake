list(APPEND QX_SOURCES ServiceSocket.cpp)
