// The host's per-tick work that must stay free of pixel work: a content-class pass over four
// displays beside copying one 1080p frame, and an unchanged 512x512 pointer report beside
// hashing its bytes once.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "host_capture/CaptureInterface.h"
#include "host_capture/ContentClass.h"
#include "host/HostCursor.h"

namespace quendix::host::bench {
namespace {

constexpr size_t kFrame1080pBytes = 1920 * 1080 * 4;  // 8,294,400

void BM_Memcpy1080pFrame(benchmark::State& state) {
  std::vector<uint8_t> src(kFrame1080pBytes, 0x5a);
  std::vector<uint8_t> dst(kFrame1080pBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kFrame1080pBytes));
}
BENCHMARK(BM_Memcpy1080pFrame)->Unit(benchmark::kMicrosecond);

// What the content poller does per tick for a session with a primary and three further
// displays: read each capture's counters through the flat interface and classify.
void BM_ContentClassPass(benchmark::State& state) {
  ContentClassState states[4];
  int64_t nowMs = 1'000'000;
  float dirty = 0.01f;
  for (auto _ : state) {
    for (int32_t d = 0; d < 4; ++d) {
      const CaptureStats stats = CaptureGetStats(1000 + d);  // unknown: all zero
      const float fraction = stats.dirtyRatio + dirty * static_cast<float>(d);
      const ContentClassResult r = classifyContent(states[d], {fraction, nowMs});
      benchmark::DoNotOptimize(r);
    }
    nowMs += 250;
    dirty = dirty > 0.2f ? 0.01f : dirty * 1.5f;  // classes keep changing
  }
}
BENCHMARK(BM_ContentClassPass)->Unit(benchmark::kMicrosecond);

std::vector<uint8_t> cursorPixels512() {
  std::vector<uint8_t> pixels(512u * 512u * 4u);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 2654435761u);
  return pixels;
}

void BM_CursorHashFnv1a512(benchmark::State& state) {
  const std::vector<uint8_t> pixels = cursorPixels512();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cursorShapeHash(512, 512, 3, 4, pixels.data(), pixels.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(pixels.size()));
}
BENCHMARK(BM_CursorHashFnv1a512)->Unit(benchmark::kMicrosecond);

// The same 512x512 image reported again: hashed, compared, left committed.
void BM_CursorReportUnchanged512(benchmark::State& state) {
  FrameData report;
  report.shapePresent = true;
  report.shapeWidth = 512;
  report.shapeHeight = 512;
  report.hotspotX = 3;
  report.hotspotY = 4;
  report.pixels = cursorPixels512();
  CursorShapeState committed;
  if (commitCursorShape(committed, report) != CursorCommit::kCommitted) {
    state.SkipWithError("the first report did not commit");
    return;
  }
  for (auto _ : state) {
    if (commitCursorShape(committed, report) != CursorCommit::kUnchanged) {
      state.SkipWithError("an unchanged report committed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(report.pixels.size()));
}
BENCHMARK(BM_CursorReportUnchanged512)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quendix::host::bench
