# The cursor-shape channel's assembler.
quendix_add_fuzzer(fuzz_cursor_shape
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_cursor_shape.cpp
  LIBS quendix_viewer nlohmann_json::nlohmann_json)
