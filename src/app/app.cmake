list(APPEND QX_SOURCES ProcessEntry.cpp MainWindow.cpp)
list(APPEND QX_PUBLIC_LIBS quendix_platform)
list(APPEND QX_PRIVATE_LIBS quendix_foundation)
