// Gives every test the source and build folders as QUENDIX_SOURCE_DIR and QUENDIX_BINARY_DIR,
// also when a test binary is run by hand rather than through ctest. The programs a test starts
// in a fresh home share one GStreamer plugin registry in the build folder: scanning every
// plugin anew in each home took over 30 s on a busy machine, longer than a connect may take.
#include <cstdlib>

namespace {

const bool kTestPathsSet = [] {
  ::setenv("QUENDIX_SOURCE_DIR", QUENDIX_TEST_SOURCE_DIR, 0);
  ::setenv("QUENDIX_BINARY_DIR", QUENDIX_TEST_BINARY_DIR, 0);
  ::setenv("GST_REGISTRY", QUENDIX_TEST_BINARY_DIR "/gst-registry.bin", 0);
  return true;
}();

}  // namespace
