/*
 * Binds the capture code's abstract backend to the platform's screen duplication, NV12 conversion
 * and H.264 encoder. Three adapters in the unnamed namespace each own one platform object and
 * translate its structures and status codes. defaultCaptureBackend fills a table of factories with
 * them, so a capture lists displays, opens a source for one of them, and then makes a converter
 * and encoders through the same table. Factories report failure with a null pointer or an empty
 * list.
 */
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "host_capture/CaptureBackend.h"
#include "platform/H264Encoder.h"
#include "platform/capture/DisplayEnumerator.h"
#include "platform/capture/Nv12Converter.h"
#include "platform/capture/ScreenDuplication.h"

namespace quendix::host {
namespace {

// The platform's duplication seen as the capture thread's frame source.
class DuplicationSource final : public FrameSource {
 public:
  // The size is the one the display had when it was listed. It is stored here and not asked again,
  // so a new display size needs a new source.
  DuplicationSource(std::unique_ptr<platform::ScreenDuplication> d, uint32_t w, uint32_t h)
      : dup_(std::move(d)), w_(w), h_(h) {}
  uint32_t width() const override { return w_; }
  uint32_t height() const override { return h_; }
  SourceStatus acquire(int timeoutMs, SourceFrameInfo& info) override {
    platform::FrameInfo f;
    const platform::AcquireStatus st = dup_->acquire(timeoutMs, f);
    // The fields are copied whatever the status is, so the caller must look at the returned status
    // before it relies on them.
    info.lastPresentTime = f.lastPresentTime;
    info.lastMouseUpdateTime = f.lastMouseUpdateTime;
    info.accumulatedFrames = f.accumulatedFrames;
    info.pointerX = f.pointerX;
    info.pointerY = f.pointerY;
    info.pointerVisible = f.pointerVisible;
    info.pointerShapeBufferSize = f.pointerShapeBufferSize;
    switch (st) {
      case platform::AcquireStatus::kOk:
        return SourceStatus::kOk;
      case platform::AcquireStatus::kTimeout:
        return SourceStatus::kTimeout;
      case platform::AcquireStatus::kAccessLost:
        return SourceStatus::kAccessLost;
      case platform::AcquireStatus::kFailed:
        // kFailed leaves the switch and shares the final return with any status the switch does
        // not name.
        break;
    }
    return SourceStatus::kFailed;
  }
  bool dirtyRects(std::vector<CaptureRect>& out) override { return dup_->dirtyRects(out); }
  bool moveRects(std::vector<CaptureMoveRect>& out) override { return dup_->moveRects(out); }
  bool pointerShape(std::vector<uint8_t>& out, PointerShapeInfo& info) override {
    platform::PointerShapeInfo p;
    // On failure info keeps its former contents, because it is assigned only after the platform
    // call succeeds.
    if (!dup_->pointerShape(out, p)) return false;
    info = {p.type, p.width, p.height, p.pitch, p.hotspotX, p.hotspotY};
    return true;
  }
  bool copyImage(CaptureImage& dst) override { return dup_->copyImage(dst); }
  void releaseFrame() override { dup_->releaseFrame(); }

 private:
  std::unique_ptr<platform::ScreenDuplication> dup_;
  uint32_t w_;
  uint32_t h_;
};

// Only the target size is fixed at construction. The source image is handed over on each call.
class SwscaleConverter final : public FrameConverter {
 public:
  SwscaleConverter(uint32_t w, uint32_t h)
      : converter_(platform::kCaptureConvertThreads), w_(w), h_(h) {}
  bool convert(const CaptureImage& src, Nv12Image& dst) override {
    return converter_.convert(src, dst, w_, h_);
  }

