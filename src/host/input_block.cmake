# The host's input block and blank screen, asked for by a viewer.
list(APPEND QX_SOURCES HostInputBlock.cpp)
