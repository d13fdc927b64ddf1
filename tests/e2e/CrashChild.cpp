// A stand-in for a crashing Quendix: the same logging start-up and crash handler as the
// program, then the fault named by the first argument ("divide" or "null-write").
#include <cstring>

#include "app/ProcessEntry.h"

namespace {

// Kept out of the sanitizers' reach: they would report these faults themselves instead of
// letting the signal happen.
__attribute__((no_sanitize("undefined", "address"), noinline)) int divideBy(int divisor) {
  volatile int dividend = 7;
  volatile int by = divisor;
  return dividend / by;
}

__attribute__((no_sanitize("undefined", "address"), noinline)) void writeThrough(
    volatile int* pointer) {
  *pointer = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  quendix::app::startLogging();
  if (!quendix::app::installCrashLogging()) return 3;
  if (std::strcmp(argv[1], "divide") == 0) return divideBy(0);
  if (std::strcmp(argv[1], "null-write") == 0) writeThrough(nullptr);
  return 4;
}
