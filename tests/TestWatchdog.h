#pragma once
// A watchdog for a test program: when one test (with its fixture) outlives its bound, every
// thread's stack goes to the test's output (eu-stack, else gdb) and the program ends, before
// ctest's time-out kills it with nothing said about where it stood.
//   QUENDIX_TEST_WATCHDOG_S  the bound in seconds (0: no watchdog); by default the program's
//                            own, below ctest's time-out for it (cmake/QuendixTest.cmake)
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quendix::testing {

class TestWatchdog {
 public:
  // The bound from the environment, else `defaultSeconds`; 0 or less is none.
  [[nodiscard]] static int boundSeconds(int defaultSeconds);
  // Arms the watchdog for the program start and for each test from its start; a bound of 0
  // does nothing. Call once, after InitGoogleTest.
  static void install(int seconds);
  // Writes every thread's stack of this process to its standard output, within `limit`;
  // whether a stack tool ran.
  static bool writeAllStacks(std::chrono::seconds limit);
};

}  // namespace quendix::testing
