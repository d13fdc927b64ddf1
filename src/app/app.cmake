list(APPEND QX_SOURCES ProcessEntry.cpp MainWindow.cpp)
list(APPEND QX_PUBLIC_LIBS quendix_foundation quendix_platform)
