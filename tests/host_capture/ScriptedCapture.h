/*
 * Lets tests run the real capture thread without a display, an encoder library or real time. A
 * test queues steps in a `Script`; `ScriptedSource` takes one per acquire, moves the fake clock
 * and answers the later queries from that step. Pixels then pass through `FlatConverter` to
 * `FakeEncoder`, which records its calls in a shared `FakeEncoderLog`. `ScriptedBackend` wires
 * these parts into a `CaptureBackend`, and `ManualCapture` runs a session on it in its own thread.
 * The backend's callbacks point back into `ScriptedBackend`, so it must outlive the sessions made
 * from it.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "host_capture/CaptureBackend.h"
#include "host_capture/CaptureSession.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host::testing {

// One acquire of the scripted source: the clock moves by `advanceNs`, then the result.
struct ScriptStep {
  int64_t advanceNs = 0;
  SourceStatus status = SourceStatus::kOk;
  SourceFrameInfo info;
  // What `dirtyRects` returns; false plays a failed query, though the rectangles are still copied
  // out.
  bool dirtyOk = true;
  std::vector<CaptureRect> rects;
  // Empty means that the step has no pointer shape, and `pointerShape` then returns false.
  std::vector<uint8_t> shape;
  PointerShapeInfo shapeInfo;
  // Written to each byte of the image. `FlatConverter` copies it into the NV12 data, so a test can
  // follow a frame by its value.
  uint8_t fill = 0x40;
  std::function<void()> onAcquire;  // runs on the capture thread
};

// The status stays at the default `kOk`, and `rects` is what `dirtyRects` will hand out for this
// frame.
inline ScriptStep imageStep(int64_t advanceNs, std::vector<CaptureRect> rects, uint8_t fill = 0x40) {
  ScriptStep s;
  s.advanceNs = advanceNs;
  s.info.lastPresentTime = 1;
  s.info.accumulatedFrames = 1;
  s.rects = std::move(rects);
  s.fill = fill;
  return s;
}
inline ScriptStep timeoutStep(int64_t advanceNs) {
  ScriptStep s;
  s.advanceNs = advanceNs;
  s.status = SourceStatus::kTimeout;
  return s;
}

// The steps the capture thread consumes; when they run out the source times out without moving
// the clock, so the state holds still until the test stops the capture.
class Script {
 public:
  explicit Script(platform::FakeClock& clock) : clock_(clock) {}
  void add(ScriptStep step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
    // New work cancels an earlier drained state, so `waitDrained` cannot return on a signal from
    // before this step.
    drained_ = false;
  }
  bool next(ScriptStep& out) {
    std::unique_lock lock(mutex_);
    // Drained is reported on the first acquire that finds the queue empty, not when the last step
    // is taken. By then the capture thread has come back for more after that step. `out` is left
    // untouched.
    if (steps_.empty()) {
      drained_ = true;
      cv_.notify_all();
      return false;
    }
    out = std::move(steps_.front());
    steps_.pop_front();
    // The lock is dropped before the clock moves, so clock code never runs while the script is
    // held.
    lock.unlock();
    clock_.advanceNs(out.advanceNs);
    return true;
  }
  // True once every step was consumed (and one empty acquire followed).
  bool waitDrained(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock lock(mutex_);
    // Returns false if the limit passes first. The limit is real time, unlike the times in the
    // steps.
    return cv_.wait_for(lock, limit, [this] { return drained_ && steps_.empty(); });
  }

 private:
  platform::FakeClock& clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<ScriptStep> steps_;
  bool drained_ = false;
};

class ScriptedSource final : public FrameSource {
 public:
  ScriptedSource(std::shared_ptr<Script> script, uint32_t w, uint32_t h)
      : script_(std::move(script)), w_(w), h_(h) {}
  uint32_t width() const override { return w_; }
  uint32_t height() const override { return h_; }
  SourceStatus acquire(int, SourceFrameInfo& info) override {
    // On an empty script `current_` keeps the last step, since `next` writes to it only on
    // success.
    if (!script_->next(current_)) {
      // A real pause, because the fake clock blocks nobody and the capture loop would otherwise
      // spin at full speed.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      return SourceStatus::kTimeout;
    }
    // Runs after the clock has moved and with no script lock held, so the callback may add further
    // steps.
    if (current_.onAcquire) current_.onAcquire();
    info = current_.info;
    // The size comes from the shape itself and overrides whatever the step's `info` says.
    if (!current_.shape.empty()) info.pointerShapeBufferSize = static_cast<uint32_t>(current_.shape.size());
    return current_.status;
  }
  bool dirtyRects(std::vector<CaptureRect>& out) override {
    out = current_.rects;
    return current_.dirtyOk;
  }
  bool moveRects(std::vector<CaptureMoveRect>& out) override {
    out.clear();
    return true;
  }
  bool pointerShape(std::vector<uint8_t>& out, PointerShapeInfo& info) override {
    if (current_.shape.empty()) return false;
    out = current_.shape;
    info = current_.shapeInfo;
    return true;
  }
  bool copyImage(CaptureImage& dst) override {
    dst.width = w_;
    dst.height = h_;
    dst.stride = w_ * 4;
    // Four bytes per pixel without row padding: 64 x 48 gives a stride of 256 and 12,288 bytes.
    dst.pixels.assign(static_cast<size_t>(dst.stride) * h_, current_.fill);
    return true;
  }
  void releaseFrame() override {}

 private:
  std::shared_ptr<Script> script_;
  uint32_t w_;
  uint32_t h_;
  ScriptStep current_;
};

// Any size to NV12 of the encode size: grey from the source's first byte.
class FlatConverter final : public FrameConverter {
 public:
  FlatConverter(uint32_t w, uint32_t h) : w_(w), h_(h) {}
  bool convert(const CaptureImage& src, Nv12Image& dst) override {
    dst.width = w_;
    dst.height = h_;
    dst.stride = w_;
    // NV12 is a full luma plane plus half as many chroma bytes, so 64 x 48 takes 4,608 bytes. An
    // empty source gives 0 instead of reading past the end.
    dst.data.assign(static_cast<size_t>(w_) * h_ * 3 / 2, src.pixels.empty() ? 0 : src.pixels[0]);
    return true;
  }

 private:
  uint32_t w_;
  uint32_t h_;
};

// Records every call; output is a tiny Annex-B access unit (IDR or P) of `nextBytes` bytes.
// Reconfigured values show in parameters() after the next encode, as x264 does.
struct FakeEncoderLog {
  // Guards the three vectors, which the capture thread appends to. The atomics below can be set by
  // a test without it.
  std::mutex mutex;
  std::vector<TargetEncoderConfig> opened;
  std::vector<bool> idrs;
  std::vector<TargetEncoderChange> changes;
  std::atomic<uint32_t> nextBytes{64};
  std::atomic<uint32_t> oversizeOnce{0};  // bytes of the next frame only, 0 = none
  std::atomic<bool> failOpen{false};
};

class FakeEncoder final : public TargetEncoder {
 public:
  FakeEncoder(const TargetEncoderConfig& c, std::shared_ptr<FakeEncoderLog> log)
      : log_(std::move(log)) {
    params_.crf = c.crf;
    params_.crfMax = c.crfMax;
    params_.vbvBufferKbit = c.vbvBufferKbit;
    params_.vbvMaxKbit = c.vbvMaxKbit;
    params_.fpsNum = c.fpsNum;
    params_.fpsDen = 1;
    params_.qpMax = 69;
    pending_ = params_;
  }
  bool encode(const uint8_t*, const uint8_t*, uint32_t, bool idr, int64_t pts,
              TargetEncodedFrame& out) override {
    // Values from `reconfigure` take effect here, so `parameters()` still shows the old ones until
    // a frame is encoded.
    params_ = pending_;
    {
      std::lock_guard lock(log_->mutex);
      log_->idrs.push_back(idr);
    }
    // The exchange reads and clears in one step, so an oversize request reaches exactly one frame.
    uint32_t bytes = log_->oversizeOnce.exchange(0);
    if (bytes == 0) bytes = log_->nextBytes.load();
    // At least 6 bytes, so that the start code and the NAL header written below fit even when a
    // test asks for fewer.
    buffer_.assign(std::max<uint32_t>(bytes, 6), 0x11);
    buffer_[0] = 0;
    buffer_[1] = 0;
    buffer_[2] = 0;
    buffer_[3] = 1;
    // The low five bits are the H.264 NAL type: 0x65 gives 5, an IDR slice, and 0x41 gives 1, a
    // non-IDR slice.
    buffer_[4] = idr ? 0x65 : 0x41;
    // Points into `buffer_`, so the frame is valid until the next `encode` or the end of the
    // encoder.
    out.data = buffer_.data();
    out.bytes = static_cast<uint32_t>(buffer_.size());
    out.pts = pts;
    out.crfAvg = params_.crf;
    return true;
  }
  int reconfigure(const TargetEncoderChange& c) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->changes.push_back(c);
    }
    // Zero or less leaves a VBV value as it is. For `crfMax` 0 is a real value, so there only a
    // negative one means no change.
    if (c.vbvMaxKbit > 0) pending_.vbvMaxKbit = c.vbvMaxKbit;
    if (c.vbvBufferKbit > 0) pending_.vbvBufferKbit = c.vbvBufferKbit;
    if (c.crfMax >= 0) pending_.crfMax = c.crfMax;
    return 0;
  }
  TargetEncoderParams parameters() const override { return params_; }

 private:
  std::shared_ptr<FakeEncoderLog> log_;
  TargetEncoderParams params_;
  TargetEncoderParams pending_;
  std::vector<uint8_t> buffer_;
};

// A backend on a fake clock and a script; recovery waits move the clock.
struct ScriptedBackend {
  // Declared before `script`, whose initialiser takes a reference to it.
  platform::FakeClock clock;
  std::shared_ptr<Script> script = std::make_shared<Script>(clock);
  std::shared_ptr<FakeEncoderLog> encoders = std::make_shared<FakeEncoderLog>();
  uint32_t width = 64;
  uint32_t height = 48;
  std::atomic<int> opens{0};
  std::atomic<int> openLimit{1000};  // opens after this many fail
  std::atomic<int> sleptMs{0};
  std::mutex passMutex;
  std::vector<int64_t> passTimesNs;

  std::shared_ptr<const CaptureBackend> make() {
    auto b = std::make_shared<CaptureBackend>();
    b->clock = &clock;
    b->sleepMs = [this](int ms) {
      sleptMs += ms;
      clock.advanceMs(ms);
    };
    b->listDisplays = [this] {
      DisplayInfo d;
      d.width = static_cast<int32_t>(width);
      d.height = static_cast<int32_t>(height);
      d.isPrimary = true;
      d.name = "scripted";
      return std::vector<DisplayInfo>{d};
    };
    b->openSource = [this](const DisplayInfo&, std::string& err) -> std::unique_ptr<FrameSource> {
      // `fetch_add` returns the count before this attempt. With a limit of 2, attempts see 0, 1
      // and 2, so the third fails. Failed attempts count too.
      if (opens.fetch_add(1) >= openLimit.load()) {
        err = "scripted failure";
        return nullptr;
      }
      // Reopened sources share one script and continue where the last one stopped. The size is
      // read at open, so a changed `width` shows from the next open on.
      return std::make_unique<ScriptedSource>(script, width, height);
    };
    b->makeConverter = [](uint32_t, uint32_t, uint32_t w, uint32_t h) {
      return std::make_unique<FlatConverter>(w, h);
    };
    b->makeEncoder = [this](const TargetEncoderConfig& c) -> std::unique_ptr<TargetEncoder> {
      // A refused open is not added to `opened`.
      if (encoders->failOpen.load()) return nullptr;
      {
        std::lock_guard lock(encoders->mutex);
        encoders->opened.push_back(c);
      }
      return std::make_unique<FakeEncoder>(c, encoders);
    };
    b->onEncodePass = [this](int32_t, int64_t nowNs) {
      std::lock_guard lock(passMutex);
      passTimesNs.push_back(nowNs);
    };
    return b;
  }
  std::vector<int64_t> passes() {
    std::lock_guard lock(passMutex);
    return passTimesNs;
  }
};

// A capture session driven directly (not registered), so a test may set and read its fields
// before the thread starts and after it ended.
class ManualCapture {
 public:
  explicit ManualCapture(ScriptedBackend& b, int32_t id = 900)
      : session(std::make_unique<CaptureSession>(id, b.make())) {}
  // Stops the thread before the members go; destroying a joinable `std::thread` would end the
  // process.
  ~ManualCapture() { stop(); }
  bool start(int32_t displayIndex = 0) {
    session->running = true;
    thread_ = std::thread([this, displayIndex] {
      CaptureThread(*session, displayIndex, INT_MIN, INT_MIN, 0);
    });
    std::unique_lock lock(session->initMutex);
    // `initStatus` stays 0 until the thread has reported: positive is success, negative is
    // failure. There is no time limit on this wait.
    session->initCondition.wait(lock, [this] { return session->initStatus != 0; });
    return session->initStatus > 0;
  }
  void stop() {
    session->running = false;
    if (thread_.joinable()) thread_.join();
  }
  // Unlike `stop`, this leaves `running` alone, for captures that are expected to end by
  // themselves.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::unique_ptr<CaptureSession> session;

 private:
  std::thread thread_;
};

// Collects log lines for one test.
class LogCapture {
 public:
  LogCapture() {
    Logger::instance().setLevel(1);
    Logger::instance().setTestSink([this](int, std::string_view, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  ~LogCapture() {
    // The sink captures `this`, so it has to be removed before the members are destroyed. The
    // logger is shared by the process and the level is set to 0, not to its earlier value, so
    // captures should not be nested.
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
  }
  // Counts lines that contain the text, so two matches in one line count once.
  size_t count(const std::string& needle) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) ++n;
    }
    return n;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quendix::host::testing
