# quendix-signal: the development signaling server and UDP relay. Its core is a library so that
# the tests' scripted WebSocket server reuses the same listener.
add_library(quendix_signal_core ${QUENDIX_LIBRARY_TYPE}
  ${CMAKE_CURRENT_SOURCE_DIR}/signal/WsServer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/signal/RelayServer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/signal/SignalServer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/signal/SignalRelay.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/signal/SignalAdmission.cpp)
target_include_directories(quendix_signal_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/signal
                                                      ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quendix_signal_core PUBLIC Boost::boost OpenSSL::SSL OpenSSL::Crypto
                                                 nlohmann_json::nlohmann_json Threads::Threads
                                                 quendix_platform)

add_executable(quendix-signal ${CMAKE_CURRENT_SOURCE_DIR}/signal/main.cpp)
target_link_libraries(quendix-signal PRIVATE quendix_signal_core)

if(QUENDIX_SANITIZE)
  # Boost.System 1.81 keeps its error categories as constant-initialised objects, which GCC's
  # vptr check misreads as "invalid vptr" when an accept error is formatted; the remaining
  # UBSan checks and ASan stay on.
  target_compile_options(quendix_signal_core PRIVATE -fno-sanitize=vptr)
  target_compile_options(quendix-signal PRIVATE -fno-sanitize=vptr)
endif()
