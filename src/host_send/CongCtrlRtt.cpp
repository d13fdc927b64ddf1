// RTT estimator, adaptive WAN deadline pacing and WAN budget authorisation.

#include <algorithm>
#include <cmath>

#include "foundation/Logger.h"
#include "host_send/CongCtrlInternal.h"

namespace quendix::host {
namespace {

// Echoes older than this are stale replies, not path RTTs.
constexpr int64_t kMaxRawRttMs = 5000;
// A path shorter than the clock's millisecond (loopback, a LAN) echoes in 0 ms once its queue
// has drained: that is a reading of the empty path, taken as 1 ms. Dropping it would leave the
// last queued reading standing until an echo happens to straddle a millisecond.
constexpr int64_t kShortestRttMs = 1;
// The baseline is the smallest RTT of the last ten seconds: long enough to see an idle path,
// short enough to follow a route change.
constexpr int64_t kMinWindowMs = 10000;
// The first samples of a path are noisy; the baseline waits for the fourth.
constexpr int32_t kBaselineFromSample = 4;
constexpr int32_t kFastStartMinHistory = 5;
// One RTT line per 36 samples: every 3,600 datagrams stamped one in 100.
constexpr size_t kRttLogEvery = 36;
constexpr double kOwdTrendAlpha = 0.3;
// Capacity the fast start pretends to have measured: anything above the best tier's need.
constexpr double kFastStartCapacityBps = 100000000;

// Deadline pacing: a session first proves 2 s of activity and 2 s of clean passes.
constexpr int64_t kPacingGraceMs = 2000;
constexpr int64_t kPacingCleanMs = 2000;
constexpr int64_t kPacingDwellMs = 2000;
constexpr int64_t kSoftDwellMs = 500;
constexpr int64_t kPacingLogEveryMs = 5000;
constexpr int32_t kRatioStrict = 50;
constexpr int32_t kRatioSoftRelax = 65;
constexpr int32_t kRatioHardRelax = 85;

}  // namespace

void CongCtrl::onRttSample(int64_t sentMs, int64_t viewerMs) {
  Scope scope(*this);
  if (s_.pipelineResetUntilMs > 0 && nowMs() < s_.pipelineResetUntilMs) return;
  const int64_t t = clock_.wallMs();
  // The echoed stamp is the viewer's copy of ours; checking it first keeps the subtraction sane.
  if (sentMs <= 0 || sentMs > t) return;
  const int64_t raw = std::max(t - sentMs, kShortestRttMs);
  if (raw > kMaxRawRttMs) return;

  if (viewerMs > 0) {
    const int64_t owd = viewerMs - sentMs;
    if (!s_.owdBaseSet) {
      s_.owdBaseMs = owd;
      s_.owdBaseSet = true;
    }
    s_.owdDeltaMs = static_cast<double>(owd) - static_cast<double>(s_.owdBaseMs);
    s_.owdTrendMs = s_.owdTrendMs == 0
                        ? s_.owdDeltaMs
                        : kOwdTrendAlpha * s_.owdDeltaMs + (1 - kOwdTrendAlpha) * s_.owdTrendMs;
  }
  ++s_.rttSamples;
  s_.rttFloorMs =
      std::max(1.0, s_.rttFloorMs > 0 ? std::min(s_.rttFloorMs, static_cast<double>(raw)) : raw);
  const double alpha = config_.rttTrendAlpha;
  s_.rttTrendMs =
      s_.rttTrendMs == 0 ? static_cast<double>(raw) : (1 - alpha) * s_.rttTrendMs + alpha * raw;
  s_.rttHistory.push_back(static_cast<double>(raw));
  if (s_.rttHistory.size() > static_cast<size_t>(config_.rttHistoryCapacity())) {
    s_.rttHistory.pop_front();
  }
  const bool warmedUp = s_.rttSamples >= kBaselineFromSample;
  if (warmedUp) {
    const int64_t steadyNow = nowMs();
    s_.rttMinWindow.push_back({static_cast<double>(raw), steadyNow});
    while (!s_.rttMinWindow.empty() &&
           steadyNow - s_.rttMinWindow.front().steadyMs > kMinWindowMs) {
      s_.rttMinWindow.pop_front();
    }
    if (!s_.rttMinWindow.empty()) {
      double smallest = s_.rttMinWindow.front().rawMs;
      for (const auto& e : s_.rttMinWindow) smallest = std::min(smallest, e.rawMs);
      s_.rttMinBaseMs = std::max(1.0, smallest);
      s_.rttRatio = s_.rttTrendMs / s_.rttMinBaseMs;
    }
  }
  s_.networkRttMs = roundMs(s_.rttTrendMs);
  if (warmedUp && s_.rttHistory.size() % kRttLogEvery == 0) {
    log("RTT: raw=%lldms trend=%.1fms minBase=%.1fms ratio=%.2f history=%d minWin=%d "
        "networkRtt=%d owdDelta=%.1fms owdTrend=%.1fms",
        static_cast<long long>(raw), s_.rttTrendMs, s_.rttMinBaseMs, s_.rttRatio,
        static_cast<int>(s_.rttHistory.size()), static_cast<int>(s_.rttMinWindow.size()),
        s_.networkRttMs, s_.owdDeltaMs, s_.owdTrendMs);
  }
  if (warmedUp && s_.rttHistory.size() >= kFastStartMinHistory && s_.tierIndex < 0 &&
      probeState_.load() == 0 && s_.rttTrendMs > 0 && s_.rttTrendMs < config_.lowRttFastStartMs) {
    const int32_t index = pinInitialTier(s_.rttTrendMs, kFastStartCapacityBps, 0);
    applyStructuralProfile(index, kFastStartCapacityBps);
    log("LOW-RTT FAST-START → %s br=%.1fMbps rtt=%.1fms", s_.tierName.c_str(), s_.videoBps / 1e6,
        s_.rttTrendMs);
    applyDecision("LOW_RTT_FAST_START");
  }
}

void CongCtrl::setMedianRtt(int32_t ms) {
  Scope scope(*this);
  s_.probeRttMs = ms;
  s_.networkRttMs = ms;
  // A probe's pings go out before its burst: on the start-up probe they are the only reading of
  // the empty path when the burst fills a deep buffer before any datagram is echoed.
  if (ms > 0) {
    const double pings = std::max(1.0, static_cast<double>(ms));
    s_.rttFloorMs = s_.rttFloorMs > 0 ? std::min(s_.rttFloorMs, pings) : pings;
  }
}

// Deadline pacing applies to the best tiers of a fixed-quality path only: elsewhere it stands
// down (and says so when it was on). Returns whether it stood down.
bool CongCtrl::deadlinePacingStandsDown(int64_t now) {
  DeadlinePacingState& d = s_.deadline;
  const char* standDown = nullptr;
  int32_t standDownRatio = 0;
  int32_t standDownClass = 0;
  if (!config_.adaptiveWanDeadlinePacing) {
    standDown = "adaptive-disabled-env";
  } else if (s_.pathFamily != 1) {
    standDown = "non-fixed-quality";
  } else if (s_.tierIndex != 0 && s_.tierIndex != 1) {
    standDown = "low-tier-deferred";
    standDownRatio = kRatioHardRelax;
    standDownClass = 3;
  }
  if (standDown == nullptr) return false;
  const bool wasEnabled = d.enabled;
  d.enabled = false;
  d.ratioPercent = standDownRatio;
  d.deadlineClass = standDownClass;
  d.reason = standDown;
  s_.deadlineCleanSinceMs = s_.deadlineSoftSinceMs = s_.deadlineActiveSinceMs = 0;
  if (wasEnabled) logDeadlinePacing(now, true);
  return true;
}

CongCtrl::DeadlineChoice CongCtrl::chooseDeadline(int64_t now, bool wasEnabled, bool clean,
                                                  bool driftHold, bool hard, bool softDwell) const {
  DeadlineChoice c;
  if (now - s_.deadlineActiveSinceMs < kPacingGraceMs) {
    c.reason = "session-grace";
  } else if (wasEnabled && clean) {
    c = {true, kRatioStrict, 1, "p10-clean-keep"};
  } else if (driftHold) {
    c = {true, kRatioStrict, 1, "rtt-drift-hold"};
  } else if (clean && s_.deadlineCleanSinceMs > 0 &&
             now - s_.deadlineCleanSinceMs >= kPacingCleanMs) {
    c = {true, kRatioStrict, 1, "p10-clean"};
  } else if (hard) {
    c = wasEnabled ? DeadlineChoice{true, kRatioHardRelax, 2, "hard-pressure-relax"}
                   : DeadlineChoice{false, 0, 0, "hard-pressure-not-enabled"};
  } else if (softDwell) {
    c = wasEnabled ? DeadlineChoice{true, kRatioSoftRelax, 2, "soft-pressure-relax"}
                   : DeadlineChoice{false, 0, 0, "soft-pressure-not-enabled"};
  }
  return c;
}

void CongCtrl::updateDeadlinePacing() {
  Scope scope(*this);
  const int64_t now = nowMs();
  DeadlinePacingState& d = s_.deadline;
  const bool wasEnabled = d.enabled;
  if (deadlinePacingStandsDown(now)) return;

  if (s_.deadlineActiveSinceMs == 0) s_.deadlineActiveSinceMs = now;
  const int32_t rtt = s_.networkRttMs;
  const double ratio = s_.rttRatio;
  const double loss = s_.inputs.lossRate5s;
  const uint32_t q = s_.inputs.queueAgeMs;
  const uint32_t slow = s_.inputs.slowEma;
  const uint32_t skip = s_.inputs.preSkip;
  const bool nackOn = nackActiveAt(now);
  const bool critical = loss >= 0.001 || nackOn || nackCountUnderLock() > 0 ||
                        recentEvidence(now, kRecentEvidenceMs) || s_.inputs.senderLimited ||
                        q > 50 || skip >= 3 || s_.inputs.secondPressureCount > 0 ||
                        (rtt >= 50 && ratio > 1.35) || rtt >= 100;
  if (critical) {
    d.enabled = false;
    d.ratioPercent = kRatioHardRelax;
    d.deadlineClass = 3;
    d.reason = "critical-pressure";
    s_.deadlineCleanSinceMs = 0;
    if (wasEnabled) logDeadlinePacing(now, true);
    return;
  }

  const bool soft = (q >= 15 && q <= 29) || (slow >= 6000 && q >= 5);
  const bool hard = q >= 30 || (slow >= 9000 && q >= 10);
  if (soft && !hard) {
    if (s_.deadlineSoftSinceMs == 0) s_.deadlineSoftSinceMs = now;
  } else {
    s_.deadlineSoftSinceMs = 0;
  }
  const bool softDwell = s_.deadlineSoftSinceMs > 0 && now - s_.deadlineSoftSinceMs >= kSoftDwellMs;
  const bool clean = (rtt <= 35 || ratio <= 1.2) && !soft && !hard;
  const bool driftHold = wasEnabled && !clean && !soft && !hard && rtt >= 36 && rtt <= 49 &&
                         loss < 0.001 && skip == 0 && q <= 2;
  if (!clean || driftHold) {
    s_.deadlineCleanSinceMs = 0;
  } else if (s_.deadlineCleanSinceMs == 0) {
    s_.deadlineCleanSinceMs = now;
  }

  const DeadlineChoice choice = chooseDeadline(now, wasEnabled, clean, driftHold, hard, softDwell);
  bool enabled = choice.enabled;
  int32_t newRatio = choice.ratioPercent;
  int32_t newClass = choice.deadlineClass;
  const char* reason = choice.reason;
  // A ratio flapping with the queue would shake the encoder; hold it for the dwell time.
  if (wasEnabled && newRatio != d.ratioPercent && s_.deadlineLastChangeMs > 0 &&
      now - s_.deadlineLastChangeMs < kPacingDwellMs) {
    enabled = true;
    newRatio = d.ratioPercent;
    newClass = d.deadlineClass;
    reason = "ratio-dwell-hold";
  }
  const bool changed =
      enabled != d.enabled || newRatio != d.ratioPercent || newClass != d.deadlineClass;
  d.enabled = enabled;
  d.ratioPercent = newRatio;
  d.deadlineClass = newClass;
  d.reason = reason;
  if (changed) {
    s_.deadlineLastChangeMs = now;
    logDeadlinePacing(now, true);
  } else if (enabled) {
    logDeadlinePacing(now, false);
  }
}

void CongCtrl::logDeadlinePacing(int64_t now, bool forced) {
  if (!forced && now - s_.deadlineLastLogMs < kPacingLogEveryMs) return;
  s_.deadlineLastLogMs = now;
  const DeadlinePacingState& d = s_.deadline;
  log("WAN-DEADLINE-PACING profile=%s enabled=%d ratio=%u class=%d rtt=%d rttR=%.2f loss=%.4f "
      "qAge=%u slowEma=%u preSkip=%u shadow=%d reason=%s",
      s_.tierName.c_str(), d.enabled, static_cast<unsigned>(d.ratioPercent), d.deadlineClass,
      s_.networkRttMs, s_.rttRatio, s_.inputs.lossRate5s, s_.inputs.queueAgeMs, s_.inputs.slowEma,
      s_.inputs.preSkip, config_.wanDeadlinePacingShadow, d.reason.c_str());
}

void CongCtrl::authorizeWanBudget(std::string_view reason) {
  Scope scope(*this);
  if (s_.tierIndex < 0) return;
  const CongCtrlSnapshot snap = snapshot();
  const net::WanTier& tier = row(s_.tierIndex);
  log("WAN-BUDGET-AUTH reason=%.*s tier=%s encCeil=%.1fMbps govBr=%.1fMbps paceBudget=%.1fMbps "
      "containBudget=%.1fMbps fec=%d%% fps=%d policy=%s clamp=%s",
      static_cast<int>(reason.size()), reason.data(), s_.tierName.c_str(), snap.targetBps / 1e6,
      snap.bitrateBps / 1e6, snap.paceBudgetBps / 1e6, snap.linkBps / 1e6, snap.fecPercent,
      snap.fps, net::pacingPolicyName(tier.pacingPolicy), snap.clamp);
  applyDecision(reason);
}

DeadlinePacingState CongCtrl::deadlinePacing() const {
  Scope scope(*this);
  return s_.deadline;
}

RttEstimate CongCtrl::rttEstimate() const {
  Scope scope(*this);
  RttEstimate e;
  e.trendMs = s_.rttTrendMs;
  e.minBaseMs = s_.rttMinBaseMs;
  e.ratio = s_.rttRatio;
  e.samples = s_.rttSamples;
  e.historySize = static_cast<int32_t>(s_.rttHistory.size());
  e.windowSize = static_cast<int32_t>(s_.rttMinWindow.size());
  e.networkRttMs = s_.networkRttMs;
  e.owdTrendMs = s_.owdTrendMs;
  e.floorMs = s_.rttFloorMs;
  return e;
}

uint32_t cadenceFpsStep(uint32_t fps, int32_t kind, int64_t ageMs) {
  static constexpr uint32_t kSteps[] = {30, 20, 15, 10, 5};
  constexpr size_t kLast = std::size(kSteps) - 1;
  size_t i = kLast;
  for (size_t k = 0; k < std::size(kSteps); ++k) {
    if (kSteps[k] <= fps) {
      i = k;
      break;
    }
  }
  size_t step = 0;
  if (kind == 1) {
    step = 1;
  } else if (kind == 2) {
    step = ageMs < 10000 ? 2 : ageMs < 20000 ? 3 : 4;
  }
  return kSteps[std::min(i + step, kLast)];
}

bool viewerLocalPressureFeedbackEnabled(const net::CongCtrlConfig& config) {
  return config.viewerPresentationV2 && config.viewerLocalPressureFeedback;
}

}  // namespace quendix::host
