// The encode pass on the real x264 encoder: a 1280x720 picture panning like a video, every
// pixel changing in every frame, encoded under a rate the path's ceiling holds far below what
// the picture takes. What the encoder produces must follow that rate, in either regime of the
// reference-frame cap, and a keyframe must drain at that rate in a short time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host_capture/EncodePass.h"
#include "host_capture/RateCeiling.h"
#include "ScriptedCapture.h"

namespace quendix::host {
namespace {

using testing::ScriptedBackend;

constexpr uint32_t kWidth = 1280, kHeight = 720, kFps = 30;
constexpr int64_t kMs = 1000000;

// A textured picture with grain that pans 7 pixels across and 3 down per frame for 30 frames,
// then jumps back: the host display of the live adaptation tests, as NV12 (BT.709, limited).
class PanningConverter final : public FrameConverter {
 public:
  static constexpr uint32_t kSteps = 30, kStepX = 7, kStepY = 3;

  PanningConverter() : tw_(kWidth + kSteps * kStepX), th_(kHeight + kSteps * kStepY) {
    y_.resize(static_cast<size_t>(tw_) * th_);
    u_.resize(y_.size());
    v_.resize(y_.size());
    std::mt19937 rng(7);
    for (uint32_t y = 0; y < th_; ++y) {
      for (uint32_t x = 0; x < tw_; ++x) {
        const double a = std::sin(x / 53.0) * std::cos(y / 41.0);
        const double b = std::sin((x + y) / 19.0);
        const int noise = static_cast<int>(rng() % 24);
        const auto ch = [&](double v, int off) {
          return std::clamp(static_cast<int>(128 + 90 * v) + noise + off, 0, 255);
        };
        const double r = ch(a, 0), g = ch(b, -20), bl = ch(0.5 * a + 0.5 * b, 10);
        const size_t i = static_cast<size_t>(y) * tw_ + x;
        y_[i] = byte(16 + (0.2126 * r + 0.7152 * g + 0.0722 * bl) * 219.0 / 255.0);
        u_[i] = byte(128 + (-0.1146 * r - 0.3854 * g + 0.5 * bl) * 224.0 / 255.0);
        v_[i] = byte(128 + (0.5 * r - 0.4542 * g - 0.0458 * bl) * 224.0 / 255.0);
      }
    }
  }
  bool convert(const CaptureImage&, Nv12Image& dst) override {
    const uint32_t step = frame_++ % kSteps;
    const uint32_t x0 = step * kStepX, y0 = step * kStepY;
    dst.width = kWidth;
    dst.height = kHeight;
    dst.stride = kWidth;
    dst.data.resize(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    for (uint32_t y = 0; y < kHeight; ++y) {
      std::copy_n(&y_[static_cast<size_t>(y0 + y) * tw_ + x0], kWidth,
                  &dst.data[static_cast<size_t>(y) * kWidth]);
    }
    uint8_t* chroma = dst.data.data() + static_cast<size_t>(kWidth) * kHeight;
    for (uint32_t y = 0; y < kHeight / 2; ++y) {
      for (uint32_t x = 0; x < kWidth / 2; ++x) {
        const size_t i = static_cast<size_t>(y0 + 2 * y) * tw_ + x0 + 2 * x;
        chroma[static_cast<size_t>(y) * kWidth + 2 * x] = u_[i];
        chroma[static_cast<size_t>(y) * kWidth + 2 * x + 1] = v_[i];
      }
    }
    return true;
  }

 private:
  static uint8_t byte(double v) { return static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); }

  uint32_t tw_, th_;
  std::vector<uint8_t> y_, u_, v_;
  uint32_t frame_ = 0;
};

struct EncodedFrame {
  uint32_t bytes;
  bool idr;
};

// The real encoder, with every access unit it gives counted.
class CountingEncoder final : public TargetEncoder {
 public:
  CountingEncoder(std::unique_ptr<TargetEncoder> inner,
                  std::shared_ptr<std::vector<EncodedFrame>> out)
      : inner_(std::move(inner)), out_(std::move(out)) {}
  bool encode(const uint8_t* luma, const uint8_t* chroma, uint32_t stride, bool idr, int64_t pts,
              TargetEncodedFrame& out) override {
    const bool ok = inner_->encode(luma, chroma, stride, idr, pts, out);
    if (ok && out.bytes > 0) out_->push_back({out.bytes, ContainsIdrNal(out.data, out.bytes)});
    return ok;
  }
  int reconfigure(const TargetEncoderChange& change) override {
    return inner_->reconfigure(change);
  }
  TargetEncoderParams parameters() const override { return inner_->parameters(); }

