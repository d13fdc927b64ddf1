#pragma once

#include <cstdint>

#include "host_send/HostTunables.h"

namespace quendix::host {

// One frame as the regime sees it, built after the dirty controller's update.
struct RfCapSample {
  double dirty = 0.0;  // this frame's changed share, unclamped
  double dirtyEma = 0.0;
  double dirtyDeltaEma = 0.0;
  int64_t nowNs = 0;
  bool scrollHint = false;
};

// Reasons are string literals, so a decision never allocates.
struct RfCapDecision {
  int32_t crfMax = 0;  // the new cap; 0 when nothing changes
  bool motion = false;
  bool changed = false;
  const char* reason = "";
};

struct RfCapGateResult {
  bool skip = false;
  bool first = false;  // first skipped frame of the episode
  bool requestIdr = false;
  uint32_t count = 0;
  int64_t ageMs = 0;
  const char* reason = "";
};

// The sender figures the pressure gate reads, from the target's SenderQueueStats.
struct SenderPressureView {
  uint32_t queueDepth = 0;
  uint32_t queueAgeMs = 0;
  uint32_t slowSendAverageUs = 0;
  bool inFlight = false;
  uint32_t inFlightAgeMs = 0;
  uint32_t inFlightBytes = 0;
  uint32_t lastFrameBytes = 0;
};

// The stable (text and UI: low CRF cap) or motion (video, scrolling: higher cap) regime of one
// viewer target, with its UI-transition, coalescing and pressure episodes. Capture thread only;
// constant time, no allocation.
struct RfCapRegime {
  bool motion = false;
  int32_t currentCrfCap = 0;
  int64_t motionSinceNs = 0;
  int64_t lowActivitySinceNs = 0;
  int64_t lastChangeNs = 0;
  int64_t lastLargeChangeNs = 0;
  int64_t uiTransitionUntilNs = 0;
  int64_t stableHoldUntilNs = 0;
  int64_t proofStartNs = 0;
  int64_t coalesceStartNs = 0;
  int64_t pressureStartNs = 0;
  uint32_t proofCount = 0;
  uint32_t coalesceCount = 0;
  uint32_t pressureCount = 0;
  bool uiTransitionActive = false;
  bool coalesceExpired = false;
  bool pressureExpired = false;
  uint64_t motionEnters = 0;
  uint64_t motionExits = 0;
  int64_t scrollHintUntilNs = 0;

  [[nodiscard]] static RfCapDecision decide(
      RfCapRegime& regime, const RfCapSample& sample,
      const RfCapTunables& tunables = RfCapTunables::process());
  // After the encoder took a changed cap: the cap in force and the time of the change.
  void commit(const RfCapDecision& decision, int64_t nowNs);
};

[[nodiscard]] RfCapGateResult rfCapUiCoalesceGate(
    RfCapRegime& regime, const RfCapSample& sample,
    const RfCapTunables& tunables = RfCapTunables::process());

[[nodiscard]] RfCapGateResult rfCapStablePressureGate(
    RfCapRegime& regime, const RfCapSample& sample, const SenderPressureView& sender,
    const RfCapTunables& tunables = RfCapTunables::process());

// The stable regime's floors: with dual-budget sharpness on and not in motion, the encoder
// gets at least the stable bitrate and VBV whatever the tier says (a product choice: sharp
// text first). A raised value is logged at level 2 so the floor's effect shows in the log.
[[nodiscard]] uint32_t applyDualBudgetBitrateFloor(
    bool motion, uint32_t tierBps, const RfCapTunables& tunables = RfCapTunables::process());
[[nodiscard]] int32_t applyDualBudgetVbvFloor(
    bool motion, int32_t tierVbvKbits, const RfCapTunables& tunables = RfCapTunables::process());

// What a regime change does to the encoder's budget.
struct DualBudget {
  uint32_t tierBps = 0;      // the target's tier bitrate, else the encoder's current one
  int32_t tierVbvKbits = 0;  // the target's tier VBV, else the encoder's current one
  uint32_t bitrateBps = 0;   // the encoder's bitrate from now on
  int32_t vbvKbits = 0;      // the encoder's VBV from now on
  bool bitrateChanged = false;
  bool vbvChanged = false;
};

// The budget for the regime `motion`: the target's tier values (from the governor's tier, not
// the encoder's current values, which may still carry the other regime's floor) through both
// floors. A tier value of 0 (or a VBV below 1) falls back to the encoder's current one; without
// sharpness, or without a bitrate or VBV to start from, nothing changes.
[[nodiscard]] DualBudget dualBudgetForRegime(
    bool motion, uint32_t tierBps, int32_t tierVbvKbits, uint32_t encoderBps,
    int32_t encoderVbvKbits, const RfCapTunables& tunables = RfCapTunables::process());

}  // namespace quendix::host
