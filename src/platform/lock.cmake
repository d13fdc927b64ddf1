list(APPEND QX_SOURCES CrossProcessLock.cpp AppendFile.cpp)
