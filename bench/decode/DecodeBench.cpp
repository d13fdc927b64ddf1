// One 1080p access unit through the main display's decode path (queue, decode-thread pass,
// decoder, picture hand-off) beside the same unit through bare avcodec_send_packet and
// avcodec_receive_frame with the same settings, so the path's own cost reads as a ratio.
// P-frames and keyframes are timed separately (manual time: only the unit of the named kind is
// timed; the keyframe a P-frame run has to pass on the way is decoded untimed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <x264.h>
}

#include "platform/fake/FakeClock.h"
#include "viewer/PrimaryDecodePath.h"

namespace quendix::viewer {
namespace {

// Encodes a synthetic H.264 clip once, then feeds its units through the decode path and through
// plain libavcodec. One pair of benchmarks shares a clip walker that times a single kind of unit
// per iteration and reports the seconds itself. A third benchmark runs both decoders side by side
// on each unit and derives the overhead from its own two running sums. Units must reach a decoder
// in clip order from a keyframe on, since each P-frame refers to pictures decoded before it.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kClipFrames = 60;
constexpr int kKeyint = 30;

// The two vectors run in parallel: keyframe[i] describes units[i], so they must always grow
// together.
struct Clip {
  std::vector<std::vector<uint8_t>> units;
  std::vector<bool> keyframe;
};

// A desktop-like moving picture: a scrolling gradient with a textured block that travels, so
// P-frames carry real motion and residual.
const Clip& clip() {
  // Encoded on the first call and then shared by every benchmark. Each one calls clip() before its
  // loop starts, so the encoding never lands in a measured time.
  static const Clip built = [] {
    Clip c;
    x264_param_t param;
    // With zerolatency there is no lookahead and there are no B-frames, so each encode call
    // returns its own picture and nothing is left to flush after the loop.
    x264_param_default_preset(&param, "veryfast", "zerolatency");
    param.i_width = kWidth;
    param.i_height = kHeight;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = 60;
    param.i_fps_den = 1;
    param.i_keyint_max = kKeyint;
    // Parameter sets are repeated before each keyframe, which lets a decoder opened without
    // extradata start there.
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.i_log_level = X264_LOG_NONE;
    x264_param_apply_profile(&param, "high");
    x264_t* encoder = x264_encoder_open(&param);
    x264_picture_t picture;
    x264_picture_alloc(&picture, X264_CSP_I420, kWidth, kHeight);
    uint32_t seed = 99;
    for (int n = 0; n < kClipFrames; ++n) {
      for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = picture.img.plane[0] + y * picture.img.i_stride[0];
        // The sum grows by 2 per frame, which equals 8 pixels of x / 4: the value 2 found at x = 8
        // in frame 0 sits at x = 0 in frame 1, so the gradient scrolls left.
        for (int x = 0; x < kWidth; ++x) row[x] = static_cast<uint8_t>((x / 4 + y / 3 + 2 * n) & 0xFF);
      }
      // The modulus keeps the 400x300 block inside the picture. In 60 frames it never wraps: at n
      // = 59, bx is 40 + 1357 = 1397, below 1520.
      const int bx = (40 + 23 * n) % (kWidth - 400);
      const int by = (60 + 11 * n) % (kHeight - 300);
      for (int y = by; y < by + 300; ++y) {
        uint8_t* row = picture.img.plane[0] + y * picture.img.i_stride[0];
        for (int x = bx; x < bx + 400; ++x) {
          // The fixed start value gives the same clip on every run. The seed carries on from frame
          // to frame, so the block gets fresh noise each time and cannot be predicted by motion
          // alone.
          seed = seed * 1664525u + 1013904223u;
          row[x] = static_cast<uint8_t>(64 + ((seed >> 24) & 0x7F));
        }
      }
      for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < kHeight / 2; ++y) {
          uint8_t* row = picture.img.plane[p] + y * picture.img.i_stride[p];
          for (int x = 0; x < kWidth / 2; ++x) row[x] = static_cast<uint8_t>(100 + p * 20 + ((x + n) & 15));
        }
      }
      picture.i_pts = n;
      picture.i_type = X264_TYPE_AUTO;
      x264_nal_t* nals = nullptr;
      int nalCount = 0;
      x264_picture_t out;
      const int bytes = x264_encoder_encode(encoder, &nals, &nalCount, &picture, &out);
      // Zero means no output and a negative value an error; skipping both vectors keeps them in
      // step.
      if (bytes <= 0) continue;
      // x264 lays the payloads of one call out back to back, so the first pointer and the total
      // size cover the whole unit. It is copied because the encoder reuses that memory on the next
      // call.
      c.units.emplace_back(nals[0].p_payload, nals[0].p_payload + bytes);
      c.keyframe.push_back(out.b_keyframe != 0);
    }
    x264_picture_clean(&picture);
    x264_encoder_close(encoder);
    return c;
  }();
  return built;
}

