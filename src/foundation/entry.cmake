# Sources of this area: list(APPEND QX_SOURCES ...)
# Whether a connection to a server must be encrypted (this machine and its network, or beyond).
list(APPEND QX_SOURCES ServerTransport.cpp)
