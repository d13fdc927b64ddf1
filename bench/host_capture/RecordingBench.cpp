// A recording's cost per frame: muxing one access unit into the file beside a plain write of
// the same bytes, and the recording's encode plus mux of a 1080p frame (compare with
// BM_EncodeFrame1080p threads:1).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../capture/DesktopContent.h"
#include "host_capture/Mp4Muxer.h"
#include "host_capture/Recording.h"
#include "platform/H264Encoder.h"
#include "platform/capture/Nv12Converter.h"

namespace quendix::host::bench {
namespace {

// 30,720 bytes, used by both the muxer benchmark and its plain-write floor.
constexpr size_t kAccessUnitBytes = 30 * 1024;

std::string benchPath(const char* name) {
  // The process id keeps simultaneous runs apart, and the name separates the benchmarks within one
  // run.
  return "/tmp/qx-bench-" + std::to_string(::getpid()) + "-" + name;
}

// A real keyframe (SPS and PPS in-band) and a real P access unit grown to 30 KB.
bool accessUnits(std::vector<uint8_t>& idr, std::vector<uint8_t>& p) {
  platform::Nv12Converter converter(platform::kCaptureConvertThreads);
  platform::Nv12Buffer frames[2];
  auto encoder = platform::H264Encoder::create();
  platform::H264EncoderSettings settings;
  settings.width = 1920;
  settings.height = 1080;
  settings.threads = 1;
  settings.crf = 22;
  settings.maxFrameBytes = 0;
  std::string err;
  if (!encoder->open(settings, err)) return false;
  // Both frames go through the same encoder, so the second can be predicted from the first. Only
  // frame 0 is requested as a keyframe.
  for (int i = 0; i < 2; ++i) {
    const platform::BgraImage img = platform::bench::desktopImage(1920, 1080, 0, i);
    if (!converter.convert(img, frames[i])) return false;
    platform::H264EncodedFrame out;
    if (!encoder->encode({frames[i].luma(), frames[i].chroma(), frames[i].stride}, i, i == 0,
                         out)) {
      return false;
    }
    (i == 0 ? idr : p).assign(out.data, out.data + out.size);
  }
  // This only grows the unit; a larger one stays as it is. The filler is not real slice data,
  // which is enough for muxing since nothing here decodes the file. Having no zero bytes, it can't
  // form a start code.
  if (p.size() < kAccessUnitBytes) p.resize(kAccessUnitBytes, 0x5a);
  return true;
}

void BM_Mp4WriteVideo(benchmark::State& state) {
  const std::string path = benchPath("mux.mp4");
  ::unlink(path.c_str());
  Mp4Muxer muxer(platform::Mp4Writer::createDefault(), platform::systemClock());
  if (!muxer.open(path, 1920, 1080, 0, 0)) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<uint8_t> idr, p;
  if (!accessUnits(idr, p)) {
    state.SkipWithError("encoder failed");
    return;
  }
  double ptsMs = 0;
  // The keyframe is written before the loop, so the file begins with a decodable picture and the
  // timed writes are P units only.
  muxer.writeVideo(idr.data(), static_cast<uint32_t>(idr.size()), true, ptsMs);
  for (auto _ : state) {
    // About one frame at 60 fps (1000 / 60 = 16.67 ms). The time has to keep rising although the
    // bytes are the same.
    ptsMs += 16.7;
    muxer.writeVideo(p.data(), static_cast<uint32_t>(p.size()), false, ptsMs);
  }
  muxer.close();
  ::unlink(path.c_str());
}
BENCHMARK(BM_Mp4WriteVideo)->Unit(benchmark::kMicrosecond);

// The floor: the same bytes with one write() each.
void BM_PlainWrite30KB(benchmark::State& state) {
  const std::string path = benchPath("plain.bin");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::vector<uint8_t> p(kAccessUnitBytes, 0x5a);
  for (auto _ : state) {
    // A short write counts as failure too, because fewer bytes would make the floor look cheaper.
    // The loop must be left after SkipWithError.
    if (::write(fd, p.data(), p.size()) != static_cast<ssize_t>(p.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  ::close(fd);
  ::unlink(path.c_str());
}
BENCHMARK(BM_PlainWrite30KB)->Unit(benchmark::kMicrosecond);

void BM_RecordingFrame1080p(benchmark::State& state) {
  const std::string path = benchPath("rec.mp4");
  ::unlink(path.c_str());
  platform::Nv12Converter converter(platform::kCaptureConvertThreads);
  // Converted before the loop, so the figure covers encoding and muxing but not colour conversion.
  platform::Nv12Buffer frames[2];
  for (int i = 0; i < 2; ++i) {
    const platform::BgraImage img = platform::bench::desktopImage(1920, 1080, 0, i);
    if (!converter.convert(img, frames[i])) state.SkipWithError("conversion failed");
  }
  RecordingEncoderParams p;
  p.width = 1920;
  p.height = 1080;
  p.fps = 60;
  p.threads = 1;
  p.slices = 4;
  auto rec = Recording::start(1, path, p, platform::systemClock(), nullptr);
  if (!rec) {
    state.SkipWithError("recording did not start");
    return;
  }
  // The opening IDR is not what this measures.
  rec->encodeFrame(frames[0].luma(), frames[0].chroma(), frames[0].stride);
  // Starts at 1 because frames[0] was just encoded. The timed calls take frames[1], frames[0],
  // frames[1] and so on, so each picture differs from the one before it.
  int64_t n = 1;
  for (auto _ : state) {
    const platform::Nv12Buffer& f = frames[n++ & 1];
    rec->encodeFrame(f.luma(), f.chroma(), f.stride);
  }
  // Closing the recording happens once, outside the timed loop, and is not part of the cost per
  // frame.
  rec->finalize();
  ::unlink(path.c_str());
}
BENCHMARK(BM_RecordingFrame1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quendix::host::bench
