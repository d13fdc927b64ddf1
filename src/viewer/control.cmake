# The host's control messages: the dispatcher, the display topology and the cursor state.
list(APPEND QX_SOURCES
  ControlFields.cpp
  ControlMessageHandler.cpp
  DisplayTopology.cpp)
list(APPEND QX_PUBLIC_LIBS nlohmann_json::nlohmann_json)
