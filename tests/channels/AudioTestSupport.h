#pragma once

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/Logger.h"

namespace quendix::channels::testing {

inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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
  ~LogLines() {
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
  }
  int count(const std::string& part) const {
    std::lock_guard lock(mutex_);
    int n = 0;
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
    if (power > bestPower) {
      bestPower = power;
      best = f;
    }
  }
  return best;
}

}  // namespace quendix::channels::testing
