#pragma once
// The viewer session's receive side: one FrameReceiver per display slot and the per-display
// runtime records, all guarded by one receiver mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "receiver/FrameReceiver.h"
#include "viewer/KeyframeRecovery.h"

namespace quendix::viewer {

// Everything under the receiver mutex. Lock order: this mutex before the decode queue, a
// SubViewer queue, the freeze-cause mutex and the peer's send lock (receiver callbacks run
// under it).
struct ReceivePipeline {
  explicit ReceivePipeline(platform::Clock& clock) : primary(clock) {}

  std::mutex mutex;
  FrameReceiver primary;
  std::map<uint8_t, std::unique_ptr<FrameReceiver>> secondary;  // by slot
  std::map<uint8_t, int32_t> logicalToPhysical;                 // from "multimonitor-active"
  SubDisplayRuntimeMap runtimes;                                // by slot
  double rttMs = 0.0;  // the smoothed RTT new further-display receivers start with

  // Primary receiver reset, further receivers and runtimes dropped; the caller holds the
  // mutex and recomputes the SUB-AKF mask.
  void resetAll() {
    primary.reset();
    secondary.clear();
    runtimes.clear();
  }
};

}  // namespace quendix::viewer
