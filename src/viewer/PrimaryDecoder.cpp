#include "viewer/PrimaryDecoder.h"

#include "foundation/Logger.h"

namespace quendix::viewer {
namespace {

constexpr const char* kTag = "Viewer";
constexpr double kGapLimitMs = 50.0;
// Logged when the decoder cannot be created; the interface gives no library code for it.
constexpr int32_t kNoDecoderCode = -1;

double nsToMs(int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

PrimaryDecoder::PrimaryDecoder(const platform::Clock& clock, Hooks hooks)
    : clock_(clock), hooks_(std::move(hooks)) {
  if (!hooks_.makeDecoder) hooks_.makeDecoder = [] { return platform::H264Decoder::create(); };
}

PrimaryDecoder::~PrimaryDecoder() { releaseDecoder(); }

void PrimaryDecoder::fail(const char* stage, int32_t code) {
  if (hooks_.enterDecoderAkf) hooks_.enterDecoderAkf(stage, code);
}

void PrimaryDecoder::initDecoder(int32_t width, int32_t height) {
  if (ready_ && width == width_ && height == height_) return;
  releaseDecoder();
  std::unique_ptr<platform::H264Decoder> decoder = hooks_.makeDecoder();
  if (!decoder || !decoder->open(width, height)) {
    QLOG(1, kTag, "No H.264 decoder available: 0x%08x", static_cast<unsigned>(kNoDecoderCode));
    return;
  }
  decoder_ = std::move(decoder);
  hardware_ = decoder_->hardware();
  width_ = width;
  height_ = height;
  ready_ = true;
  ++inits_;
  QLOG(1, kTag, "H.264 decoder initialized: %dx%d (DXVA=%s)", width, height,
       hardware_ ? "YES" : "NO");
}

void PrimaryDecoder::releaseDecoder() {
  if (decoder_) {
    decoder_->close();
    decoder_.reset();
  }
  ready_ = false;
  width_ = 0;
  height_ = 0;
}

void PrimaryDecoder::deliver(const platform::DecodedPicture& picture, PrimaryPictureSink* sink) {
  // libavcodec needs no renegotiation: the picture in hand already has the new format.
  if (picture.formatChanged) QLOG(1, kTag, "Decoder output format changed");
  if (sink == nullptr || !sink->hasTarget()) return;
  // Every picture taken out of the decoder counts as decode progress, the first of a unit
  // included; the drain alone would leave the time stale with a one-in-one-out decoder.
  lastDecodeOutputMs_.store(clock_.steadyMs());
  if (present_) sink->presentFrame(picture);
}

void PrimaryDecoder::decodeFrame(const uint8_t* data, uint32_t size, bool /*keyframe*/,
                                 int32_t width, int32_t height, PrimaryPictureSink* sink,
                                 bool present) {
  if (hooks_.running && !hooks_.running()) return;
  present_ = present;
  if (!ready_ || width != width_ || height != height_) initDecoder(width, height);
  if (!ready_) return;  // lost; the next frame tries again

  const int64_t t0 = clock_.steadyNs();
  using Status = platform::H264Decoder::Status;
  int32_t code = 0;
  Status sent = decoder_->send(data, size, code);
  if (sent == Status::kNotAccepting) {
    if (!drainDecoder(width, height, sink)) return;
    sent = decoder_->send(data, size, code);
  }
  if (sent != Status::kOk) {
    fail("ProcessInput", code);
    return;
  }

  platform::DecodedPicture picture;
  const Status received = decoder_->receive(picture, code);
  if (received != Status::kOk) {
    // Low delay gives one picture per unit: none means the unit could not be decoded (a
    // P-frame without its references, a damaged slice).
    fail("ProcessOutput", received == Status::kError ? code : 0);
    return;
  }
  const int64_t t1 = clock_.steadyNs();
  deliver(picture, sink);
  (void)drainDecoder(width, height, sink);
  present_ = true;
  updateStats(t0, t1, clock_.steadyNs());
}

bool PrimaryDecoder::drainDecoder(int32_t /*width*/, int32_t /*height*/, PrimaryPictureSink* sink) {
  if (!decoder_) return true;
  using Status = platform::H264Decoder::Status;
  for (int i = 0; i < kMaxDrainReceives; ++i) {
    platform::DecodedPicture picture;
    int32_t code = 0;
    const Status status = decoder_->receive(picture, code);
    if (status == Status::kNeedMoreInput) return true;
    if (status != Status::kOk) {
      fail("drainOutput", code);
      return false;
    }
    deliver(picture, sink);
  }
  // What is left comes out with the next unit.
  return true;
}

void PrimaryDecoder::updateStats(int64_t t0Ns, int64_t t1Ns, int64_t t2Ns) {
  if (statsCount_ == 0) {
    statsFirstNs_ = t0Ns;
    statsLastNs_ = t0Ns;
  }
  decodeMsTotal_ += nsToMs(t1Ns - t0Ns);
  presentMsTotal_ += nsToMs(t2Ns - t1Ns);
  const double gapMs = nsToMs(t0Ns - statsLastNs_);
  statsLastNs_ = t0Ns;
  if (gapMs > maxGapMs_) maxGapMs_ = gapMs;
  if (gapMs > kGapLimitMs) ++gapsOver50_;
  ++statsCount_;
  if (statsCount_ % kStatsEvery != 0) return;
  const double seconds = nsToMs(clock_.steadyNs() - statsFirstNs_) / 1000.0;
  const double fps = seconds > 0.0 ? statsCount_ / seconds : 0.0;
  QLOG(1, kTag, "Decode [%d frames, %.0ffps]: dec=%.1f+%.1fms maxGap=%.0fms >50ms=%d qDepth=%u %s",
       statsCount_, fps, decodeMsTotal_ / statsCount_, presentMsTotal_ / statsCount_, maxGapMs_,
       gapsOver50_, hooks_.queueDepth ? hooks_.queueDepth() : 0u, hardware_ ? "GPU" : "CPU");
}

}  // namespace quendix::viewer
