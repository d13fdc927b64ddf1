list(APPEND QX_SOURCES HostInput.cpp)