 private:
  platform::Nv12Converter converter_;
  uint32_t w_;
  uint32_t h_;
};

class X264TargetEncoder final : public TargetEncoder {
 public:
  explicit X264TargetEncoder(std::unique_ptr<platform::H264Encoder> e) : enc_(std::move(e)) {}
  bool encode(const uint8_t* luma, const uint8_t* chroma, uint32_t stride, bool idr, int64_t pts,
              TargetEncodedFrame& out) override {
    platform::H264EncodedFrame f;
    const bool ok = enc_->encode(platform::Nv12Planes{luma, chroma, stride}, pts, idr, f);
    // Only the pointer is passed on. The bytes are not copied here, so the caller should use them
    // before it encodes with this object again.
    out.data = f.data;
    out.bytes = static_cast<uint32_t>(f.size);
    out.pts = f.pts;
    out.crfAvg = f.crfAvg;
    return ok;
  }
  // Passes on only the fields that carry a change: the two VBV values when positive, the CRF cap
  // when zero or more. The others stay at the defaults of H264Reconfigure.
  int reconfigure(const TargetEncoderChange& c) override {
    platform::H264Reconfigure r;
    if (c.vbvMaxKbit > 0) r.bitrateBps = static_cast<uint32_t>(c.vbvMaxKbit) * 1000U;
    if (c.vbvBufferKbit > 0) r.vbvKbits = c.vbvBufferKbit;
    // The platform takes a whole number, so adding a half before the cast rounds to nearest: 28.5
    // becomes 29 and 28.4 becomes 28.
    if (c.crfMax >= 0) r.crfCap = static_cast<int>(c.crfMax + 0.5F);
    return enc_->reconfigure(r);
  }
  TargetEncoderParams parameters() const override {
    const platform::H264EncoderParameters p = enc_->parameters();
    TargetEncoderParams t;
    t.crf = p.crf;
    t.crfMax = p.crfMax;
    t.vbvBufferKbit = p.vbvBufferSize;
    t.vbvMaxKbit = p.vbvMaxBitrate;
    t.fpsNum = p.fpsNum;
    t.fpsDen = p.fpsDen;
    t.qpMax = p.qpMax;
    return t;
  }

 private:
  std::unique_ptr<platform::H264Encoder> enc_;
};

DisplayInfo toDisplayInfo(const platform::MonitorDesc& m, int32_t index) {
  DisplayInfo d;
  d.index = index;
  d.width = m.width;
  d.height = m.height;
  d.left = m.x;
  d.top = m.y;
  d.isPrimary = m.isPrimary;
  d.name = m.name;
  return d;
}

}  // namespace

std::shared_ptr<const CaptureBackend> defaultCaptureBackend() {
  // Built on the first call and shared from then on. Initialisation of a local static is
  // thread-safe, so capture threads may race to be first.
  static const std::shared_ptr<const CaptureBackend> backend = [] {
    auto b = std::make_shared<CaptureBackend>();
    b->clock = &platform::systemClock();
    b->sleepMs = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    b->listDisplays = [] {
      std::vector<DisplayInfo> out;
      auto e = platform::DisplayEnumerator::create();
      if (!e) return out;
      std::vector<platform::MonitorDesc> monitors = e->list();
      // The primary mark must be set before the copy below, which carries isPrimary into each
      // DisplayInfo. The index is the position in this list.
      platform::markPrimaryDisplay(monitors);
      for (size_t i = 0; i < monitors.size(); ++i) {
        out.push_back(toDisplayInfo(monitors[i], static_cast<int32_t>(i)));
      }
      return out;
    };
    // Rebuilds the platform's monitor description from position, size, name and primary flag. The
    // list index is not passed on, so the source is found without it.
    b->openSource = [](const DisplayInfo& d, std::string& err) -> std::unique_ptr<FrameSource> {
      platform::MonitorDesc m;
      m.x = d.left;
      m.y = d.top;
      m.width = d.width;
      m.height = d.height;
      m.name = d.name;
      m.isPrimary = d.isPrimary;
      auto dup = platform::ScreenDuplication::open(m, err);
      if (!dup) return nullptr;
      return std::make_unique<DuplicationSource>(std::move(dup), static_cast<uint32_t>(d.width),
                                                 static_cast<uint32_t>(d.height));
    };
    // The first two arguments, the source size, are ignored, since the converter needs only the
    // size it scales to.
    b->makeConverter = [](uint32_t, uint32_t, uint32_t w, uint32_t h) {
      return std::make_unique<SwscaleConverter>(w, h);
    };
    b->makeEncoder = [](const TargetEncoderConfig& c) -> std::unique_ptr<TargetEncoder> {
      auto enc = platform::H264Encoder::create();
      if (!enc) return nullptr;
      platform::H264EncoderSettings s;
      s.preset = c.preset;
      s.tune = c.tune;
      s.width = c.width;
      s.height = c.height;
      s.fps = c.fpsNum;
      s.threads = static_cast<int>(c.threads);
      s.slices = static_cast<int>(c.slices);
      s.crf = c.crf;
      s.crfMax = c.crfMax;
      s.vbvMaxBitrateKbit = c.vbvMaxKbit;
      s.vbvBufferKbit = c.vbvBufferKbit;
      // The error text stays local. The caller learns of a failed open only through the null
      // result.
      std::string err;
      if (!enc->open(s, err)) return nullptr;
      return std::make_unique<X264TargetEncoder>(std::move(enc));
    };
    return b;
  }();
  return backend;
}

}  // namespace quendix::host
