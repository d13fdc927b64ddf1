/*
 * Helpers for tests that play sound and look at the result: bounded polling, captured log lines, a
 * frequency measurement and throwaway sinks loaded through pactl. A test loads a sink, plays a
 * tone into it by name, and can hand samples recorded from it to the frequency search. Work
 * crosses threads here: captured log lines are guarded by a mutex, and the tone thread is ended by
 * an atomic flag and a join. Load the sink before the player opens it, and declare the player
 * after it so that the tone stops before the sink is unloaded.
 */
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "platform/AudioDevice.h"

namespace quendix::channels::testing {

inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts and a zero limit still checks once.
  return done();
}

class LogLines {
 public:
  LogLines() {
    Logger::instance().setLevel(2);
    Logger::instance().setTestSink([this](int, std::string_view, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  // The sink's lambda holds `this`, so it is taken out before the mutex and the lines are
  // destroyed.
  ~LogLines() {
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
  }
  int count(const std::string& part) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    // Counts lines, not occurrences: a line holding `part` twice adds one.
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The strongest frequency between lo and hi Hz (1 Hz steps) of one channel of interleaved
// stereo samples at 48 kHz.
inline double peakFrequency(const std::vector<float>& stereo, double lo, double hi) {
  // Correlates the left channel with a cosine and a sine at each candidate frequency. 96,000
  // floats are 48,000 frames, one second of sound.
  const size_t n = stereo.size() / 2;
  double best = 0, bestPower = -1;
  for (double f = lo; f <= hi; f += 1.0) {
    const double w = 2 * M_PI * f / 48000.0;
    double re = 0, im = 0;
    for (size_t i = 0; i < n; ++i) {
      re += stereo[2 * i] * std::cos(w * static_cast<double>(i));
      im += stereo[2 * i] * std::sin(w * static_cast<double>(i));
    }
    const double power = re * re + im * im;
    // Strictly greater keeps the lower frequency on a tie. Starting from -1 makes silence or an
    // empty buffer, with power 0 throughout, return `lo`.
    if (power > bestPower) {
      bestPower = power;
      best = f;
    }
  }
  return best;
}

// Returns what the command prints; the exit status is dropped, and a failed popen gives an empty
// string.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  pclose(p);
  return out;
}

// A null sink loaded for one test and unloaded after it.
class NullSink {
 public:
  explicit NullSink(const std::string& name) : name_(name) {
    const std::string out =
        run("pactl load-module module-null-sink sink_name=" + name + " 2>/dev/null");
    // pactl prints the new module's index. Empty output becomes 0, which stands for "not loaded".
    module_ = std::atoi(out.c_str());
  }
  ~NullSink() { unload(); }
  void unload() {
    if (module_ > 0) run("pactl unload-module " + std::to_string(module_) + " 2>/dev/null");
    // Back to 0, so the destructor does nothing after an explicit unload.
    module_ = 0;
  }
  [[nodiscard]] bool loaded() const { return module_ > 0; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int module_ = 0;
};

inline bool soundServer() { return std::system("pactl info >/dev/null 2>&1") == 0; }

// Fails under CI=true, else skips, when no sound server answers.
#define REQUIRE_SOUND_SERVER()                                          \
  do {                                                                  \
    if (!::quendix::channels::testing::soundServer()) {                 \
      const char* ci = std::getenv("CI");                               \
      if (ci && std::string(ci) == "true") FAIL() << "no sound server"; \
      GTEST_SKIP() << "no sound server";                                \
    }                                                                   \
  } while (0)

inline std::string uniqueName(const char* what) {
  return std::string("qx_test_") + what + "_" + std::to_string(getpid());
}

// Plays a sine tone into `sink` from its own thread until stopped.
class TonePlayer {
 public:
  TonePlayer(const std::string& sink, double hz) {
    thread_ = std::thread([this, sink, hz] {
      auto out = platform::createAudioOutputDevice();
      std::string error;
      if (!out->open(48000, 2, 50, sink, error)) return;
      std::vector<float> buf;
      // Counts frames across buffers, so the sine's phase runs on without a jump where one buffer
      // ends.
      size_t t = 0;
      while (!stop_) {
        const int64_t n = out->writable(20);
        if (n < 0) break;
        // Two floats per frame: 480 writable frames need 960 floats.
        buf.resize(static_cast<size_t>(n) * 2);
        for (int64_t i = 0; i < n; ++i, ++t) {
          const auto v =
              static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(t) / 48000.0));
          buf[2 * i] = buf[2 * i + 1] = v;
        }
        if (n > 0 && !out->write(buf.data(), static_cast<size_t>(n))) break;
      }
      out->close();
    });
  }
  ~TonePlayer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quendix::channels::testing
