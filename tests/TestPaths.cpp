// Gives every test the source and build folders as QUENDIX_SOURCE_DIR and QUENDIX_BINARY_DIR,
// also when a test binary is run by hand rather than through ctest.
#include <cstdlib>

namespace {

const bool kTestPathsSet = [] {
  ::setenv("QUENDIX_SOURCE_DIR", QUENDIX_TEST_SOURCE_DIR, 0);
  ::setenv("QUENDIX_BINARY_DIR", QUENDIX_TEST_BINARY_DIR, 0);
  return true;
}();

}  // namespace
