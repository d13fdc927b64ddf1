#pragma once

#include <cstdint>

#include "host_send/HostTunables.h"

namespace quendix::host {

// One captured frame as the dirty controller sees it.
struct DirtySample {
  double dirtyRatio = 0.0;  // changed share of the screen in this frame
  bool valid = true;
  bool fullRateHint = false;
  bool contentChanged = false;
  uint32_t nominalFps = 0;
  uint32_t capFps = 0;  // the target's cadence rate, or the nominal rate
  int64_t nowNs = 0;
  uint32_t pixelCount = 0;
};

// Turns the capture's dirty ratio into a demanded frame rate: full rate while the screen
// moves, an interactive rate for small changes, a low idle rate otherwise. One per viewer
// target, used on the capture thread only; constant time, no allocation.
class DynamicDirtyController {
 public:
  explicit DynamicDirtyController(const AdmissionTunables& tunables = AdmissionTunables::process())
      : tunables_(tunables) {}

  [[nodiscard]] uint32_t update(const DirtySample& sample);

  double dirtyEma() const { return dirtyEma_; }
  double dirtyDeltaEma() const { return dirtyDeltaEma_; }
  double demandEma() const { return demandEma_; }
  double lastDirtyInput() const { return lastDirtyInput_; }
  int64_t lastActiveNs() const { return lastActiveNs_; }

 private:
  AdmissionTunables tunables_;
  double dirtyEma_ = 0.0;
  double dirtyDeltaEma_ = 0.0;
  double demandEma_ = 0.0;
  double lastDirty_ = 0.0;
  double lastDirtyInput_ = 0.0;
  int64_t lastActiveNs_ = 0;
};

}  // namespace quendix::host
