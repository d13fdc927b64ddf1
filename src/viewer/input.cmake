# Viewer-to-host input messages and the host's input permission gate.
list(APPEND QX_SOURCES InputMessages.cpp)
list(APPEND QX_PUBLIC_LIBS nlohmann_json::nlohmann_json)
