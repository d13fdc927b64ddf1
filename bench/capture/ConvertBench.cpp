// BGRA → NV12 at 1080p on one thread and on the capture's slice threads, beside a plain copy
// of the same image.

#include <benchmark/benchmark.h>

#include <cstring>

#include "DesktopContent.h"
#include "platform/capture/Nv12Converter.h"

namespace quendix::platform::bench {
namespace {

// Floor: one copy of the 1080p BGRA frame.
void BM_CopyBgra1080p(benchmark::State& state) {
  const BgraImage src = desktopImage(1920, 1080, 0, 0);
  std::vector<uint8_t> dst(src.pixels.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.pixels.data(), src.pixels.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.pixels.size()));
}
BENCHMARK(BM_CopyBgra1080p)->Unit(benchmark::kMillisecond);

// Arg: slice threads (1, and the capture's count).
void BM_ConvertBgraToNv12_1080p(benchmark::State& state) {
  const BgraImage src = desktopImage(1920, 1080, 0, 0);
  Nv12Converter converter(static_cast<int>(state.range(0)));
  Nv12Buffer out;
  if (!converter.convert(src, out)) state.SkipWithError("conversion failed");
  for (auto _ : state) {
    if (!converter.convert(src, out)) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.pixels.size()));
}
BENCHMARK(BM_ConvertBgraToNv12_1080p)
    ->Arg(1)
    ->Arg(kCaptureConvertThreads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 1440p scaled to 1080p (a maxEncodeHeight below the native height).
void BM_ConvertBgraToNv12_1440pTo1080p(benchmark::State& state) {
  const BgraImage src = desktopImage(2560, 1440, 0, 0);
  Nv12Converter converter(static_cast<int>(state.range(0)));
  Nv12Buffer out;
  for (auto _ : state) {
    if (!converter.convert(src, out, 1920, 1080)) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.pixels.size()));
}
BENCHMARK(BM_ConvertBgraToNv12_1440pTo1080p)
    ->Arg(1)
    ->Arg(kCaptureConvertThreads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quendix::platform::bench
