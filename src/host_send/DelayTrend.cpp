#include "host_send/DelayTrend.h"

#include <algorithm>
#include <cmath>

namespace quendix::host {

void DelayTrend::reset() { *this = DelayTrend(); }

void DelayTrend::addSample(int64_t atMs, double delayMs) {
  if (!std::isfinite(delayMs) || delayMs < 0) return;
  if (lastAtMs_ >= 0 && atMs <= lastAtMs_) return;  // one sample per instant, in order
  if (firstAtMs_ < 0) {
    firstAtMs_ = atMs;
    smoothed_ = delayMs;
  } else {
    smoothed_ = kSmoothing * smoothed_ + (1 - kSmoothing) * delayMs;
  }
  const double dtS = lastAtMs_ >= 0 ? static_cast<double>(atMs - lastAtMs_) / 1000.0 : 0;
  lastAtMs_ = atMs;
  points_[next_] = {static_cast<double>(atMs - firstAtMs_) / 1000.0, smoothed_};
  next_ = (next_ + 1) % kWindow;
  count_ = std::min(count_ + 1, kWindow);
  if (count_ < kWindow) return;

  double meanT = 0;
  double meanD = 0;
  for (const Point& p : points_) {
    meanT += p.atS;
    meanD += p.delayMs;
  }
  meanT /= kWindow;
  meanD /= kWindow;
  double num = 0;
  double den = 0;
  for (const Point& p : points_) {
    num += (p.atS - meanT) * (p.delayMs - meanD);
    den += (p.atS - meanT) * (p.atS - meanT);
  }
  growth_ = den > 0 ? num / den : 0;

  // The threshold follows the size of the growth the path shows, so steady jitter does not
  // read as a queue and a real rise stands out; outliers do not drag it up.
  const double magnitude = std::fabs(growth_);
  if (magnitude <= threshold_ + kOutlierMargin) {
    const double gain = magnitude > threshold_ ? kGainUp : kGainDown;
    threshold_ += std::min(dtS, 1.0) * gain * (magnitude - threshold_);
    threshold_ = std::clamp(threshold_, kMinThreshold, kMaxThreshold);
  }

  if (growth_ > threshold_) {
    if (overuseSinceMs_ < 0) overuseSinceMs_ = atMs;
    ++overuseSamples_;
    if (overuseSamples_ >= 2 && atMs - overuseSinceMs_ >= kOveruseHoldMs) {
      signal_ = Signal::kOverusing;
    }
  } else {
    overuseSinceMs_ = -1;
    overuseSamples_ = 0;
    signal_ = growth_ < -threshold_ ? Signal::kUnderusing : Signal::kNormal;
  }
}

}  // namespace quendix::host
