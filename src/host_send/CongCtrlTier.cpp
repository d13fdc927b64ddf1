// Tier pins, the RTT clamp, tier changes and runtime moves, reprobe upgrades.

#include <algorithm>
#include <cmath>

#include "foundation/Logger.h"
#include "host_send/CongCtrlInternal.h"

namespace quendix::host {
namespace {

// The directional search leaves 5 % of the probed rate for parity and probe error.
constexpr double kDirectionalShare = 0.95;
// RTT clamp: absolute pressure starts at 40 ms or 20 ms above the baseline; ratios above
// 1.5 / 2.5 of the baseline mean queueing; without a baseline 100 / 300 ms do.
constexpr int32_t kAbsolutePressureRttMs = 40;
constexpr int32_t kAbsolutePressureDeltaMs = 20;
constexpr double kModerateRatio = 1.5;
constexpr double kSevereRatio = 2.5;
constexpr double kModerateRttMs = 100;
constexpr double kSevereRttMs = 300;
// A severe ratio on a top tier with a flat one-way delay is the return path, not ours.
constexpr int32_t kOwdBoundedMaxIndex = 2;
constexpr double kOwdBoundedTrendMs = 30;
// Runtime frame-rate uplift needs a trustworthy probe.
constexpr double kUpliftConfidence = 0.9;
constexpr int64_t kPressureQuietMs = 8000;
// Reprobe upgrades: two suggestions in a row; bigger jumps from low tiers.

}  // namespace

// Only chooses an index; nothing here stores it as the current tier. A forced tier wins over both
// the probe and the RTT clamp. Scope opens again inside rttClampTier, so it has to tolerate
// nesting on one thread.
int32_t CongCtrl::pinInitialTier(double rttMs, double sustainedBps, double burstBps) {
  Scope scope(*this);
  if (config_.forceTier >= 1 && config_.forceTier <= net::kWanTierCount) {
    // Forced numbers run opposite to row indexes: 1 gives the last index and kWanTierCount gives
    // index 0. A value outside that range means no override.
    const int32_t idx = net::kWanTierCount - config_.forceTier;
    log("FORCE-TIER override: pinning Profile-%d (idx=%d, name=%s)", config_.forceTier, idx,
        row(idx).name);
    return idx;
  }
  // The negated test also catches NaN, which a plain <= 0 would let through. With no usable rate
  // the best row is taken without the RTT clamp, and candidate -1 makes the log print n/a.
  if (!(sustainedBps > 0)) {
    log("SHARPNESS-FIRST: probe timeout → optimistic pin WAN-10 (rtt=%.0fms)", rttMs);
    logStartupWanDecision(-1, 0, rttMs, sustainedBps, burstBps, "fixed-quality-probe-timeout");
    return 0;
  }
  const double eff = kDirectionalShare * sustainedBps;
  const int32_t candidate = bandwidthTier(sustainedBps, burstBps);
  const int32_t final = rttClampTier(candidate, rttMs);
  logStartupWanDecision(candidate, final, rttMs, sustainedBps, burstBps, "directional");
  log("SHARPNESS-FIRST: directional pin %s (rtt=%.0fms sustained=%.1fMbps burst=%.1fMbps "
      "eff=%.1fMbps)",
      row(final).name, rttMs, sustainedBps / 1e6, burstBps / 1e6, eff / 1e6);
  return final;
}

// Rows are tried from index 0 down, so the first fit is the best one. The 5 % margin applies to
// the sustained rate only: a 20 Mbps probe counts as 19 Mbps and misses a row that needs 20, while
// the burst rate is compared as measured. A row with minBurstBps 0 has no burst condition. If
// nothing fits, the last row is returned even though its own limits were not met.
int32_t CongCtrl::bandwidthTier(double sustainedBps, double burstBps) const {
  const double eff = kDirectionalShare * sustainedBps;
  for (int32_t i = 0; i < net::kWanTierCount; ++i) {
    const net::WanTier& t = row(i);
    if (t.minCapacityBps <= eff && (t.minBurstBps == 0 || t.minBurstBps <= burstBps)) return i;
  }
  return net::kWanTierCount - 1;
}

// Unlike the startup pin, this applies no RTT clamp, so the result reflects bandwidth alone. The
// forced case goes through pinInitialTier to keep one mapping from forced number to index; the RTT
// of 0 passed there is never used, because that branch returns first.
int32_t CongCtrl::readingTier(double sustainedBps, double burstBps) {
  Scope scope(*this);
  if (config_.forceTier >= 1 && config_.forceTier <= net::kWanTierCount) {
    return pinInitialTier(0, sustainedBps, burstBps);
  }
  const int32_t tier = bandwidthTier(sustainedBps, burstBps);
  log("REPROBE-READING-TIER sustained=%.1fMbps burst=%.1fMbps -> %s", sustainedBps / 1e6,
      burstBps / 1e6, row(tier).name);
  return tier;
}

// Higher indexes are lower tiers, so a positive move is a step down. The ratio, baseline and
// one-way trend come from the estimator's stored state, while rttMs is the caller's reading; the
// two need not stem from the same sample.
int32_t CongCtrl::rttClampTier(int32_t candidate, double rttMs) {
  Scope scope(*this);
  candidate = std::clamp(candidate, 0, net::kWanTierCount - 1);
  const int32_t r = roundMs(rttMs);
  // Without a baseline the delta is the whole RTT, but then it is only logged: the branches below
  // fall back to the fixed 100 and 300 ms limits.
  const int32_t delta = s_.rttMinBaseMs > 0 ? roundMs(r - s_.rttMinBaseMs) : r;
  const bool owdBounded = candidate <= kOwdBoundedMaxIndex && s_.owdTrendMs < kOwdBoundedTrendMs;
  const char* category = "mild";
  int32_t move = 0;
  if (s_.rttMinBaseMs > 0 && s_.rttRatio > 0) {
    // A high ratio on a short path can be a few milliseconds of noise, so it counts only with
    // absolute pressure. With a 12 ms baseline, 30 ms is a ratio of 2.5 but only 18 ms above it,
    // so the tier holds; 32 ms reaches the 20 ms delta, and its ratio of 2.67 is severe. The
    // legacy setting skips this gate.
    const bool absolute = config_.legacyRawRttRatioTierGate || r >= kAbsolutePressureRttMs ||
                          delta >= kAbsolutePressureDeltaMs;
    if (!absolute) {
      if (s_.rttRatio > kModerateRatio) {
        category = "ratio-suppressed-low-absolute";
        log("STARTUP-RTT-CLAMP-SKIP reason=low-absolute-rtt rtt=%dms base=%.0fms ratio=%.2f "
            "delta=%dms owd=%.1f candidate=%s",
            r, s_.rttMinBaseMs, s_.rttRatio, delta, s_.owdTrendMs, row(candidate).name);
      }
    } else if (s_.rttRatio > kSevereRatio) {
      category = owdBounded ? "severe-owd-bounded" : "severe";
      // With candidate 1 and a one-way trend of 5 ms, a severe ratio costs one tier instead of
      // two. The trend must stay below 30 ms, and candidates past index 2 always take the full two
      // steps.
      move = owdBounded ? 1 : 2;
    } else if (s_.rttRatio > kModerateRatio) {
      category = "moderate";
      move = 1;
    }
  } else if (rttMs > kSevereRttMs) {
    category = owdBounded ? "severe-owd-bounded" : "severe";
    move = owdBounded ? 1 : 2;
  } else if (rttMs > kModerateRttMs) {
    category = "moderate";
    move = 1;
  }
  // The floor bounds the result even when move is 0, so the logged delta can be smaller than the
  // move chosen above.
  const int32_t result = std::min(candidate + move, net::kWanFloorIndex);
  log("SHARPNESS-FIRST: rtt-clamp candidate=%s rttCategory=%s rtt=%.0fms ratio=%.2f deltaMs=%d "
      "owdTrend=%.1fms delta=%+d -> %s",
      row(candidate).name, category, rttMs, s_.rttRatio, delta, s_.owdTrendMs, result - candidate,
      row(result).name);
  return result;
}

void CongCtrl::logStartupWanDecision(int32_t candidate, int32_t final, double rttMs,
                                     double sustainedBps, double burstBps, const char* reason) {
  // Returning early spares the formatting work when the line would not be logged.
  if (Logger::instance().level() < 1) return;
  Logger::instance().logMessage(
      1, kLogTag,
      "STARTUP-WAN-DECISION sid=%s startupRttMs=%.0f rttTrendMs=%.0f rttRatio=%.2f "
      "owdDeltaTrendMs=%.1f burstBps=%.1fMbps sustainedBps=%.1fMbps bandwidthCandidate=%s "
      "finalTier=%s rttClampDelta=%+d pathFamily=%s reason=%s",
      s_.sessionId.c_str(), rttMs, s_.rttTrendMs, s_.rttRatio, s_.owdTrendMs, burstBps / 1e6,
      sustainedBps / 1e6, candidate < 0 ? "n/a" : row(candidate).name, row(final).name,
      candidate < 0 ? 0 : final - candidate, s_.pathFamily == 1 ? "WAN" : "UNKNOWN", reason);
}

// A positive step goes to a lower tier, a negative one to a better tier. This is the structural
// path, held back by the recovery cooldown; moveTier uses the soft profile and has no cooldown
// test. Callers can tell a deferred change from one stopped at the limit by the result.
CongCtrl::TierChange CongCtrl::changeTier(int32_t step, int64_t now, std::string_view reason) {
  Scope scope(*this);
  const int reasonLen = static_cast<int>(reason.size());
  // An emergency is not deferred: the keyframe requests of the freeze it ends would otherwise
  // renew the cooldown for as long as the freeze lasts.
  if (now < s_.cooldownUntilMs && reason != "EMERGENCY_RTT") {
    log("WAN tier change DEFERRED %.*s — recovery cooldown (%lldms left)", reasonLen, reason.data(),
        static_cast<long long>(s_.cooldownUntilMs - now));
    return TierChange::kDeferred;
  }
  // Widening before the addition keeps a large step from overflowing before the clamp. From
  // tierIndex -1 (none), a step of 1 lands on index 0.
  const int64_t wanted = static_cast<int64_t>(s_.tierIndex) + step;
  const int32_t target = static_cast<int32_t>(std::clamp<int64_t>(wanted, 0, net::kWanFloorIndex));
  if (target == s_.tierIndex) {
    log("WAN tier at %s limit — no change (%.*s) [quality-floor=%s]",
        step > 0 ? "floor" : "ceiling", reasonLen, reason.data(),
        step > 0 && target == net::kWanFloorIndex ? "active" : "n/a");
  } else {
    const net::WanTier* old = s_.tierIndex >= 0 ? &row(s_.tierIndex) : nullptr;
    const net::WanTier& next = row(target);
    // Taking the larger of the old row's rate and the existing floor keeps the floor from eroding
    // over several downgrades: after 60 to 30 fps it is 60, and a further step from the 30 fps row
    // still preserves 60.
    const int32_t preserve = std::max(old != nullptr ? old->fps : kResetFps, s_.rttFpsFloor);
    // Logged before the profile is applied, because the old bitrate is read from the live state
    // that the profile is about to replace.
    logMove("WAN TIER CHANGE: %s → %s (%.*s) videoBr=%.1f→%.1fMbps fps=%d→%d fec=%d→%d%%",
            old != nullptr ? old->name : "none", next.name, reasonLen, reason.data(),
            s_.videoBps / 1e6, next.videoBps / 1e6, old != nullptr ? old->fps : s_.fps, next.fps,
            old != nullptr ? old->fecPercent : s_.fecPercent, next.fecPercent);
    applyStructuralProfile(target, s_.capacityBps);
    if (step > 0) planner_->dropPendingClimb();  // a suggestion before a step down is stale
    // Only RTT-driven steps down raise the frame-rate floor; other downgrades leave it as it is
    // here.
    const bool rttDowngrade = reason == "WAN_DOWNGRADE_RTT" || reason == "EMERGENCY_RTT";
    if (step > 0 && rttDowngrade && next.fps < preserve) {
      s_.rttFpsFloor = preserve;
      log("WAN RTT FPS-FLOOR preserve=%d tier=%s reason=%.*s", preserve, next.name, reasonLen,
          reason.data());
    }
    // A settled session holds every other apply; a tier it has just changed must reach the
    // encoder, or the change is logged and never made.
    const bool wasMoving = s_.moveInProgress;
    s_.moveInProgress = true;
    authorizeWanBudget(reason);
    s_.moveInProgress = wasMoving;
    return TierChange::kMoved;
  }
  // Even at the limit the budget is authorized again under this reason, though the tier and its
  // profile stay put.
  authorizeWanBudget(reason);
  return TierChange::kAtLimit;
}

// Returns false when nothing moved: the index is out of range, or after the floor clamp it equals
// the current tier. The old values must be copied before applySoftProfile, since the uplift test,
// the frame-rate restore and the final log all need them.
bool CongCtrl::moveTier(int32_t index, std::string_view reason, ProbeResultActions* actions) {
  Scope scope(*this);
  const std::string reasonText = reason.empty() ? std::string("?") : std::string(reason);
  if (index < 0 || index >= net::kWanTierCount) {
    log("P-TIER-MOVE rejected: non-WAN target idx=%d reason=%s (Track-RT1 scope is WAN tier "
        "movement only; cross-family flip must go through applyProfile)",
        index, reasonText.c_str());
    return false;
  }
  index = std::min(index, net::kWanFloorIndex);
  if (index == s_.tierIndex) return false;

  const int64_t now = nowMs();
  const std::string oldName = s_.tierName;
  const int32_t oldFps = s_.fps;
  const int32_t oldFpsCap = s_.fpsCap;
  const int32_t oldIndex = s_.tierIndex;
  s_.rttFpsFloor = 0;
  applySoftProfile(index, s_.capacityBps);
  const net::WanTier& tier = row(index);
  const bool better = index < oldIndex;
  const bool fasterRow = tier.fps > oldFpsCap;
  // A faster row alone does not raise the frame rate. The probe must be at least 90 % confident,
  // cover the row's minimum capacity and meet its RTT limit; a probe RTT of 0 or less means
  // unknown and passes. Coming from tierIndex -1, better is false, so no uplift happens.
  const bool reprobeUplift = reason == "reprobe-runtime" && better && fasterRow &&
                             s_.confidence >= kUpliftConfidence &&
                             s_.capacityBps >= tier.minCapacityBps &&
                             (s_.probeRttMs <= 0 || s_.probeRttMs <= tier.maxRttMs);
  // This route relies on current feedback instead of a probe: a settled startup, no pressure for 8
  // seconds, every cleanUpgradeReady condition and the config switch.
  const bool cleanUplift = reason == "clean-upgrade" && better && fasterRow &&
                           cleanUpgradeReady() && s_.startupState == StartupState::Settled &&
                           !recentPressure(now, kPressureQuietMs) && config_.cleanUpgradeFpsRebase;
  if (reprobeUplift || cleanUplift) {
    log("P-TIER-FPS-UPLIFT oldFps=%u newFps=%d oldTier=%d newTier=%d reason=%s clean=%d rtt=%dms "
        "qAge=%u qDepth=%u loss5s=%.3f nack=%d recovery=%d preSkip=%u probeRtt=%dms "
        "probedBW=%.1fMbps conf=%.0f%% source=%s",
        static_cast<unsigned>(oldFps), tier.fps, oldIndex, index, reasonText.c_str(), cleanUplift,
        s_.networkRttMs, s_.inputs.queueAgeMs, s_.inputs.queueDepth, s_.inputs.lossRate5s,
        nackActive(), recentSelfHealEvidence(), s_.inputs.preSkip, s_.probeRttMs,
        s_.capacityBps / 1e6, s_.confidence * 100,
        cleanUplift ? "clean-startup-recovery" : "reprobe-runtime");
  } else {
    // A runtime move changes bitrate, parity and VBV; the frame rate stays.
    s_.fps = oldFps;
    s_.fpsCap = oldFpsCap;
  }
  // floorEnteredMs doubles as the on-floor flag, with 0 meaning not on the floor, so entry is
  // stamped once and the exit log can give the time spent there.
  if (index != net::kWanFloorIndex && s_.floorEnteredMs != 0) {
    log("WAN FLOOR EXIT: tier=%s ageMs=%lld (runtime)", tier.name,
        static_cast<long long>(now - s_.floorEnteredMs));
    s_.floorEnteredMs = 0;
  } else if (index == net::kWanFloorIndex && s_.isWanProfile && s_.floorEnteredMs == 0) {
    s_.floorEnteredMs = now;
    log("WAN FLOOR ENTRY: tier=%s t=%lld (runtime)", tier.name, static_cast<long long>(now));
  }
  s_.moveInProgress = true;
  applyDecision(reason.empty() ? std::string_view("P-TIER-MOVE") : reason);
  s_.moveInProgress = false;
  // While decisions are deferred, the pending one is handed to the caller through actions,
  // together with its reason. With a null actions pointer it stays in the state.
  if (s_.deferDecisions && s_.decisionPending && actions != nullptr) {
    actions->applyWanted = true;
    actions->decision = s_.pendingDecision;
    actions->applyReason = s_.pendingReason;
  }
  logMove("P-TIER-MOVE old=%s new=%s reason=%s structural=0 idr=0", oldName.c_str(), tier.name,
          reasonText.c_str());
  return true;
}

// Every condition must hold at once, so one queued item or one pre-skip refuses the upgrade. Loss
// must be under 0.1 %, and an RTT below 1 ms is rejected along with anything above 20 ms.
bool CongCtrl::cleanUpgradeReady() const {
  Scope scope(*this);
  const int64_t now = nowMs();
  const CongestionInputs& in = s_.inputs;
  return s_.networkRttMs >= 1 && s_.networkRttMs <= 20 && in.lossRate5s < 0.001 &&
         !in.senderLimited && !in.senderBlocked && !recentEvidence(now, kRecentEvidenceMs) &&
         !nackActiveAt(now) && in.queueAgeMs <= 5 && in.queueDepth == 0 && in.preSkip == 0 &&
         in.secondPressureCount == 0;
}

void CongCtrl::onReprobeUpgrade(int32_t suggested) {
  Scope scope(*this);
  // Cleared before any return, so the reprobe counts as finished whatever its result.
  s_.reprobeActive = false;
  if (!s_.isWanProfile) return;
  const int32_t current = s_.tierIndex;
  const char* currentName = row(current).name;
  const char* suggestedName =
      suggested >= 0 && suggested < net::kWanTierCount ? row(suggested).name : "?";
  // The planner gets every reading, worse and equal ones included, before the result is judged
  // here.
  const ReadingMove m = planner_->planStartupReading(current, suggested, s_.confidence);
  if (suggested >= 0 && suggested < current) {
    if (m.deferred) {
      log("WAN reprobe: upgrade DEFERRED %s → %s (consecutive=%d, need 2)", currentName,
          suggestedName, m.consecutive);
      return;
    }
    logClimbShape(m, suggested, 0);
    if (m.target < current) {
      logMove("WAN reprobe: upgrade %s → %s (probe suggested %s, jump=%d max=%d conf=%.0f%%)",
              currentName, row(m.target).name, suggestedName, current - m.target, m.allowedJump,
              s_.confidence * 100);
      // The difference is negative for a climb: from index 6 to target 4 the step is -2. The
      // planner's target may stop short of the suggested tier, and changeTier still applies its
      // cooldown.
      changeTier(m.target - current, nowMs(), "WAN_REPROBE_UPGRADE");
    } else {
      log("WAN reprobe: no upgrade (already at suggested tier)");
    }
    return;
  }
  if (suggested > current) {
    log("WAN reprobe: result worse (%s vs current %s) — no change", suggestedName, currentName);
  } else {
    log("WAN reprobe: same tier %s — confirmed", currentName);
  }
}

}  // namespace quendix::host