class NullSink final : public PrimaryPictureSink {
 public:
  // Always offers a target, while presentFrame only touches a plane pointer, so no drawing cost
  // enters the timing.
  bool hasTarget() const override { return true; }
  void presentFrame(const platform::DecodedPicture& picture) override {
    benchmark::DoNotOptimize(picture.planes[0]);
  }
  void drawVideoPausedOverlay() override {}
};

// Walks the clip in order; `wantKeyframes` picks which units are timed. Before a timed P-frame
// every unit since the last keyframe has been decoded, as in a real stream.
template <typename DecodeFn>
void runClip(benchmark::State& state, DecodeFn&& decode) {
  const Clip& c = clip();
  const bool wantKeyframes = state.range(0) != 0;
  size_t next = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    double seconds = 0.0;
    // One pass may decode two units: in a P-frame run a keyframe is decoded, its time is dropped
    // and the loop goes on to the next unit. A keyframe run jumps over the P-frames undecoded,
    // which is fine because a keyframe needs no earlier picture. The clip must hold both kinds, or
    // the search would not end.
    for (;;) {
      if (wantKeyframes) {
        while (!c.keyframe[next]) next = (next + 1) % c.units.size();
      }
      const bool timed = c.keyframe[next] == wantKeyframes;
      const double spent = decode(next);
      bytes += static_cast<int64_t>(c.units[next].size());
      next = (next + 1) % c.units.size();
      if (timed) {
        seconds = spent;
        break;
      }
    }
    // Goes with UseManualTime at registration; these seconds replace the library's own clock.
    state.SetIterationTime(seconds);
  }
  state.SetLabel(wantKeyframes ? "keyframes" : "P-frames");
  state.counters["unitBytes"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_DecodeAccessUnit(benchmark::State& state) {
  platform::FakeClock clock;
  KeyframeRecovery recovery(clock, KeyframeRecovery::Hooks{});
  FeedbackCounters counters;
  PrimaryDecodePath::Hooks hooks;
  hooks.sessionRunning = [] { return true; };
  hooks.videoPaused = [] { return false; };
  PrimaryDecodePath path(clock, recovery, counters, std::move(hooks));
  path.setRunningForTest(true);
  path.setSink(std::make_shared<NullSink>());
  const Clip& c = clip();
  int64_t failures = 0;
  runClip(state, [&](size_t i) {
    FinalizedFrame frame;
    frame.bytes = c.units[i];  // the receiver hands its buffer over; the copy is not timed
    frame.keyframe = c.keyframe[i];
    frame.width = kWidth;
    frame.height = kHeight;
    const auto start = std::chrono::steady_clock::now();
    // Queueing and the decode pass run back to back on this thread, so the interval covers the
    // whole path without a thread wake-up.
    path.enqueue(std::move(frame));
    (void)path.step(0);
    const auto end = std::chrono::steady_clock::now();
    // Read after the end time, so it costs nothing in the figure. It counts units that leave
    // recovery waiting, so one lasting wait adds several.
    failures += recovery.awaitingKeyframe() ? 1 : 0;
    return std::chrono::duration<double>(end - start).count();
  });
  state.counters["decoderFaults"] = static_cast<double>(failures);
  path.stop();
}

// Owns its three libavcodec objects and frees them in the destructor, hence no copying.
struct AvcodecBare {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::vector<std::vector<uint8_t>> padded;

  AvcodecBare() {
    av_log_set_level(AV_LOG_FATAL);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx = avcodec_alloc_context3(codec);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Slice threads split one picture. Frame threads would hold pictures back by several units,
    // and a send would no longer yield its own picture. A count of 0 lets libavcodec choose.
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->thread_count = 0;
    (void)avcodec_open2(ctx, codec, nullptr);
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    for (const auto& unit : clip().units) {
      // libavcodec may read past the end of the data, so each unit gets zeroed padding. The packet
      // size set later still leaves the padding out.
      std::vector<uint8_t> p(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      std::memcpy(p.data(), unit.data(), unit.size());
      padded.push_back(std::move(p));
    }
  }
  ~AvcodecBare() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
  AvcodecBare(const AvcodecBare&) = delete;
  AvcodecBare& operator=(const AvcodecBare&) = delete;
};

void BM_AvcodecSendReceiveBare(benchmark::State& state) {
  AvcodecBare bare;
  int64_t pictures = 0;
  runClip(state, [&](size_t i) {
    const auto start = std::chrono::steady_clock::now();
    // The packet only borrows this memory and has no reference-counted buffer, so
    // avcodec_send_packet makes its own copy, which is part of the measured time.
    bare.packet->data = bare.padded[i].data();
    bare.packet->size = static_cast<int>(clip().units[i].size());
    if (avcodec_send_packet(bare.ctx, bare.packet) >= 0) {
      while (avcodec_receive_frame(bare.ctx, bare.frame) == 0) {
        benchmark::DoNotOptimize(bare.frame->data[0]);
        ++pictures;
        av_frame_unref(bare.frame);
      }
    }
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(end - start).count();
  });
  bare.packet->data = nullptr;
  bare.packet->size = 0;
  state.counters["pictures"] = static_cast<double>(pictures);
}

// Both decoders fed the same clip in lockstep, the order swapped every unit, so a shared,
// loaded machine slows both alike: `overheadPct` is the decode path's cost over bare libavcodec.
void BM_DecodePathOverhead(benchmark::State& state) {
  platform::FakeClock clock;
  KeyframeRecovery recovery(clock, KeyframeRecovery::Hooks{});
  FeedbackCounters counters;
  PrimaryDecodePath::Hooks hooks;
  hooks.sessionRunning = [] { return true; };
  hooks.videoPaused = [] { return false; };
  PrimaryDecodePath path(clock, recovery, counters, std::move(hooks));
  path.setRunningForTest(true);
  path.setSink(std::make_shared<NullSink>());
  AvcodecBare bare;
  const Clip& c = clip();
  // Each call starts with fresh decoders, so it has to begin at unit 0, the clip's first keyframe.
  size_t next = 0;
  double pathSeconds = 0.0;
  double bareSeconds = 0.0;
  bool pathFirst = true;
  auto runPath = [&](size_t i) {
    FinalizedFrame frame;
    frame.bytes = c.units[i];
    frame.keyframe = c.keyframe[i];
    frame.width = kWidth;
    frame.height = kHeight;
    const auto start = std::chrono::steady_clock::now();
    path.enqueue(std::move(frame));
    (void)path.step(0);
    pathSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto runBare = [&](size_t i) {
    const auto start = std::chrono::steady_clock::now();
    bare.packet->data = bare.padded[i].data();
    bare.packet->size = static_cast<int>(c.units[i].size());
    if (avcodec_send_packet(bare.ctx, bare.packet) >= 0) {
      while (avcodec_receive_frame(bare.ctx, bare.frame) == 0) {
        benchmark::DoNotOptimize(bare.frame->data[0]);
        av_frame_unref(bare.frame);
      }
    }
    bareSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    if (pathFirst) {
      runPath(next);
      runBare(next);
    } else {
      runBare(next);
      runPath(next);
    }
    pathFirst = !pathFirst;
    next = (next + 1) % c.units.size();
  }
  bare.packet->data = nullptr;
  bare.packet->size = 0;
  const double n = static_cast<double>(state.iterations());
  state.counters["pathMs"] = pathSeconds * 1e3 / n;
  state.counters["bareMs"] = bareSeconds * 1e3 / n;
  // For example, 4.2 ms against 4.0 ms gives 5 percent; a negative value means the path was faster
  // in that run.
  state.counters["overheadPct"] = bareSeconds > 0.0 ? (pathSeconds / bareSeconds - 1.0) * 100.0 : 0.0;
  path.stop();
}

// No manual time here: the reported time covers both decodes and the frame copy, so the counters
// are the figures to compare.
BENCHMARK(BM_DecodePathOverhead)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_AvcodecSendReceiveBare)->ArgName("keyframe")->Arg(0)->Arg(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAccessUnit)->ArgName("keyframe")->Arg(0)->Arg(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quendix::viewer
