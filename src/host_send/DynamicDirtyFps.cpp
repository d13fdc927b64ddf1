/*
 * Folds each sample into running averages of the dirty ratio and of its change, then picks the
 * idle, interactive or full rate from them, the current ratio and a hold after the last activity.
 * Each update advances this state, so samples must come in capture order.
 */
#include "host_send/DynamicDirtyFps.h"

#include <algorithm>
#include <cmath>

namespace quendix::host {

uint32_t DynamicDirtyController::update(const DirtySample& sample) {
  const double noise = tunables_.noiseFloor;
  const double deltaFloor = noise * 0.5;
  const double a = tunables_.emaAlpha;
  const double d = tunables_.demandAlpha;

  const double r = sample.valid ? std::clamp(sample.dirtyRatio, 0.0, 1.0) : 0.0;
  // Needs the previous ratio, so it runs before lastDirty_ is overwritten. An invalid sample
  // enters as 0.
  dirtyDeltaEma_ = a * std::fabs(r - lastDirty_) + (1.0 - a) * dirtyDeltaEma_;
  dirtyEma_ = (1.0 - a) * dirtyEma_ + a * r;
  lastDirty_ = r;

  const bool aboveFloor = dirtyEma_ > noise || dirtyDeltaEma_ > deltaFloor;
  bool held = false;
  if (aboveFloor) {
    lastActiveNs_ = sample.nowNs;
  } else if (tunables_.idleHoldNs > 0 && lastActiveNs_ > 0) {
    const int64_t since = sample.nowNs - lastActiveNs_;
    // A clock reading earlier than the last activity gives no hold.
    held = since >= 0 && since < tunables_.idleHoldNs;
  }
  // The instantaneous ratio counts too, so a full-screen change gets full rate at once while
  // the averages are still rising.
  const bool active = aboveFloor || r > noise || held;

  // For example, 2,073,600 pixels at a ratio of 0.001 give 2074 changed pixels.
  const uint64_t changedPixels =
      sample.pixelCount == 0 ? 0 : static_cast<uint64_t>(std::llround(sample.pixelCount * r));
  const bool changed = sample.contentChanged && sample.valid && sample.pixelCount > 0 &&
                       changedPixels >= tunables_.contentChangedPixels;

  demandEma_ = (1.0 - d) * demandEma_ + d * ((active || changed) ? 1.0 : 0.0);

  const uint32_t limit = std::min(sample.nominalFps, sample.capFps);
  uint32_t result = tunables_.minFps;
  if (active || (changed && sample.fullRateHint)) {
    result = std::min(tunables_.maxFps, limit);
  } else if (changed) {
    result = std::min(tunables_.interactiveFps, limit);
  }
  lastDirtyInput_ = r;
  return result;
}

}  // namespace quendix::host
