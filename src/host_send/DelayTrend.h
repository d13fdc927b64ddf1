#pragma once

#include <array>
#include <cstdint>

namespace quendix::host {

// Tells a growing queue on the path from a standing offset: a least-squares slope of the
// smoothed delay over its recent samples, compared with a threshold that adapts to the path's
// own noise. A constant offset (a busy host or viewer answering late) has no slope; a queue the
// sender overfills grows by the share of the rate the path does not carry, every second.
// Not thread-safe; times are steady ms, delays ms.
class DelayTrend {
 public:
  enum class Signal { kNormal, kOverusing, kUnderusing };

  // Samples in the regression; at two feedback reports a second this spans four seconds.
  static constexpr int kWindow = 8;
  // Weight of the previous smoothed delay against a new sample.
  static constexpr double kSmoothing = 0.6;
  // Threshold on the delay's growth, ms per second: start, bounds and how fast it follows
  // the growth the path shows (per second; faster down than up, so noise raises it slowly).
  static constexpr double kInitialThreshold = 12.5;
  static constexpr double kMinThreshold = 6;
  static constexpr double kMaxThreshold = 600;
  static constexpr double kGainUp = 0.1;
  static constexpr double kGainDown = 0.4;
  // An outlier this far above the threshold does not move it.
  static constexpr double kOutlierMargin = 15;
  // Overuse must hold this long (and for two samples) before it is reported.
  static constexpr int64_t kOveruseHoldMs = 500;

  void addSample(int64_t atMs, double delayMs);
  void reset();

  [[nodiscard]] Signal signal() const { return signal_; }
  // The delay's growth over the window, ms per second; 0 before the window has filled.
  [[nodiscard]] double growthMsPerS() const { return growth_; }
  [[nodiscard]] double threshold() const { return threshold_; }

 private:
  struct Point {
    double atS = 0;
    double delayMs = 0;
  };
  std::array<Point, kWindow> points_{};
  int count_ = 0;
  int next_ = 0;
  int64_t firstAtMs_ = -1;
  int64_t lastAtMs_ = -1;
  double smoothed_ = 0;
  double growth_ = 0;
  double threshold_ = kInitialThreshold;
  int64_t overuseSinceMs_ = -1;
  int overuseSamples_ = 0;
  Signal signal_ = Signal::kNormal;
};

}  // namespace quendix::host