 private:
  std::unique_ptr<TargetEncoder> inner_;
  std::shared_ptr<std::vector<EncodedFrame>> out_;
};

// One capture session with one target on the real encoder, driven frame by frame on a fake
// clock.
class PanningSession {
 public:
  PanningSession() {
    auto b = std::make_shared<CaptureBackend>(*scripted_.make());
    b->makeEncoder = [frames = frames](const TargetEncoderConfig& c)
        -> std::unique_ptr<TargetEncoder> {
      std::unique_ptr<TargetEncoder> real = defaultCaptureBackend()->makeEncoder(c);
      if (!real) return nullptr;
      return std::make_unique<CountingEncoder>(std::move(real), frames);
    };
    s_ = std::make_unique<CaptureSession>(8, b);
    s_->nativeWidth = kWidth;
    s_->nativeHeight = kHeight;
    s_->encodeWidth = kWidth;
    s_->encodeHeight = kHeight;
    s_->fps = kFps;
    s_->converter = std::make_unique<PanningConverter>();
    s_->frame.width = kWidth;
    s_->frame.height = kHeight;
    s_->frame.stride = kWidth * 4;
    s_->frame.pixels.assign(16, 0);
    s_->contentSeq = 1;

    auto t = std::make_unique<UdpTarget>("v1", scripted_.clock);
    t->fps = kFps;
    // No route: every admitted frame is encoded, none waits on a sender.
    t->encodeOnly = true;
    const TargetEncoderConfig cfg = viewerEncoderConfig(*s_, *t, false);
    t->encoder = s_->backend->makeEncoder(cfg);
    if (!t->encoder) return;
    t->effectiveBitrateBps = static_cast<uint32_t>(cfg.vbvMaxKbit) * 1000U;
    t->effectiveVbvKbits = cfg.vbvBufferKbit;
    t->rfCap.currentCrfCap = static_cast<int32_t>(t->encoder->parameters().crfMax + 0.5F);
    t->encoderReady = true;
    t->keyframeRequested = true;
    s_->targets.push_back(std::move(t));
  }

  bool ok() const { return !s_->targets.empty(); }
  UdpTarget& target() { return *s_->targets.front(); }
  int64_t nowNs() { return scripted_.clock.steadyNs(); }

  // The governor's decision as the host hands it over: a rate and the tier's VBV, with the
  // ceiling that holds the rate below the tier's (0: none).
  void decide(uint32_t bps, int32_t vbvKbits, uint32_t ceilingBps) {
    UdpTarget& t = target();
    t.rateCeilingBps = ceilingBps;
    t.bitrateBps = bps;
    t.pendingBitrateBps = bps;
    t.vbvKbits = vbvKbits;
    t.pendingVbvKbits = vbvKbits;
  }

  // One captured image a frame interval later, the whole screen changed.
  void frame(bool keyframe = false) {
    scripted_.clock.advanceNs(1000 * kMs / kFps + 1);
    s_->contentSeq += 1;
    s_->pendingDirtyRatio = 1.0;
    if (keyframe) target().keyframeRequested = true;
    (void)EncodeFrameForTargets(*s_, false);
  }

  std::shared_ptr<std::vector<EncodedFrame>> frames =
      std::make_shared<std::vector<EncodedFrame>>();

 private:
  ScriptedBackend scripted_;
  std::unique_ptr<CaptureSession> s_;
};

TEST(EncoderRateTest, FollowsTheCeilingAndBoundsAKeyframeInEitherRegime) {
  constexpr uint32_t kCeilingBps = 500000;  // a tier of 1.5 Mbit/s held to a third by the path
  constexpr int32_t kTierVbvKbits = 800;
  struct Case {
    const char* name;
    bool motionHint;
  } cases[] = {{"still regime (sharp cap)", false}, {"motion regime (the hint held)", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanningSession p;
    ASSERT_TRUE(p.ok()) << "x264 did not open";
    UdpTarget& t = p.target();
    std::vector<EncodedFrame>& frames = *p.frames;
    if (c.motionHint) t.rfCap.scrollHintUntilNs = p.nowNs() + 3600000 * kMs;
    p.decide(kCeilingBps, kTierVbvKbits, kCeilingBps);
    for (int i = 0; i < 30; ++i) p.frame();  // the first keyframe and the encoder settling
    EXPECT_EQ(t.rfCap.motion, c.motionHint);

    // Three seconds of the pan: the bits per frame times the frame rate, against the rate.
    const size_t from = frames.size();
    for (uint32_t i = 0; i < 3 * kFps; ++i) p.frame();
    const size_t count = frames.size() - from;
    ASSERT_GE(count, 3 * kFps * 9 / 10) << "frames were not encoded";
    uint64_t bits = 0;
    for (size_t i = from; i < frames.size(); ++i) bits += frames[i].bytes * 8ULL;
    const double bps = static_cast<double>(bits) * kFps / static_cast<double>(count);
    std::printf("%s: %.0f bit/s at a ceiling of %u\n", c.name, bps, kCeilingBps);
    EXPECT_LE(bps, kCeilingBps * 1.15) << "the encoder overshoots the governed rate";

    // A keyframe asked for now: no larger than the path drains in a short burst.
    p.frame(true);
    ASSERT_TRUE(frames.back().idr);
    const double burstBits = kCeilingBps * kCeilingBurstSeconds;
    std::printf("%s: keyframe %u bytes, burst %.0f bytes\n", c.name, frames.back().bytes,
                burstBits / 8);
    EXPECT_LE(frames.back().bytes * 8.0, burstBits * 1.15) << "the keyframe fills the path";

    // The ceiling lifts: the tier's rate and the regime's own cap come back.
    p.decide(1500000, kTierVbvKbits, 0);
    p.frame();
    const TargetEncoderParams a = t.encoder->parameters();
    EXPECT_EQ(a.vbvMaxKbit, 1500);
    EXPECT_EQ(a.vbvBufferKbit, kTierVbvKbits);
    EXPECT_FLOAT_EQ(a.crfMax, static_cast<float>(t.rfCap.currentCrfCap));
    EXPECT_LT(a.crfMax, kUncappedCrf);
  }
}

}  // namespace
}  // namespace quendix::host
