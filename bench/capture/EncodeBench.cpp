// One 1080p picture through x264 with the viewer-target settings (session defaults: 8 Mbit/s,
// 60 fps, CRF 26 capped at 27, one frame of VBV), on desktop-like content.

#include <benchmark/benchmark.h>

#include <string>

#include "DesktopContent.h"
#include "platform/H264Encoder.h"
#include "platform/capture/Nv12Converter.h"

namespace quendix::platform::bench {
namespace {

enum Change : int64_t { kSmallRegion = 0, kFullScreen = 1 };

H264EncoderSettings viewerTargetSettings(int threads) {
  H264EncoderSettings s;
  s.width = 1920;
  s.height = 1080;
  s.fps = 60;
  s.threads = threads;
  s.slices = 4;
  s.crf = 26;
  s.crfMax = 27;
  s.vbvMaxBitrateKbit = 8000;
  s.vbvBufferKbit = 134;  // ceil(8000 / 60)
  return s;
}

// Args: x264 threads, change kind. Two pictures alternate: a clock tick (small) or a scroll of
// every text row (full screen).
void BM_EncodeFrame1080p(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const bool full = state.range(1) == kFullScreen;
  Nv12Converter converter(kCaptureConvertThreads);
  Nv12Buffer frames[2];
  for (int i = 0; i < 2; ++i) {
    const BgraImage img = desktopImage(1920, 1080, full ? i * 3 : 0, i);
    if (!converter.convert(img, frames[i])) state.SkipWithError("conversion failed");
  }
  auto encoder = H264Encoder::create();
  std::string err;
  if (!encoder->open(viewerTargetSettings(threads), err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  H264EncodedFrame out;
  int64_t pts = 0;
  // The opening IDR is not what this measures.
  (void)encoder->encode({frames[0].luma(), frames[0].chroma(), frames[0].stride}, pts++, false,
                        out);
  size_t bytes = 0;
  for (auto _ : state) {
    const Nv12Buffer& f = frames[pts & 1];
    if (!encoder->encode({f.luma(), f.chroma(), f.stride}, pts++, false, out)) {
      state.SkipWithError("no output");
      break;
    }
    bytes += out.size;
  }
  state.counters["bytesPerFrame"] =
      benchmark::Counter(static_cast<double>(bytes) / std::max<int64_t>(1, state.iterations()));
  state.SetLabel(full ? "full-screen change" : "small region change");
}
BENCHMARK(BM_EncodeFrame1080p)
    ->ArgsProduct({{1, 2, 4, 6, 8}, {kSmallRegion, kFullScreen}})
    ->ArgNames({"threads", "full"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The opening IDR picture of a new encoder, the worst single frame a target sees.
void BM_EncodeIdr1080p(benchmark::State& state) {
  const BgraImage img = desktopImage(1920, 1080, 0, 0);
  Nv12Converter converter(kCaptureConvertThreads);
  Nv12Buffer frame;
  if (!converter.convert(img, frame)) state.SkipWithError("conversion failed");
  auto encoder = H264Encoder::create();
  std::string err;
  if (!encoder->open(viewerTargetSettings(static_cast<int>(state.range(0))), err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  H264EncodedFrame out;
  int64_t pts = 0;
  for (auto _ : state) {
    if (!encoder->encode({frame.luma(), frame.chroma(), frame.stride}, pts++, true, out)) {
      state.SkipWithError("no output");
      break;
    }
  }
  state.counters["bytesPerFrame"] = benchmark::Counter(static_cast<double>(out.size));
}
BENCHMARK(BM_EncodeIdr1080p)
    ->Arg(kDefaultEncoderThreads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quendix::platform::bench
