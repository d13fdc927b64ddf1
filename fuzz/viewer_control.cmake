# The host control-message dispatcher (display topology and cursor messages included).
quendix_add_fuzzer(fuzz_control_messages
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_control_messages.cpp
  LIBS quendix_viewer quendix_platform_fake nlohmann_json::nlohmann_json)
