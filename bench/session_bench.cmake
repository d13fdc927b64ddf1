# qx-session-bench: whole sessions between two Xvfb displays, run by hand (not a Google
# Benchmark program; it drives the built programs and prints one line per figure).
if(TARGET quendix_lossy_forwarder AND TARGET quendix_net_test_support)
  add_executable(qx-session-bench
    ${CMAKE_CURRENT_LIST_DIR}/session/Main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session/HostPainter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session/ViewerReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session/ProcessCounters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session/Session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session/DirectAndLossCases.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session/NarrowingCase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session/SteadyCase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session/FillCases.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session/PathCase.cpp
  )
  target_include_directories(qx-session-bench PRIVATE ${PROJECT_SOURCE_DIR}/src
                                                      ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(qx-session-bench PRIVATE quendix_net_test_support quendix_lossy_forwarder
                                                 PkgConfig::XCB)
  target_compile_definitions(qx-session-bench PRIVATE
    "QX_QUENDIX=\"$<TARGET_FILE:quendix>\""
    "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\""
    "QX_CLOSE_WINDOW=\"$<TARGET_FILE:qx-close-window>\""
    "QX_BUILD_DIR=\"${PROJECT_BINARY_DIR}\"")
  add_dependencies(qx-session-bench quendix quendix-service quendix-signal qx-close-window)
endif()
