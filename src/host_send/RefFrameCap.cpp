/*
 * Decides per frame whether a target is in the stable or the motion regime, and whether a stable
 * frame should be held back. RfCapRegime::decide() turns the dirty figures into a regime with
 * proof, hold and quiet timers; when it reports a change, commit() records the cap and the time
 * that spaces the next change. The coalesce gate relies on the UI transition that decide() opens,
 * and the pressure gate on the sender's queue figures; both skip frames for a limited episode and
 * then let them through. The budget functions raise the bitrate and VBV to their floors outside
 * motion. In the regime's time fields, 0 means not started or not set.
 */
#include "host_send/RefFrameCap.h"

#include <algorithm>

#include "foundation/Logger.h"

namespace quendix::host {
namespace {

// Nanoseconds in a millisecond; the regime's times are all kept in nanoseconds.
constexpr int64_t kMs = 1'000'000;
// A frame changing this share of the screen (a window opening, a page switch) opens a UI
// transition, which alone must not switch the regime.
constexpr double kLargeChangeDirty = 0.35;
// How long a transition counts as one for the regime: short with sharpness, so the settled
// picture is encoded soon.
constexpr int64_t kTransitionSharpNs = 250 * kMs;
constexpr int64_t kTransitionSoftNs = 900 * kMs;
constexpr int64_t kSettleGapNs = 100 * kMs;  // least spacing of two regime changes
// Either average reaching its value marks the area as active. The quiet limits further down are
// clearly lower; between the two bands motion goes on, but the quiet timer restarts.
constexpr double kActiveAreaEma = 0.08;
constexpr double kActiveAreaDelta = 0.05;
constexpr double kLargeDirty = 0.3;  // keeps motion by itself
constexpr double kEvidenceDirtySharp = 0.06;
constexpr double kEvidenceDirtySoft = 0.1;
constexpr double kSettledDirty = 0.02;             // "almost nothing changes"
constexpr int64_t kSettleFastAfterNs = 120 * kMs;  // since the last large change
constexpr double kQuietEma = 0.015;
constexpr double kQuietDelta = 0.01;
// A proof needs both the time and the frame count, so neither a few quick frames nor two frames
// far apart in soft mode are enough.
constexpr int64_t kProofSharpNs = 120 * kMs;
constexpr int64_t kProofSoftNs = 350 * kMs;
constexpr uint32_t kProofFramesSharp = 2;
constexpr uint32_t kProofFramesSoft = 3;
constexpr int64_t kStableHoldNs = 500 * kMs;  // no motion proof right after a settle
constexpr int64_t kMinMotionNs = 250 * kMs;   // least time in motion before a quiet exit
constexpr int64_t kQuietExitNs = 600 * kMs;
constexpr double kCoalesceReleaseDirty = 0.06;
constexpr double kPressureLargeFrameDirty = 0.06;

// Rounds down and maps negative spans to 0: 1,999,999 ns gives 1.
int64_t wholeMs(int64_t ns) { return ns > 0 ? ns / kMs : 0; }

// A crfMax of 0 with changed unset tells the caller to leave the encoder's cap alone; commit()
// ignores such a result.
RfCapDecision stableResult(const char* reason) { return {0, false, false, reason}; }
RfCapDecision motionResult(const char* reason) { return {0, true, false, reason}; }

// The common way back to the stable regime. It clears the proof and the coalescing episode, so
// neither carries counts over from before the motion.
RfCapDecision leaveMotion(RfCapRegime& r, const RfCapTunables& t, const char* reason,
                          bool clearLowActivity) {
  r.motion = false;
  ++r.motionExits;
  r.proofStartNs = 0;
  r.proofCount = 0;
  r.coalesceCount = 0;
  r.coalesceStartNs = 0;
  r.coalesceExpired = false;
  if (clearLowActivity) r.lowActivitySinceNs = 0;
  return {t.stableCrf, false, true, reason};
}

void resetCoalesce(RfCapRegime& r) {
  r.coalesceStartNs = 0;
  r.coalesceCount = 0;
  r.coalesceExpired = false;
}

void resetPressure(RfCapRegime& r) {
  r.pressureStartNs = 0;
  r.pressureCount = 0;
  r.pressureExpired = false;
}

// The UI transition is over: the settled picture holds the stable regime for a while, so a
// fresh motion proof starts only after the hold.
void settleUi(RfCapRegime& r, int64_t nowNs) {
  r.uiTransitionActive = false;
  r.uiTransitionUntilNs = 0;
  r.stableHoldUntilNs = nowNs + kStableHoldNs;
  r.proofStartNs = 0;
  r.proofCount = 0;
  resetCoalesce(r);
}

// A frame a gate lets through.
RfCapGateResult pass(const char* reason) {
  RfCapGateResult result;
  result.reason = reason;
  return result;
}

// A frame a gate lets through that also ends the gate's episode.
RfCapGateResult endCoalesce(RfCapRegime& r, const char* reason) {
  resetCoalesce(r);
  return pass(reason);
}

RfCapGateResult endPressure(RfCapRegime& r, const char* reason) {
  resetPressure(r);
  return pass(reason);
}

}  // namespace

RfCapDecision RfCapRegime::decide(RfCapRegime& r, const RfCapSample& s, const RfCapTunables& t) {
  // With the policy off, the regime is reported as it stands and no state is touched.
  if (!t.policy) return {0, r.motion, false, "disabled"};
  const int64_t now = s.nowNs;
  const bool sharp = t.dualBudgetSharpness;
  const bool fast = t.uiSettleFastExit;

  if (s.dirty >= kLargeChangeDirty) {
    // The deadline is set when a transition opens and not moved by further large changes. With
    // sharpness on, changes at 0 and 200 ms still give a deadline of 250 ms, while
    // lastLargeChangeNs moves to 200 ms.
    if (!r.uiTransitionActive) {
      r.uiTransitionUntilNs = now + (sharp ? kTransitionSharpNs : kTransitionSoftNs);
    }
    r.uiTransitionActive = true;
    r.lastLargeChangeNs = now;
  }

  // This is about the spacing of regime changes, not the picture: true before the first committed
  // change or at least 100 ms after the latest.
  const bool settled = r.lastChangeNs == 0 || now - r.lastChangeNs >= kSettleGapNs;
  const bool activeArea = s.dirtyEma >= kActiveAreaEma || s.dirtyDeltaEma >= kActiveAreaDelta;
  const bool large = s.dirty >= kLargeDirty;
  // With sharpness on, only an explicit scroll proves motion: text must stay sharp.
  const bool evidence = s.dirty >= (sharp ? kEvidenceDirtySharp : kEvidenceDirtySoft) &&
                        activeArea && (s.scrollHint || !sharp);
  // Evidence overrides the hold. During the hold, an active area without evidence does not extend
  // motion, though a large change still does.
  const bool holdBlocked = r.stableHoldUntilNs > 0 && now < r.stableHoldUntilNs && !evidence;
  const bool keepMotion = large || (activeArea && !holdBlocked);
  const bool inTransition = fast && r.uiTransitionUntilNs > 0 && now < r.uiTransitionUntilNs;
  // The transition flag outlives its deadline, so this can also hold after uiTransitionUntilNs.
  // With a large change at 0 ms, a frame at 120 ms or later with at most 2% dirty qualifies.
  const bool settleFast = fast && r.uiTransitionActive && s.dirty <= kSettledDirty &&
                          r.lastLargeChangeNs > 0 &&
                          now - r.lastLargeChangeNs >= kSettleFastAfterNs;
  const bool quiet =
      s.dirtyEma <= kQuietEma && s.dirtyDeltaEma <= kQuietDelta && s.dirty < kLargeDirty;

  if (!r.motion) {
    // A dirty share low enough for settleFast is below both evidence thresholds, so this path goes
    // on to report "stable".
    if (settleFast) settleUi(r, now);
    // One frame without evidence discards the proof, which has to start again from its first
    // frame.
    if (!evidence) {
      r.proofStartNs = 0;
      r.proofCount = 0;
      return stableResult("stable");
    }
    if (r.proofStartNs == 0) {
      r.proofStartNs = now;
      r.proofCount = 1;
      return stableResult(inTransition ? "ui-transition-motion-proof-start" : "motion-proof-start");
    }
    // With sharpness on and evidence at 0, 60 and 130 ms, the second frame meets the count of 2
    // but not the 120 ms; the third meets both and enters motion, provided the last change is at
    // least 100 ms old.
    ++r.proofCount;
    const bool proven = now - r.proofStartNs >= (sharp ? kProofSharpNs : kProofSoftNs) &&
                        r.proofCount >= (sharp ? kProofFramesSharp : kProofFramesSoft);
    if (!proven || !settled) {
      return stableResult(inTransition ? "ui-transition-motion-proof-wait" : "motion-proof-wait");
    }
    r.motion = true;
    r.motionSinceNs = now;
    r.lowActivitySinceNs = 0;
    // If the transition stayed open, a following frame without evidence could leave motion again
    // through the "ui-transition-preserve" branch below.
    if (inTransition) {
      r.uiTransitionActive = false;
      r.uiTransitionUntilNs = 0;
    }
    ++r.motionEnters;
    r.proofStartNs = 0;
    r.proofCount = 0;
    // With sharpness on, evidence already includes a scroll hint, so "sustained-motion-enter" can
    // come up only in soft mode.
    const char* reason = inTransition   ? "scroll-proof-override"
                         : s.scrollHint ? "explicit-scroll-enter"
                                        : "sustained-motion-enter";
    return {t.motionCrf, true, true, reason};
  }

  // Evidence during a transition means real motion, so the transition is dropped and the frame
  // continues to the motion hold below. The local inTransition stays true, but the next branch
  // also asks for missing evidence.
  if (inTransition && evidence) {
    r.uiTransitionActive = false;
    r.uiTransitionUntilNs = 0;
    resetCoalesce(r);
  }
  // A transition without evidence is a UI change, not motion, so the stable regime returns at
  // once, without waiting for the quiet time.
  if (inTransition && !evidence && settled) {
    r.stableHoldUntilNs = now + kStableHoldNs;
    return leaveMotion(r, t, "ui-transition-preserve", true);
  }
  if (settleFast && settled) {
    settleUi(r, now);
    return leaveMotion(r, t, "ui-settle-fast-exit", true);
  }
  if (keepMotion) {
    r.lowActivitySinceNs = 0;
    return motionResult("motion-hold");
  }
  // The first quiet frame starts the timer. If that is at 1000 ms, the exit comes at 1600 ms at
  // the earliest, and any active or in-between frame before then sets the timer back to 0.
  if (quiet) {
    if (r.lowActivitySinceNs == 0) r.lowActivitySinceNs = now;
    if (now - r.motionSinceNs >= kMinMotionNs && now - r.lowActivitySinceNs >= kQuietExitNs &&
        settled) {
      r.uiTransitionActive = false;
      r.coalesceExpired = false;
      r.uiTransitionUntilNs = 0;
      r.stableHoldUntilNs = 0;
      return leaveMotion(r, t, "motion-exit", false);
    }
    return motionResult("motion");
  }
  r.lowActivitySinceNs = 0;
  return motionResult("motion");
}

// decide() has already switched motion by itself; this adds the cap and the time against which the
// next change is spaced.
void RfCapRegime::commit(const RfCapDecision& decision, int64_t nowNs) {
  if (!decision.changed || decision.crfMax <= 0) return;
  currentCrfCap = decision.crfMax;
  lastChangeNs = nowNs;
}

// Holds back frames while a UI transition is drawing, so that the encoder gets the finished
// picture. If uiCoalesceNs were 80 ms and uiCoalesceHardNs 200 ms, frames at 0 and 40 ms are
// skipped; one at 80 ms is released if at most 6% dirty, otherwise skipping goes on until 200 ms.
RfCapGateResult rfCapUiCoalesceGate(RfCapRegime& r, const RfCapSample& s, const RfCapTunables& t) {
  if (!t.policy || !t.uiCoalesce || t.uiCoalesceNs == 0) return endCoalesce(r, "disabled");
  if (r.motion) return endCoalesce(r, "not-stable");
  if (s.scrollHint) return endCoalesce(r, "explicit-scroll");
  const int64_t now = s.nowNs;
  // An episode may start only before the transition deadline, but once started it continues past
  // it.
  const bool coalescing =
      r.uiTransitionActive && (now < r.uiTransitionUntilNs || r.coalesceStartNs > 0);
  if (!coalescing) {
    return s.dirty <= kSettledDirty ? endCoalesce(r, "settled") : pass("not-large-ui");
  }
  // After the hard limit, frames pass until the episode is reset; otherwise the next one would
  // start a new wait.
  if (r.coalesceExpired) return pass("deadline-expired");
  RfCapGateResult result;
  if (r.coalesceStartNs == 0) {
    r.coalesceStartNs = now;
    r.coalesceCount = 0;
  }
  const int64_t age = now - r.coalesceStartNs;
  result.ageMs = wholeMs(age);
  if (age >= t.uiCoalesceNs && s.dirty <= kCoalesceReleaseDirty && r.coalesceCount > 0) {
    // Read before settleUi(), which sets the count back to 0.
    result.count = r.coalesceCount;
    result.requestIdr = t.settleIdr;
    result.reason = t.settleIdr ? "stable-ui-settle-idr" : "stable-ui-settled-release";
    settleUi(r, now);
    return result;
  }
  if (age < t.uiCoalesceNs) {
    result.skip = true;
    result.count = ++r.coalesceCount;
    result.first = result.count == 1;
    result.reason = "stable-ui-coalesce";
    return result;
  }
  if (age < t.uiCoalesceHardNs) {
    result.skip = true;
    result.count = ++r.coalesceCount;
    result.reason = "stable-ui-wait-settle";
    return result;
  }
  // The hard limit lets this frame out even though the picture still changes, so a lasting
  // animation cannot hold the stream back without end.
  r.coalesceExpired = true;
  result.count = r.coalesceCount;
  result.requestIdr = t.snapshotIdr;
  result.reason = t.snapshotIdr ? "stable-ui-snapshot-idr" : "deadline-expired";
  return result;
}

// Skips heavy stable frames while the sender is behind, for at most stablePressureNs per episode.
// The episode ends as soon as the frame is no longer heavy or the pressure is gone. Motion also
// reports "disabled", since the gate does not apply there.
RfCapGateResult rfCapStablePressureGate(RfCapRegime& r, const RfCapSample& s,
                                        const SenderPressureView& q, const RfCapTunables& t) {
  if (!t.policy || !t.stablePressureGate || r.motion) return endPressure(r, "disabled");
  if (s.scrollHint) return endPressure(r, "explicit-scroll");
  const bool largeFrame =
      q.inFlightBytes >= t.stablePressureBytes || q.lastFrameBytes >= t.stablePressureBytes;
  // After or during a large send, a 6% change already counts as heavy; otherwise the dirty share
  // must reach stablePressureDirty.
  const bool heavy =
      s.dirty >= t.stablePressureDirty || (largeFrame && s.dirty >= kPressureLargeFrameDirty);
  const bool pressure = q.queueDepth > 0 || q.queueAgeMs >= t.stablePressureQueueAgeMs ||
                        q.slowSendAverageUs >= t.stablePressureSlowUs ||
                        (q.inFlight && q.inFlightAgeMs >= t.stablePressureInflightMs);
  const bool clean = s.dirty <= kSettledDirty && q.queueDepth == 0 &&
                     q.queueAgeMs < t.stablePressureQueueAgeMs &&
                     q.slowSendAverageUs < t.stablePressureSlowUs;
  if (clean) return endPressure(r, "clean");
  if (!heavy || !pressure) return endPressure(r, heavy ? "no-pressure" : "not-large");
  // Under unbroken pressure the skipping is not repeated; it takes an end of the episode to arm
  // the gate again.
  if (r.pressureExpired) return pass("deadline-expired");
  RfCapGateResult result;
  const int64_t now = s.nowNs;
  if (r.pressureStartNs == 0) {
    r.pressureStartNs = now;
    r.pressureCount = 0;
  }
  const int64_t age = now - r.pressureStartNs;
  result.ageMs = wholeMs(age);
  if (age < t.stablePressureNs) {
    result.skip = true;
    result.count = ++r.pressureCount;
    result.first = result.count == 1;
    result.reason = largeFrame ? "recent-large-pressure" : "dirty-pressure";
    return result;
  }
  r.pressureExpired = true;
  result.count = r.pressureCount;
  result.reason = "deadline-expired";
  return result;
}

// A tier of 0 means no known bitrate and stays 0 instead of being raised. With a stable floor of
// 8,000,000, a tier of 5,000,000 becomes 8,000,000 outside motion and stays 5,000,000 in motion.
uint32_t applyDualBudgetBitrateFloor(bool motion, uint32_t tierBps, const RfCapTunables& t) {
  if (tierBps == 0 || !t.dualBudgetSharpness || motion) return tierBps;
  const uint32_t result = std::max(tierBps, t.dualBudgetStableBps);
  if (result != tierBps) {
    QLOG(2, "Capture", "DUAL-BUDGET-FLOOR kind=bitrate regime=stable tierBps=%u floorBps=%u",
         tierBps, result);
  }
  return result;
}

// Same rule as for the bitrate, with a VBV below 1 passed through as unknown.
int32_t applyDualBudgetVbvFloor(bool motion, int32_t tierVbvKbits, const RfCapTunables& t) {
  if (tierVbvKbits <= 0 || !t.dualBudgetSharpness || motion) return tierVbvKbits;
  const int32_t result = std::max(tierVbvKbits, t.dualBudgetStableVbvKbits);
  if (result != tierVbvKbits) {
    QLOG(2, "Capture", "DUAL-BUDGET-FLOOR kind=vbv regime=stable tierVbv=%d floorVbv=%d",
         tierVbvKbits, result);
  }
  return result;
}

// Starts from the tier so that a floor can be taken back. An encoder at 8,000,000 from the stable
// floor with a tier of 5,000,000 gets 5,000,000 on entering motion, and bitrateChanged is set.
DualBudget dualBudgetForRegime(bool motion, uint32_t tierBps, int32_t tierVbvKbits,
                               uint32_t encoderBps, int32_t encoderVbvKbits,
                               const RfCapTunables& t) {
  DualBudget b;
  b.tierBps = tierBps != 0 ? tierBps : encoderBps;
  b.tierVbvKbits = tierVbvKbits > 0 ? tierVbvKbits : encoderVbvKbits;
  b.bitrateBps = encoderBps;
  b.vbvKbits = encoderVbvKbits;
  // Returns the encoder's current values with both change flags unset.
  if (!t.dualBudgetSharpness || b.tierBps == 0 || b.tierVbvKbits <= 0) return b;
  b.bitrateBps = applyDualBudgetBitrateFloor(motion, b.tierBps, t);
  b.vbvKbits = applyDualBudgetVbvFloor(motion, b.tierVbvKbits, t);
  b.bitrateChanged = b.bitrateBps != encoderBps;
  b.vbvChanged = b.vbvKbits != encoderVbvKbits;
  return b;
}

}  // namespace quendix::host
