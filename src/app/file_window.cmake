# The file-transfer window: its view, the conflict question, the saving of downloads and of
# received files, and the one window of the process behind the session menu.
list(APPEND QX_SOURCES
  FileTransferWindow.cpp
  FileTransferWindowView.cpp
)
list(APPEND QX_PRIVATE_LIBS quendix_channels quendix_viewer)
