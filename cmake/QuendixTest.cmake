# quendix_add_test(<name> LABEL <folder> SOURCES <files...> [LIBS <targets...>]
#                  [TIMEOUT <seconds>])
# One GoogleTest executable; each of its tests is registered with ctest under the folder label
# so that `ctest -L <folder>` runs one subsystem.
function(quendix_add_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/TestPaths.cpp)
  target_compile_definitions(${name} PRIVATE QUENDIX_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             QUENDIX_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                        Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set(timeout)
  if(ARG_TIMEOUT)
    # Long-running programs (floods, property runs) on a loaded machine.
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    # Listing the tests of a sanitizer build on a busy machine can take well over the 5 s default.
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${ARG_LABEL} ${timeout})
endfunction()
