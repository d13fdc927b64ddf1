# The main window's own file picker: its model, its window and the modal entry point.
list(APPEND QX_SOURCES
  FilePicker.cpp
  FilePickerView.cpp
)
list(APPEND QX_PRIVATE_LIBS quendix_channels quendix_foundation)
