/*
 * Plays a queue of scripted frames through the capture interface. acquire() takes the next frame
 * and, if its status is kOk, holds it; the rectangle, shape and image calls then answer from that
 * held frame until releaseFrame() or the next acquire(). Script, current image and counters live
 * in the shared source under one mutex, so they carry over when a duplication is closed and
 * another is opened.
 */
#pragma once
// A scripted screen source: a test queues frames (status, frame information, rectangles,
// pointer shape, image) and the capture loop acquires them in order, without a display server
// and without waiting.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/ScreenDuplication.h"

namespace quendix::platform {

// One scripted acquire.
struct FakeFrame {
  AcquireStatus status = AcquireStatus::kOk;
  FrameInfo info;
  bool dirtyRectsOk = true;
  std::vector<Rect> dirty;
  bool moveRectsOk = true;
  std::vector<MoveRect> moves;
  bool shapeOk = true;
  std::vector<uint8_t> shape;  // returned by pointerShape() when info.pointerShapeBufferSize ≠ 0
  PointerShapeInfo shapeInfo;
  bool copyOk = true;
  // The image stays current for later frames that carry none, so a script needs to set it only
  // when the picture changes.
  std::optional<BgraImage> image;  // becomes the source's current image when set
};

// The script and the counters, shared by the test and every duplication opened on it.
// Thread-safe.
class FakeScreenSource {
 public:
  struct Counters {
    int opens = 0;
    int acquires = 0;
    int timeouts = 0;  // acquires answered kTimeout because the script was empty
    int dirtyRectCalls = 0;
    int moveRectCalls = 0;
    int shapeCalls = 0;
    int copies = 0;
    int releases = 0;
    int lastTimeoutMs = -1;
  };

  explicit FakeScreenSource(uint32_t width = 64, uint32_t height = 48) {
    setImage(solid(width, height, 0, 0, 0));
  }

  void push(FakeFrame frame) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(frame));
  }
  size_t pending() const {
    std::lock_guard lock(mutex_);
    return script_.size();
  }
  void setImage(BgraImage image) {
    std::lock_guard lock(mutex_);
    image_ = std::move(image);
  }
  // The next `count` opens fail with `err`.
  void failOpens(int count, std::string err = "scripted open failure") {
    std::lock_guard lock(mutex_);
    failOpens_ = count;
    openError_ = std::move(err);
  }
  // Runs on every acquire with its timeout (for example to advance a fake clock).
  void onAcquire(std::function<void(int timeoutMs)> hook) {
    std::lock_guard lock(mutex_);
    onAcquire_ = std::move(hook);
  }
  Counters counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
  }

  // A factory for capture sessions.
  static ScreenDuplicationFactory factory(std::shared_ptr<FakeScreenSource> source);

  static BgraImage solid(uint32_t width, uint32_t height, uint8_t b, uint8_t g, uint8_t r) {
    // Rows are packed without padding: 64 × 48 gives 256 bytes a row and 12288 in all. Widening to
    // size_t first keeps the product from wrapping at 32 bits.
    BgraImage image{width, height, width * 4, std::vector<uint8_t>(size_t{width} * height * 4)};
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
      image.pixels[i] = b;
      image.pixels[i + 1] = g;
      image.pixels[i + 2] = r;
      image.pixels[i + 3] = 255;
    }
    return image;
  }

 private:
  friend class FakeScreenDuplication;

  mutable std::mutex mutex_;
  std::deque<FakeFrame> script_;
  BgraImage image_;
  int failOpens_ = 0;
  std::string openError_;
  std::function<void(int)> onAcquire_;
  Counters counters_;
};

class FakeScreenDuplication final : public ScreenDuplication {
 public:
  explicit FakeScreenDuplication(std::shared_ptr<FakeScreenSource> source)
      : source_(std::move(source)) {}

