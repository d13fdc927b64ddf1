#pragma once
// Synthetic frames and sound for recording tests, and the ffmpeg tools that check the files.
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_capture/PcmSource.h"
#include "host_capture/Recording.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host::test {

inline std::string runCapture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// The stderr of a decode of the whole file: empty when it decodes cleanly.
inline std::string decodeErrors(const std::string& path) {
  // The pictures keep the file's own millisecond times: a damage-driven capture is variable
  // rate, and a conversion to a fixed rate would report its own timestamp collisions.
  return runCapture("ffmpeg -nostdin -v error -i '" + path +
                    "' -vsync passthrough -enc_time_base -1 -f null - 2>&1");
}

// A flat NV12 picture of one colour (luma, chroma U and V).
struct SyntheticFrame {
  uint32_t width, height;
  std::vector<uint8_t> data;
  SyntheticFrame(uint32_t w, uint32_t h) : width(w), height(h), data(w * h * 3 / 2) {}
  void paint(uint8_t y, uint8_t u, uint8_t v, uint32_t boxX) {
    std::fill(data.begin(), data.begin() + width * height, y);
    // A moving box so the picture changes between frames of one colour.
    for (uint32_t r = 0; r < height / 4; ++r) {
      for (uint32_t c = 0; c < width / 8; ++c) {
        data[(r + height / 4) * width + (boxX + c) % width] = static_cast<uint8_t>(255 - y);
      }
    }
    for (uint32_t i = 0; i < width * height / 4; ++i) {
      data[width * height + 2 * i] = u;
      data[width * height + 2 * i + 1] = v;
    }
  }
  const uint8_t* luma() const { return data.data(); }
  const uint8_t* chroma() const { return data.data() + width * height; }
};

// Sound pushed by the test thread, as the system capture's thread would push it.
class FakePcmSource final : public PcmSource {
 public:
  ~FakePcmSource() override { stop(); }
  // With `threaded`, a thread of its own pushes blocks without pause until stop().
  bool start() override {
    if (startOk && threaded) {
      thread_ = std::thread([this] {
        while (!quit_) emit(960);
      });
    }
    return startOk;
  }
  void setCallback(Callback cb) override {
    std::lock_guard lock(mutex_);
    callback_ = std::move(cb);
  }
  void stop() override {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    if (stoppedOut != nullptr) *stoppedOut = true;
  }
  // One block of a 440 Hz tone.
  void emit(uint32_t frames) {
    std::vector<float> block(frames * 2);
    for (uint32_t i = 0; i < frames; ++i) {
      const float s =
          0.3F * std::sin(static_cast<float>(phase_++) * 2.0F * 3.14159265F * 440.0F / 48000.0F);
      block[2 * i] = s;
      block[2 * i + 1] = s;
    }
    std::lock_guard lock(mutex_);
    if (callback_) callback_(block.data(), frames);
    emitted += frames;
  }
  bool startOk = true;
  bool threaded = false;
  std::atomic<bool>* stoppedOut = nullptr;
  std::atomic<uint64_t> emitted{0};

 private:
  std::mutex mutex_;
  Callback callback_;
  uint64_t phase_ = 0;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace quendix::host::test
