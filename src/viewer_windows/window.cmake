list(APPEND QX_SOURCES RemoteInput.cpp ViewerWindowInput.cpp ViewerWindow.cpp)
