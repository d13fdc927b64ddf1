// Damage + SHM grab of a 1080p display: one filled rectangle, then the acquire that reports it
// and the copy of the whole output.

#include <benchmark/benchmark.h>

#include "platform/capture/ScreenDuplication.h"

namespace quendix::platform::bench {
namespace {

void BM_CaptureGrab1080p(benchmark::State& state) {
  state.SkipWithError("not built yet");
}
BENCHMARK(BM_CaptureGrab1080p)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quendix::platform::bench
