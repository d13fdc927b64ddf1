// The capture's encode pass at 1080p: softening against a copy, and the whole pass (convert,
// soften, x264 per target) for 1, 2 and 4 targets, with its p50 and p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "../capture/DesktopContent.h"
#include "host_capture/CaptureBackend.h"
#include "host_capture/CaptureSession.h"
#include "host_capture/EncodePass.h"

namespace quendix::host {
namespace {

constexpr uint32_t kW = 1920;
constexpr uint32_t kH = 1080;

std::vector<uint8_t> nv12Frame() {
  // NV12 holds a full luma plane and a half-size chroma plane: 1920 * 1080 * 3 / 2 = 3,110,400
  // bytes.
  std::vector<uint8_t> f(static_cast<size_t>(kW) * kH * 3 / 2);
  // Varies along a row and shifts every 512 bytes, so the frame is not flat: byte 0 is 0, while
  // byte 512 is 0 ^ 1 = 1.
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
  return f;
}

void BM_PreEncodeSoften1080p(benchmark::State& state) {
  const std::vector<uint8_t> src = nv12Frame();
  for (auto _ : state) {
    // The width is passed as the stride too, because the rows are packed without padding.
    const Nv12Planes p = PreEncodeSoften(1, src.data(), kW, kW, kH);
    benchmark::DoNotOptimize(p.luma);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_PreEncodeSoften1080p)->Unit(benchmark::kMicrosecond);

// The floor: one plain copy of the same bytes.
void BM_PreEncodeSoftenFloorMemcpy1080p(benchmark::State& state) {
  const std::vector<uint8_t> src = nv12Frame();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_PreEncodeSoftenFloorMemcpy1080p)->Unit(benchmark::kMicrosecond);

// Targets in encode-only mode: converted, softened and encoded every pass, nothing sent, so
// the figure is the capture thread's own work per frame.
void BM_EncodePass1080p(benchmark::State& state) {
  auto backend = defaultCaptureBackend();
  CaptureSession s(1, backend);
  // Sizes, rate and thread counts are set before the targets are made, since each encoder's
  // configuration is derived from the session and the target.
  s.nativeWidth = kW;
  s.nativeHeight = kH;
  s.encodeWidth = kW;
  s.encodeHeight = kH;
  s.fps = 60;
  s.encoderThreads = 4;
  s.encoderSlices = 4;
  s.converter = backend->makeConverter(kW, kH, kW, kH);
  const int targets = static_cast<int>(state.range(0));
  for (int i = 0; i < targets; ++i) {
    auto t = std::make_unique<UdpTarget>("bench" + std::to_string(i), s.clock);
    t->fps = 60;
    t->encodeOnly = true;
    // The target's fps and encodeOnly must already be set, because the configuration is taken from
    // it here.
    t->encoder = backend->makeEncoder(viewerEncoderConfig(s, *t, false));
    if (!t->encoder) {
      state.SkipWithError("x264 did not open");
      return;
    }
    t->encoderReady = true;
    s.targets.push_back(std::move(t));
  }
  // Eight different images are drawn in advance. Drawing stays out of the timing, and successive
  // passes still get changing content.
  std::vector<CaptureImage> images;
  for (int tick = 0; tick < 8; ++tick) images.push_back(platform::bench::desktopImage(kW, kH, 0, tick));
  std::vector<double> ms;
  size_t n = 0;
  for (auto _ : state) {
    s.frame = images[n % images.size()];
    // Marks the image as new content, in step with the frame just replaced.
    s.contentSeq += 1;
    s.pendingDirtyRatio = 0.02F;
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(EncodeFrameForTargets(s, false));
    // Each pass is timed separately because percentiles need the single samples, which the
    // library's average does not give.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    ++n;
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    // With 200 samples the sorted positions are 100 for p50 and 198 for p99; with a single sample
    // both are 0.
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  // A total over all passes and targets, so it grows with the iteration count.
  state.counters["encodes"] = static_cast<double>(s.encodeCallCount.load());
}
BENCHMARK(BM_EncodePass1080p)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quendix::host
