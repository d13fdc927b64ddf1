list(APPEND QX_SOURCES Logger.cpp)
