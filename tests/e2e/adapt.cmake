# The stream under a path that narrows to 2 Mbit/s and widens again: a live session (two Xvfb
# displays, the built programs) in a namespace of its own whose loopback tc shapes.
if(TARGET quendix AND TARGET quendix-service)
  quendix_add_test(AdaptTest LABEL e2e LABELS adapt TIMEOUT 900
                   SOURCES e2e/AdaptTest.cpp
                   LIBS quendix_net_test_support PkgConfig::XCB)
  target_compile_definitions(AdaptTest PRIVATE
    "QX_QUENDIX=\"$<TARGET_FILE:quendix>\""
    "QX_SERVICE=\"$<TARGET_FILE:quendix-service>\"")
  add_dependencies(AdaptTest quendix quendix-service quendix-signal)
  # Alone: the test compares the frame rates of its own phases, which other tests would skew.
  set(serialFile ${CMAKE_CURRENT_BINARY_DIR}/AdaptTest_serial.cmake)
  file(WRITE ${serialFile}
    "if(AdaptTest_TESTS)\n  set_tests_properties(\${AdaptTest_TESTS} PROPERTIES RUN_SERIAL TRUE)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${serialFile})
endif()
