list(APPEND QX_SOURCES AppTexts.cpp CanvasPresent.cpp ProcessEntry.cpp MainWindow.cpp ViewerSessions.cpp
  ViewerSessionsConnect.cpp)
list(APPEND QX_PUBLIC_LIBS quendix_platform quendix_ui quendix_viewer_windows)
list(APPEND QX_PRIVATE_LIBS quendix_foundation)
