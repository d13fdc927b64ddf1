# The update server's offers and the diagnostics server's replies.
quendix_add_fuzzer(fuzz_server_replies SOURCES
  ServerRepliesFuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/app/UpdateManifest.cpp
  ${PROJECT_SOURCE_DIR}/src/app/DiagnosticReport.cpp
  LIBS quendix_foundation quendix_platform nlohmann_json::nlohmann_json)
