# quendix_add_test(<name> LABEL <folder> SOURCES <files...> [LIBS <targets...>]
#                  [LABELS <more labels...>] [TIMEOUT <seconds>])
# One GoogleTest executable; each of its tests is registered with ctest under the folder label
# so that `ctest -L <folder>` runs one subsystem, and under LABELS for cross-cutting sets
# (`trust`: what outside input must not do; `controls`: what the user's switches do).
# Its main (tests/TestMain.cpp) writes every thread's stack when a test outlives its bound:
# 270 s, below the test command's 300 s time-out, or 30 s below the program's own TIMEOUT.
function(quendix_add_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT TARGET quendix_test_main)
    add_library(quendix_test_main OBJECT ${PROJECT_SOURCE_DIR}/tests/TestMain.cpp)
    target_link_libraries(quendix_test_main PRIVATE GTest::gtest)
  endif()
  set(watchdogSource)
  if(ARG_TIMEOUT)
    math(EXPR bound "${ARG_TIMEOUT} - 30")
    if(bound LESS 10)
      set(bound ${ARG_TIMEOUT})
    endif()
    set(watchdogSource ${CMAKE_CURRENT_BINARY_DIR}/${name}_watchdog.cpp)
    file(CONFIGURE OUTPUT ${watchdogSource}
         CONTENT "extern \"C\" int quendix_test_watchdog_seconds;\nint quendix_test_watchdog_seconds = ${bound};\n")
  endif()
  if(NOT TARGET quendix_test_paths)
    # The folders are compiled into this one object only: a test source whose command line
    # named them would miss the compiler cache in every other checkout.
    add_library(quendix_test_paths OBJECT ${PROJECT_SOURCE_DIR}/tests/TestPaths.cpp)
    target_compile_definitions(quendix_test_paths PRIVATE
      QUENDIX_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUENDIX_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  endif()
  add_executable(${name} ${ARG_SOURCES} ${watchdogSource} $<TARGET_OBJECTS:quendix_test_paths>
                         $<TARGET_OBJECTS:quendix_test_main>)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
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
  if(ARG_LABELS)
    # Discovery writes a property's list unquoted, so only its first label would stick: the
    # whole list is set again on the discovered tests, in a file ctest reads after them.
    set(labels "${ARG_LABEL};${ARG_LABELS}")
    set(labelFile ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labelFile}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labelFile})
  endif()
endfunction()
