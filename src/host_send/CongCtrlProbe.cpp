// Probe results: the initial tier selection with the startup IDR, and reprobe answers.

#include <algorithm>
#include <cmath>

#include "foundation/Logger.h"
#include "host_send/CongCtrlInternal.h"

namespace quendix::host {
namespace {

// Below 80 % of the probe's packets the measured rate is not trusted for the first pin.
constexpr double kInitialConfidence = 0.8;
// A reprobe is usable with half its packets: it only moves an already working session.
constexpr double kReprobeConfidence = 0.5;
constexpr double kDistressLoss = 0.005;
constexpr double kFullTrainShare = 0.8;
constexpr int64_t kDistressPressureMs = 8000;
constexpr int64_t kDistressEvidenceMs = 5000;
// After a probe the sender refills; tier decisions on its feedback wait this long.
constexpr int64_t kPostProbeQuietMs = 2000;
// The startup keyframe follows the tier switch after one frame interval or so.
constexpr int32_t kStartupIdrDelayMs = 100;
// The startup IDR may take 5 s to reach the viewer without self-heal reacting to the gap.
constexpr int64_t kStartupSuppressMs = 5000;
// Design cap: nearly every packet arrived, yet the rate is near what the probe could carry.
constexpr double kDesignCapReceivedShare = 0.95;
constexpr double kDesignCapRateShare = 0.85;
// The best tier's bootstrap VBV and rate: a session started on them needs no new keyframe.
constexpr int32_t kBestTierVbvKbits = 2400;
constexpr int32_t kBestTierFps = 60;
// A climb's tier must fit this share of the reprobe's reading, in wire terms.

// Probe numbers come from the viewer: negative, NaN or absurd values count as no measurement.
double checkedRate(double v) { return std::isfinite(v) && v > 0 && v <= kMaxPlausibleBps ? v : 0; }

}  // namespace

bool probeDesignCapped(double sustainedBps, double designedBps, int32_t received,
                       int32_t expected) {
  if (!(designedBps > 0) || !(sustainedBps > 0)) return false;
  if (expected < 1 || received < std::floor(kDesignCapReceivedShare * expected)) return false;
  const double bound =
      net::CongCtrlConfig::instance().wanTierTable[net::kWanDesignCapRowIndex].minCapacityBps;
  return sustainedBps >= kDesignCapRateShare * designedBps && sustainedBps < bound;
}

void CongCtrl::recordProbeMeasurement(double sustainedBps, int32_t received, int32_t expected,
                                      double designedBps) {
  probeState_.store(3);
  s_.confidence = (received > 0 && expected > 0)
                      ? std::min(1.0, static_cast<double>(received) / expected)
                      : 0.0;
  s_.designedSustainedBps = designedBps;
  s_.probeResultMs = nowMs();
  s_.designCapped = probeDesignCapped(sustainedBps, designedBps, received, expected);
  if (s_.rttSamples > 3 && s_.rttMinBaseMs > 0) {
    s_.probeRttMs = roundMs(s_.rttTrendMs);
  } else if (s_.probeRttMs < 1) {
    s_.probeRttMs = s_.rttTrendMs > 0 ? roundMs(s_.rttTrendMs) : s_.networkRttMs;
  }
}

ProbeResultActions CongCtrl::onProbeResult(double burstBps, double sustainedBps, int32_t received,
                                           int32_t expected, double designedBps) {
  Scope scope(*this);
  const double burst = checkedRate(burstBps);
  const double sustained = checkedRate(sustainedBps);
  const double designed = checkedRate(designedBps);
  if (burst != burstBps || sustained != sustainedBps || designed != designedBps) {
    log("PROBE-RESULT sid=%s invalid measurement burst=%g sustained=%g designed=%g — read as 0",
        s_.sessionId.c_str(), burstBps, sustainedBps, designedBps);
  }
  ProbeResultActions actions;
  const int64_t now = nowMs();
  const bool settled = s_.isWanProfile && s_.startupState == StartupState::Settled;
  s_.deferDecisions = true;
  s_.decisionPending = false;
  s_.pendingReason.clear();

  if (!settled) {
    if (s_.shadowEstimateBps <= 0 && s_.shadowSourceBps > 0) {
      s_.shadowEstimateBps = s_.shadowSourceBps;
    }
    onInitialProbeResult(burst, sustained, received, expected, designed);
    if (s_.decisionPending) {
      actions.applyWanted = true;
      actions.decision = s_.pendingDecision;
      actions.applyReason = s_.pendingReason;
    }
    if (s_.startupIdrArmed) {
      s_.startupIdrArmed = false;
      actions.startupIdrArmed = true;
      actions.startupIdrDelayMs = kStartupIdrDelayMs;
    }
    s_.postProbeQuietUntilMs = now + kPostProbeQuietMs;
    log("PR-5E: post-probe quiet window set (%lldms)", static_cast<long long>(kPostProbeQuietMs));
    s_.deferDecisions = false;
    flushPendingEvents();
    return actions;
  }

  recordProbeMeasurement(sustained, received, expected, designed);
  s_.burstBps = burst;
  if (sustained > 0) s_.capacityBps = sustained;
  log("[PROBE-SUMMARY scope=session sid=%s] rtt=%dms burstBps=%.1fMbps sustainedBps=%.1fMbps "
      "confidence=%.0f%% received=%d expected=%d reprobe=%d profile=%s postProbeQuietMs=2000 "
      "path=track-rt3 designCap=%d designedSustained=%.1fMbps cappedRatio=%.2f",
      s_.sessionId.c_str(), s_.probeRttMs, burst / 1e6, sustained / 1e6, s_.confidence * 100,
      received, expected, s_.reprobePending, s_.tierName.c_str(), s_.designCapped, designed / 1e6,
      designed > 0 ? sustained / designed : 0.0);
  if (s_.reprobePending || s_.reprobeActive) {
    s_.reprobeActive = false;
    log("REPROBE-ACTIVE-CLEAR reason=response path=fixed-quality profile=%s", s_.tierName.c_str());
  }
  s_.reprobePending = false;

  const bool usable = expected == 0 || (received > 0 && s_.confidence >= kReprobeConfidence);
  if (sustained > 0 && usable) {
    reprobeReadingMove(now, sustained, burst, actions);
  } else {
    planner_->dropPendingClimb();
    log("REPROBE-SKIP-RUNTIME-TIER reason=%s sustained=%.1fMbps received=%d expected=%d "
        "confidence=%.0f%% profile=%s",
        sustained <= 0 ? "no-bandwidth" : "low-confidence", sustained / 1e6, received, expected,
        s_.confidence * 100, s_.tierName.c_str());
  }
  s_.postProbeQuietUntilMs = now + kPostProbeQuietMs;
  s_.deferDecisions = false;
  return actions;
}

void CongCtrl::reprobeReadingMove(int64_t now, double sustained, double burst,
                                  ProbeResultActions& actions) {
  // The reading counts no more than the host sent and the delay the train met allow. A viewer
  // that reports more is held to the host's own evidence, the RTT included; an honest reading
  // is read by its rate alone (the train's own queue is no verdict on the room it found).
  const double riseMs = s_.rttMinBaseMs > 0 ? std::max(0.0, s_.rttTrendMs - s_.rttMinBaseMs) : 0;
  sustained = planner_->holdReading(now, sustained, riseMs);
  s_.capacityBps = sustained;
  int32_t candidate = planner_->readingOverstated()
                          ? rttClampTier(readingTier(sustained, burst), s_.rttTrendMs)
                          : readingTier(sustained, burst);
  // A train that lost a fifth of itself overflowed the path's buffer: its reading is of a full
  // path whose other traffic it crowded out (and whose rate its own lost tail overstates). It
  // earns no climb; it may still show the tier does not fit.
  if (s_.confidence < kFullTrainShare) candidate = std::max(candidate, s_.tierIndex);
  // Distress is the path's own word: NACKs and losses, or viewer recovery without a pressure
  // event of the host's to explain it. A sender that cannot keep up is none.
  const CongestionInputs& in = s_.inputs;
  const bool noDistress =
      nackCountUnderLock() == 0 && in.lossRate < kDistressLoss && in.lossRate5s < kDistressLoss &&
      !nackActiveAt(now) &&
      (recentPressure(now, kDistressPressureMs) || !recentEvidence(now, kDistressEvidenceMs));
  const ReadingMove m = planner_->planReading(s_.tierIndex, candidate, sustained, !noDistress);
  if (candidate == s_.tierIndex || candidate < 0 || candidate >= net::kWanTierCount) return;
  logClimbShape(m, candidate, sustained);
  if (candidate > s_.tierIndex && m.target == s_.tierIndex) {
    logMove(
        "REPROBE-TIER-PRESERVE old=%s candidate=%s reason=no-distress sustained=%.1fMbps "
        "rtt=%dms confidence=%.0f%% structural=0 idr=0",
        s_.tierName.c_str(), row(candidate).name, sustained / 1e6, s_.probeRttMs,
        s_.confidence * 100);
  } else if (m.deferred) {
    log("WAN reprobe: upgrade DEFERRED %s → %s (consecutive=%d, need 2)", s_.tierName.c_str(),
        row(m.target).name, m.consecutive);
  } else if (m.target != s_.tierIndex) {
    logMove(
        "REPROBE-RUNTIME-TIER old=%s new=%s sustained=%.1fMbps rtt=%dms confidence=%.0f%% "
        "structural=0 idr=0",
        s_.tierName.c_str(), row(m.target).name, sustained / 1e6, s_.probeRttMs,
        s_.confidence * 100);
    (void)moveTier(m.target, "reprobe-runtime", &actions);
  }
}

void CongCtrl::logClimbShape(const ReadingMove& m, int32_t candidate, double readingBps) {
  const int32_t current = s_.tierIndex;
  if (m.fitted >= 0) {
    log("WAN reprobe: climb fitted %s → %s (probe suggested %s, reading=%.1fMbps)",
        s_.tierName.c_str(), row(m.fitted).name, row(candidate).name, readingBps / 1e6);
  }
  if (m.guardLimited) {
    log("WAN reprobe: climb limited %s → %s (probe suggested %s, congested-at=%s stepwise=%d)",
        row(current).name, row(std::min(m.target, current)).name, row(m.suggested).name,
        m.guardBest >= 0 ? row(m.guardBest).name : "none", m.stepwise);
  }
}

// A first probe that lost too many packets: the fallback tier, a startup keyframe and quick
// reprobes.
void CongCtrl::pinLowConfidence(int64_t t, double burst, double sustained, int32_t received,
                                int32_t expected) {
  log("Initial probe: LOW CONFIDENCE %.0f%% (%d/%d pkts) → %s fallback + fast reprobe",
      s_.confidence * 100, received, expected, row(net::kWanLowConfidenceIndex).name);
  logStartupWanDecision(-1, net::kWanLowConfidenceIndex, s_.probeRttMs, sustained, burst,
                        "low-confidence");
  applyStructuralProfile(net::kWanLowConfidenceIndex, s_.capacityBps);
  if (s_.isWanProfile) {
    authorizeWanBudget("LOW_CONFIDENCE_PROBE");
  } else {
    applyDecision("LOW_CONFIDENCE_PROBE");
  }
  if (s_.startupState > StartupState::ProfileSelected) {
    log("STARTUP-IDR skip: already armed/settled state=%d", static_cast<int>(s_.startupState));
    return;
  }
  s_.startupIdrArmed = true;
  extendSuppression(t + kStartupSuppressMs, "startup-initial-idr");
  enterProfileSelected(t);
  enterWaitingInitialIdr(t, "low-confidence-probe");
  log("STARTUP-IDR arm kind=startup-initial delay=%d source=low-confidence-probe",
      kStartupIdrDelayMs);
}

// Whether the encoder already runs what the first pin chose (the bootstrap's settings, or the
// best tier fresh): then no startup keyframe is needed. Logs the comparison.
bool CongCtrl::startupEquivalent(const net::WanTier* tier) {
  bool equivalent = false;
  const BootstrapSettings& b = s_.bootstrap;
  if (b.valid && b.tierIndex >= 0 && tier != nullptr) {
    const bool sameTier = b.tierIndex == s_.tierIndex;
    const bool sameFps = b.fps == tier->fps;
    const bool sameVbv = b.vbvKbits == tier->vbvKbits;
    equivalent = sameTier && sameFps && sameVbv && tier->crfMode;
    log("STARTUP-EQUIVALENCE sameTier=%d(%d==%d) sameFps=%d(%d==%d) sameVbv=%d(%d==%d) sameRc=%d "
        "profileFec=%d(inherited=%d) → %s",
        sameTier, b.tierIndex, s_.tierIndex, sameFps, b.fps, tier->fps, sameVbv, b.vbvKbits,
        tier->vbvKbits, tier->crfMode, tier->fecPercent, b.fecPercent,
        equivalent ? "SKIP-IDR" : "NEED-IDR");
  }
  if (!equivalent && s_.pathFamily == 1 && tier != nullptr && s_.tierIndex == 0 && tier->crfMode &&
      tier->crf == config_.visualCrf && tier->vbvKbits == kBestTierVbvKbits &&
      tier->fps == kBestTierFps) {
    log("STARTUP-EQUIVALENCE fresh-fixed-quality-p10 → SKIP-IDR tier=%s crf=%d vbv=%d fps=%d "
        "profileFec=%d currentFec=%d",
        tier->name, tier->crf, tier->vbvKbits, tier->fps, tier->fecPercent, s_.fecPercent);
    equivalent = true;
  }
  return equivalent;
}

void CongCtrl::onInitialProbeResult(double burst, double sustained, int32_t received,
                                    int32_t expected, double designed) {
  Scope scope(*this);
  const int64_t t = nowMs();
  recordProbeMeasurement(sustained, received, expected, designed);
  s_.burstBps = burst;
  log("[PROBE-SUMMARY scope=session sid=%s] rtt=%dms burstBps=%.1fMbps sustainedBps=%.1fMbps "
      "confidence=%.0f%% received=%d expected=%d reprobe=%d prevBW=%.1fMbps profile=%s "
      "postProbeQuietMs=2000 designCap=%d designedSustained=%.1fMbps cappedRatio=%.2f",
      s_.sessionId.c_str(), s_.probeRttMs, burst / 1e6, sustained / 1e6, s_.confidence * 100,
      received, expected, s_.reprobePending, s_.capacityBps / 1e6, s_.tierName.c_str(),
      s_.designCapped, designed / 1e6, designed > 0 ? sustained / designed : 0.0);

  if (s_.reprobePending) {
    s_.reprobePending = false;
    const double oldBw = s_.capacityBps;
    s_.capacityBps = sustained;
    const int32_t candidate = readingTier(sustained, burst);
    log("DIAG reprobe: oldBW=%.1fMbps newBW=%.1fMbps selIdx=%d curIdx=%d profile=%s isWan=%d",
        oldBw / 1e6, sustained / 1e6, candidate, s_.tierIndex, s_.tierName.c_str(),
        s_.isWanProfile);
    onReprobeUpgrade(candidate);
    return;
  }
  s_.capacityBps = sustained;

  if (s_.confidence > 0 && s_.confidence < kInitialConfidence) {
    pinLowConfidence(t, burst, sustained, received, expected);
    return;
  }

  const int32_t candidate = pinInitialTier(s_.probeRttMs, s_.capacityBps, burst);
  const bool oldCrf = s_.tierIndex >= 0 && row(s_.tierIndex).crfMode;
  applyStructuralProfile(candidate, s_.capacityBps);
  const net::WanTier* tier = s_.tierIndex >= 0 ? &row(s_.tierIndex) : nullptr;
  const bool newCrf = tier != nullptr && tier->crfMode;
  if (newCrf != oldCrf) {
    queue({Callout::Kind::kRateControlMode,
           {},
           newCrf ? "crf" : "abr",
           tier != nullptr ? tier->crf : 0});
  }
  clearStartupFeedback();
  logMove("Profile: %s br=%.1fMbps [%.1f-%.1f] fps=%d probedBW=%.1fMbps rtt=%dms",
          s_.tierName.c_str(), s_.videoBps / 1e6, s_.minBps / 1e6, s_.maxBps / 1e6, s_.fps,
          s_.capacityBps / 1e6, s_.probeRttMs);
  if (s_.isWanProfile) {
    authorizeWanBudget("PROFILE_SELECT");
  } else {
    applyDecision("PROFILE_SELECT");
  }

  if (s_.startupState > StartupState::ProfileSelected) {
    log("STARTUP-IDR skip: already armed/settled state=%d", static_cast<int>(s_.startupState));
    return;
  }
  enterProfileSelected(t);
  const bool equivalent = startupEquivalent(tier);
  if (equivalent) {
    s_.startupState = StartupState::Settled;
    extendSuppression(t + kStartupSuppressMs, "startup-equivalent-settle");
    queueStartupEvent(StartupState::Settled, "equivalent-bootstrap");
    log("STARTUP-IDR skip: equivalent-bootstrap tier=%s", s_.tierName.c_str());
    return;
  }
  s_.startupIdrArmed = true;
  extendSuppression(t + kStartupSuppressMs, "startup-initial-idr");
  enterWaitingInitialIdr(t, "initial-probe");
  log("STARTUP-IDR arm kind=startup-initial delay=%d source=initial-probe", kStartupIdrDelayMs);
}

void CongCtrl::enterProfileSelected(int64_t t) {
  if (s_.startupState >= StartupState::ProfileSelected) return;
  s_.startupState = StartupState::ProfileSelected;
  s_.startupDeadlineMs = t + kStartupStageDeadlineMs;
  log("STARTUP-STATE from=ProbeRunning to=ProfileSelected");
  queueStartupEvent(StartupState::ProfileSelected, "profile-selected");
}

void CongCtrl::enterWaitingInitialIdr(int64_t t, const char* source) {
  if (s_.startupState >= StartupState::WaitingInitialIdr) return;
  s_.startupState = StartupState::WaitingInitialIdr;
  s_.startupDeadlineMs = t + kStartupStageDeadlineMs;
  log("STARTUP-IDR state=WaitingInitialIdr reason=%s", source);
  queueStartupEvent(StartupState::WaitingInitialIdr, source);
}

void CongCtrl::clearStartupFeedback() {
  s_.feedbackHistory.clear();
  s_.inputs.lossRate = s_.inputs.lossRate5s = 0;
  s_.inputs.healthState = 0;
  s_.inputs.zeroFrameCount = 0;
  log("Initial probe: cleared startup feedback (state=HEALTHY)");
}

ProbeResultActions CongCtrl::onProbeTimeout() {
  Scope scope(*this);
  ProbeResultActions actions;
  if (probeState_.load() == 3) return actions;
  if (!s_.reprobePending) {
    actions = onProbeResult(0, 0, 0, 0, 0);
  } else {
    probeState_.store(3);
    s_.reprobePending = false;
    // No answer confirms nothing: an upgrade waiting for a second suggestion waits afresh
    // (else a path that holds the probe up is probed every few seconds for ever).
    planner_->dropPendingClimb();
    log("[PROBE-SUMMARY scope=session sid=%s] TIMEOUT reprobe=1 profile=%s — keeping current",
        s_.sessionId.c_str(), s_.tierName.c_str());
    s_.postProbeQuietUntilMs = nowMs() + kPostProbeQuietMs;
  }
  onProbeExit(0);
  return actions;
}

void CongCtrl::markProbeRunning() {
  Scope scope(*this);
  if (s_.startupState > StartupState::RouteReady) return;
  s_.startupState = StartupState::ProbeRunning;
  s_.startupDeadlineMs = nowMs() + kStartupStageDeadlineMs;
  log("STARTUP-STATE from=RouteReady to=ProbeRunning");
  queue({Callout::Kind::kStartupEvent,
         {},
         "probe-start",
         static_cast<int32_t>(StartupState::ProbeRunning)});
}

void CongCtrl::applyProbeActions(const ProbeResultActions& actions) {
  if (!actions.applyWanted) return;
  Scope scope(*this);
  queue({Callout::Kind::kApply, actions.decision, actions.applyReason, 0});
}

}  // namespace quendix::host
