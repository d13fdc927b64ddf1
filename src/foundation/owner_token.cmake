# The owner token of this device's room code on the signaling server.
list(APPEND QX_SOURCES OwnerToken.cpp)