  // An empty script answers kTimeout at once, whatever timeoutMs is; the value is only recorded
  // and passed to the hook.
  AcquireStatus acquire(int timeoutMs, FrameInfo& out) override {
    std::function<void(int)> hook;
    AcquireStatus status = AcquireStatus::kTimeout;
    {
      std::lock_guard lock(source_->mutex_);
      auto& c = source_->counters_;
      ++c.acquires;
      c.lastTimeoutMs = timeoutMs;
      hook = source_->onAcquire_;
      // A frame still held is dropped here without counting as a release, so counters().releases
      // shows only explicit releaseFrame() calls.
      held_.reset();
      if (source_->script_.empty()) {
        ++c.timeouts;
      } else {
        FakeFrame frame = std::move(source_->script_.front());
        source_->script_.pop_front();
        status = frame.status;
        // Applied whatever the status, so a frame that reports an error can still change the
        // picture seen after the next successful acquire.
        if (frame.image) source_->image_ = *frame.image;
        // With any other status, out is left untouched and nothing is held, so the calls that read
        // the frame return false.
        if (status == AcquireStatus::kOk) {
          out = frame.info;
          held_ = std::move(frame);
        }
      }
    }
    // Runs after the status is settled: a frame pushed by the hook is served by the next acquire,
    // not this one.
    if (hook) hook(timeoutMs);
    return status;
  }

  bool dirtyRects(std::vector<Rect>& out) override {
    std::lock_guard lock(source_->mutex_);
    ++source_->counters_.dirtyRectCalls;
    // Cleared before the check, so a failed call leaves no rectangles from an earlier frame.
    out.clear();
    if (!held_ || !held_->dirtyRectsOk) return false;
    out = held_->dirty;
    return true;
  }

  bool moveRects(std::vector<MoveRect>& out) override {
    std::lock_guard lock(source_->mutex_);
    ++source_->counters_.moveRectCalls;
    out.clear();
    if (!held_ || !held_->moveRectsOk) return false;
    out = held_->moves;
    return true;
  }

  bool pointerShape(std::vector<uint8_t>& out, PointerShapeInfo& info) override {
    std::lock_guard lock(source_->mutex_);
    ++source_->counters_.shapeCalls;
    // Unlike the rectangle calls, a failure here leaves out and info as they were. A zero
    // pointerShapeBufferSize means the frame has no new shape, even if shape is filled.
    if (!held_ || !held_->shapeOk || held_->info.pointerShapeBufferSize == 0) return false;
    out = held_->shape;
    info = held_->shapeInfo;
    return true;
  }

  bool copyImage(BgraImage& dst) override {
    std::lock_guard lock(source_->mutex_);
    ++source_->counters_.copies;
    if (!held_ || !held_->copyOk) return false;
    // Copies the source's image as it is now, so a setImage() made after the acquire shows up in
    // the frame already held.
    dst = source_->image_;
    return true;
  }

  void releaseFrame() override {
    std::lock_guard lock(source_->mutex_);
    ++source_->counters_.releases;
    held_.reset();
  }

 private:
  std::shared_ptr<FakeScreenSource> source_;
  // Guarded by the source's mutex, like the script it is taken from.
  std::optional<FakeFrame> held_;
};

inline ScreenDuplicationFactory FakeScreenSource::factory(
    std::shared_ptr<FakeScreenSource> source) {
  // The lambda's copy of the shared pointer keeps the source alive as long as the factory exists.
  // The monitor is ignored: every display opens onto the same script.
  return [source](const MonitorDesc&, std::string& err) -> std::unique_ptr<ScreenDuplication> {
    {
      std::lock_guard lock(source->mutex_);
      ++source->counters_.opens;
      if (source->failOpens_ > 0) {
        // Failed opens count too: after failOpens(2), two opens return null, the third succeeds
        // and counters().opens is 3.
        --source->failOpens_;
        err = source->openError_;
        return nullptr;
      }
    }
    return std::make_unique<FakeScreenDuplication>(source);
  };
}

}  // namespace quendix::platform
