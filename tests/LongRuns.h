#pragma once
// QUENDIX_LONG_RUNS=1 gives floods, soaks and property runs their full length; by default each
// runs a shorter version that still reaches every case, so the test command fits CI.
#include <cstdlib>
#include <cstring>

namespace quendix::testing {

inline bool longRuns() {
  const char* value = std::getenv("QUENDIX_LONG_RUNS");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace quendix::testing
