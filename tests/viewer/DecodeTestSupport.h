#pragma once
// Shared pieces of the decode tests: an x264 clip made at test time, a recording picture sink
// and a scripted decoder for the paths a real one rarely takes.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
}

#include "X264ClipEncoder.h"
#include "foundation/Logger.h"
#include "platform/H264Decoder.h"
#include "viewer/PrimaryPictureSink.h"

namespace quendix::viewer::testing {

using ClipEncoder = quendix::testing::ClipEncoder;

// What the presentation saw of one picture: its geometry and a few luma samples read through
// the strides, taken while the planes were valid.
struct SeenPicture {
  int width = 0;
  int height = 0;
  platform::PixelFormat format = platform::PixelFormat::kI420;
  std::array<int, 3> strides{};
  // Luma at (x, y) = (w/2, h/2), (w-1, h-1) and (7, 3): inside, last column and a near corner.
  std::array<uint8_t, 3> luma{};
};

class RecordingSink final : public PrimaryPictureSink {
 public:
  bool target = true;
  std::vector<SeenPicture> pictures;
  // Atomics: the thread cases poll them while the decode thread runs; the vector is read only
  // after the thread was joined.
  std::atomic<int> presented{0};
  std::atomic<int> pausedDraws{0};
  std::atomic<int> released{0};
  // Runs on the presenting thread after each picture was recorded (a slow first present, frames
  // arriving meanwhile).
  std::function<void()> onPresent;
  // Runs on the decode thread when it lets go of this sink: after it took a frame, before
  // that frame is handled (a chain break landing in between).
  std::function<void()> onRelease;

  bool hasTarget() const override { return target; }
  void presentFrame(const platform::DecodedPicture& p) override {
    SeenPicture seen;
    seen.width = p.width;
    seen.height = p.height;
    seen.format = p.format;
    seen.strides = p.strides;
    auto at = [&](int x, int y) { return p.planes[0][static_cast<size_t>(y) * p.strides[0] + x]; };
    seen.luma = {at(p.width / 2, p.height / 2), at(p.width - 1, p.height - 1), at(7, 3)};
    pictures.push_back(seen);
    presented.fetch_add(1);
    if (onPresent) onPresent();
  }
  void drawVideoPausedOverlay() override { ++pausedDraws; }
  void releaseRenderThread() override {
    ++released;
    if (onRelease) onRelease();
  }
};

// Log lines of every thread, readable while the decode thread still logs.
class ThreadSafeLogCapture {
 public:
  ThreadSafeLogCapture() : previousLevel_(Logger::instance().level()) {
    Logger::instance().setLevel(1);
    Logger::instance().setTestSink([this](int, std::string_view, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  ~ThreadSafeLogCapture() {
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(previousLevel_);
  }
  ThreadSafeLogCapture(const ThreadSafeLogCapture&) = delete;
  ThreadSafeLogCapture& operator=(const ThreadSafeLogCapture&) = delete;

  int countContaining(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  int previousLevel_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A decoder that answers from a script; with the script empty, send says Ok and receive says
// "no picture" (unless onePerSend or endlessPictures is set).
class ScriptedDecoder final : public platform::H264Decoder {
 public:
  using Status = platform::H264Decoder::Status;
  struct Shared {
    std::deque<Status> sends;
    std::deque<Status> receives;
    bool endlessPictures = false;
    bool onePerSend = false;  // every accepted unit yields one picture
    int pending = 0;
    bool openFails = false;
    int sendCalls = 0;
    int receiveCalls = 0;
    int opens = 0;
  };

  explicit ScriptedDecoder(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  static std::function<std::unique_ptr<platform::H264Decoder>()> factory(
      std::shared_ptr<Shared> shared) {
    return [shared] { return std::make_unique<ScriptedDecoder>(shared); };
  }

  bool open(int, int) override {
    ++shared_->opens;
    open_ = !shared_->openFails;
    return open_;
  }
  void flush() override {}
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }
  Status send(const uint8_t*, size_t, int32_t& code) override {
    ++shared_->sendCalls;
    code = 0;
    Status s = Status::kOk;
    if (!shared_->sends.empty()) {
      s = shared_->sends.front();
      shared_->sends.pop_front();
    }
    if (s == Status::kError) code = -22;
    if (s == Status::kOk && shared_->onePerSend) ++shared_->pending;
    return s;
  }
  Status receive(platform::DecodedPicture& out, int32_t& code) override {
    ++shared_->receiveCalls;
    code = 0;
    Status s = Status::kNeedMoreInput;
    if (!shared_->receives.empty()) {
      s = shared_->receives.front();
      shared_->receives.pop_front();
    } else if (shared_->endlessPictures) {
      s = Status::kOk;
    } else if (shared_->pending > 0) {
      --shared_->pending;
      s = Status::kOk;
    }
    if (s == Status::kError) code = -1094995529;  // what libavcodec calls invalid data
    if (s == Status::kOk) {
      out = platform::DecodedPicture{};
      out.width = 16;
      out.height = 16;
      out.planes = {pixels_.data(), pixels_.data(), pixels_.data()};
      out.strides = {32, 16, 16};
    }
    return s;
  }
  bool hardware() const override { return false; }

 private:
  std::shared_ptr<Shared> shared_;
  bool open_ = false;
  std::vector<uint8_t> pixels_ = std::vector<uint8_t>(32 * 16, 0x80);
};

}  // namespace quendix::viewer::testing
