/*
 * Decides for each captured frame whether it goes to the encoder, from content changes, the
 * demanded rate and an idle keep-alive. admit() only records the admission and books the rate
 * slot; the caller then reports a successful encode through onEncoded(), which moves the times and
 * the sequence number that the next admit() compares with. CadenceThrottle shares the slot logic
 * but records its own time on admission. updateCapRegime() stands apart and only tracks whether
 * the cap has stayed above or below nominal.
 */
#include "host_send/FrameAdmission.h"

#include <algorithm>

namespace quendix::host {
namespace {

constexpr uint32_t kDefaultNominalFps = 60;  // what a capture without a known rate runs at
constexpr int64_t kNsPerSecond = 1'000'000'000;
// Frame intervals jitter by the capture's timer; a frame this early still counts as on time.
constexpr int64_t kMinToleranceNs = 1'000'000;
constexpr int64_t kShortIntervalNs = 20'000'020;  // below this the 1 ms tolerance applies
// A target that has admitted nothing for this many intervals gets a frame anyway, so a steady
// stream of slightly-early frames cannot freeze the picture.
constexpr int64_t kStarvationIntervals = 3;
// Dwell before the cap regime flips: quick back to full rate, slower into the capped regime.
constexpr int64_t kDwellToFullNs = 250'000'000;
constexpr int64_t kDwellToCappedNs = 500'000'000;

}  // namespace

const char* admissionKindName(uint32_t code) {
  switch (code) {
    case 0:
      return "disabled";
    case 1:
      return "keyframe";
    case 2:
      return "content";
    case 3:
      return "idle-keepalive";
    case 4:
      return "cap-skip";
    case 5:
      return "duplicate-skip";
    default:
      return "?";
  }
}

// Steps from the scheduled time, not from now, so lateness does not add up. With a 40 ms interval
// and a frame due at 100 ms, taking it at 110 gives 140, taking it early at 99 gives 139, and
// taking it at 150 starts again at 190.
void RateSlot::take(int64_t nowNs, int64_t intervalNs) {
  // A frame more than an interval late starts the schedule again rather than owing a burst.
  nextNs = nextNs == 0 || nowNs - nextNs >= intervalNs ? nowNs + intervalNs
                                                       : std::min(nextNs, nowNs) + intervalNs;
}

AdmissionDecision FrameAdmissionScheduler::admit(const AdmissionInput& input, uint32_t demandedFps,
                                                 bool keyframePending) {
  if (!policyEnabled_) return {true, AdmissionKind::kDisabled};
  const uint32_t nominal = input.nominalFps == 0 ? kDefaultNominalFps : input.nominalFps;
  const uint32_t fps = demandedFps == 0 ? nominal : demandedFps;
  const int64_t now = input.nowNs;
  // A pending keyframe passes whatever the rate and leaves the slot as it was. Its encode still
  // counts for the next frames through lastEncodeNs.
  if (keyframePending) {
    lastAdmitNs = now;
    return {true, AdmissionKind::kKeyframe};
  }
  // The sequence number differs from lastContentSeq until an encode is reported, so a change that
  // was skipped or gave no output is tried again on later frames.
  const bool changed =
      (input.contentSeq != 0 && input.contentSeq != lastContentSeq) || input.contentChanged;
  if (changed) {
    if (fps >= nominal) {
      ++fullRatePasses;
      lastAdmitNs = now;
      return {true, AdmissionKind::kContent};
    }
    const int64_t interval = kNsPerSecond / fps;
    const int64_t tolerance = interval < kShortIntervalNs ? kMinToleranceNs : interval / 20;
    // Example for a 24 fps cap on a 30 fps source, timed from the first admitted frame: 33 ms is
    // skipped, 67 passes on the interval test, 100, 133 and 167 pass because the slot is due, and
    // 200 is skipped. Four frames in five go through.
    if (lastEncodeNs == 0 || now - lastEncodeNs + tolerance >= interval ||
        slot.due(now, tolerance, lastEncodeNs, interval)) {
      lastAdmitNs = now;
      slot.take(now, interval);
      return {true, AdmissionKind::kContent};
    }
    if (lastAdmitNs > 0 && now - lastAdmitNs >= kStarvationIntervals * interval) {
      ++starvationAdmits;
      lastAdmitNs = now;
      slot.take(now, interval);
      return {true, AdmissionKind::kContent};
    }
    ++capSkips;
    ++capSkipsBelowNominal;
    return {false, AdmissionKind::kCapSkip};
  }
  // An idle rate of 0 turns the keep-alive off and must not reach the division. Encodes of every
  // kind restart the wait, so at 3 fps a keep-alive comes after 333 ms without one.
  if (idleFps_ != 0) {
    const int64_t reference = std::max(lastEncodeNs, lastIdleKeepaliveNs);
    if (reference == 0 || now - reference >= kNsPerSecond / idleFps_) {
      lastAdmitNs = now;
      return {true, AdmissionKind::kIdleKeepalive};
    }
  }
  ++duplicateSkips;
  return {false, AdmissionKind::kDuplicateSkip};
}

void FrameAdmissionScheduler::onEncoded(AdmissionKind kind, uint64_t contentSeq, int64_t nowNs) {
  lastEncodeNs = nowNs;
  if (contentSeq != 0) lastContentSeq = contentSeq;
  switch (kind) {
    case AdmissionKind::kIdleKeepalive:
      lastIdleKeepaliveNs = nowNs;
      ++idleKeepaliveEncodes;
      break;
    case AdmissionKind::kContent:
      ++contentEncodes;
      break;
    case AdmissionKind::kKeyframe:
      ++keyframeEncodes;
      break;
    default:
      break;
  }
}

// The wanted regime must hold for its whole dwell before it flips. One frame that agrees with the
// current regime clears the wait, so a cap hovering around nominal does not flip back and forth.
CapRegimeFlip updateCapRegime(CapRegimeState& state, uint32_t capFps, uint32_t nominalFps,
                              int64_t nowNs) {
  CapRegimeFlip flip;
  const bool wantFull = capFps >= nominalFps;
  if (wantFull == state.fullRate) {
    state.pending = 0;
    state.pendingSinceNs = 0;
    return flip;
  }
  const int32_t direction = wantFull ? 2 : 1;
  if (state.pending != direction) {
    state.pending = direction;
    state.pendingSinceNs = nowNs;
    return flip;
  }
  const int64_t dwell = wantFull ? kDwellToFullNs : kDwellToCappedNs;
  if (state.pendingSinceNs > 0 && nowNs - state.pendingSinceNs >= dwell) {
    flip.flipped = true;
    // The state does not keep the earlier cap, so leaving the capped regime reports 1 here, not a
    // real rate.
    flip.oldCap = state.fullRate ? nominalFps : 1;
    flip.newCap = capFps;
    flip.dwellMs = (nowNs - state.pendingSinceNs) / 1'000'000;
    state.fullRate = wantFull;
    state.changed = true;
    state.pending = 0;
    state.pendingSinceNs = 0;
  }
  return flip;
}

bool CadenceThrottle::admit(uint32_t cadenceFps, uint32_t nominalFps, bool keyframePending,
                            bool safeBaseline, int64_t nowNs) {
  const bool limited = cadenceFps != 0 && (nominalFps == 0 || cadenceFps < nominalFps);
  const int64_t interval = limited ? kNsPerSecond / std::max<uint32_t>(cadenceFps, 1) : 0;
  if (!keyframePending && !safeBaseline && limited && lastEncodeNs > 0 &&
      nowNs - lastEncodeNs < interval && !slot.due(nowNs, 0, lastEncodeNs, interval)) {
    skips.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Keyframes and baseline frames that bypassed the limit also book the slot, so the frames after
  // them are spaced from there.
  if (limited) slot.take(nowNs, interval);
  lastEncodeNs = nowNs;
  return true;
}

}  // namespace quendix::host
