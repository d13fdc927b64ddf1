# The "clipboard" channel's messages into the viewer's and the host's clipboard ends.
quendix_add_fuzzer(fuzz_clipboard_messages
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_clipboard_messages.cpp
  LIBS quendix_channels quendix_platform_fake nlohmann_json::nlohmann_json)
