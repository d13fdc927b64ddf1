list(APPEND QX_SOURCES KeyMapping.cpp)
