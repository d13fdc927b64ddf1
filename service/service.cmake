# quendix-service: the host process. Its option parsing and service logic form a small library
# so that the tests can reach the pure parts (options, room code, password file).
add_library(quendix_service_core ${QUENDIX_LIBRARY_TYPE}
  ${CMAKE_CURRENT_SOURCE_DIR}/ServiceOptions.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/HostService.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/HostServiceViewers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/TaskQueue.cpp)
target_include_directories(quendix_service_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
                                                       ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quendix_service_core PUBLIC quendix_host_agent quendix_channels quendix_net
                      quendix_foundation quendix_platform)
# The GUI's bridge: the socket end that the GUI registers with.
target_sources(quendix_service_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/GuiBridge.cpp
                                           ${CMAKE_CURRENT_SOURCE_DIR}/GuiBridgeHost.cpp)

add_executable(quendix-service ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(quendix-service PRIVATE quendix_service_core)
