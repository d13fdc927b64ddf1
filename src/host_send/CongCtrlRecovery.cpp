// Recovery-IDR gate, self-heal bookkeeping, pipeline reset, probe window and shadow accuracy.

#include <algorithm>
#include <cmath>

#include "foundation/Logger.h"
#include "host_send/CongCtrlInternal.h"

namespace quendix::host {
namespace {

// A keyframe quiets self-heal for 5 s; soft resyncs and zero-frame stalls recover faster.
constexpr int64_t kSuppressDefaultMs = 5000;
constexpr int64_t kSuppressShortMs = 3000;
// A self-heal episode lasts 4 s past its last recovery keyframe.
constexpr int64_t kEpisodeTtlMs = 4000;
// Recovery keyframes closer than 2 s apart are a storm; the guard asks for quiet.
constexpr int64_t kStormGuardQuietMs = 2000;
// Shadow accuracy EWMA and the error below which an estimate earns cadence backoff.
constexpr double kShadowAlpha = 0.3;
constexpr double kShadowAccurateError = 0.3;
// Three accurate probes in a row from zero reach this ceiling; further ones leave the backoff
// there.
constexpr int32_t kShadowBackoffMax = 3;

}  // namespace

// Suppression only moves later. A request ending at or before the current end changes neither the
// time nor the reason, so the stored reason belongs to the window that reaches furthest.
void CongCtrl::extendSuppression(int64_t until, const char* reason) {
  if (until <= s_.suppressUntilMs) return;
  const int64_t duration = until - nowMs();
  s_.suppressUntilMs = until;
  s_.suppressReason = reason;
  log("SELF-HEAL-SUPPRESS reason=%s duration=%lldms", reason, static_cast<long long>(duration));
}

void CongCtrl::gateRecoveryIdr(std::string_view reasonView) {
  Scope scope(*this);
  const int64_t t = nowMs();
  // This is set before the empty-reason return, so a call with no reason still starts the
  // tier-change cooldown and does nothing else.
  s_.cooldownUntilMs = t + kTierChangeCooldownMs;
  if (reasonView.empty()) return;
  const std::string reason(reasonView);
  // Self-heal's own keyframe must not count as outside recovery: it skips suppression, the episode
  // and the evidence reset, and leaves the shadow backoff alone.
  const bool selfHeal = reason == "self-heal";
  if (!selfHeal) {
    const bool shortSuppress = reason == "viewer-soft-resync" || reason == "zero-frames";
    extendSuppression(t + (shortSuppress ? kSuppressShortMs : kSuppressDefaultMs), reason.c_str());
    const net::IdrReasonCategory category = net::idrReasonCategory(reason);
    if (category == net::IdrReasonCategory::Recovery ||
        category == net::IdrReasonCategory::DecoderError ||
        category == net::IdrReasonCategory::ManualResync) {
      s_.recoveryEvidenceMs = t;
      // An end equal to t still counts as running. Evidence at 10000 and 13000 ms makes one
      // episode, opened at 10000 and ending at 17000, because extending leaves the opening time
      // alone.
      if (s_.episodeUntilMs < t) {
        s_.episodeOpenedMs = t;
        log("SELF-HEAL-EPISODE open reason=%s ttl=%lldms", reason.c_str(),
            static_cast<long long>(kEpisodeTtlMs));
      } else {
        log("SELF-HEAL-EPISODE extend reason=%s ttl=%lldms", reason.c_str(),
            static_cast<long long>(kEpisodeTtlMs));
      }
      s_.episodeUntilMs = t + kEpisodeTtlMs;
      extendSuppression(t + kSuppressShortMs, "viewer-soft-resync");
      if (config_.recoveryStormGuard && t + kStormGuardQuietMs > s_.stormGuardUntilMs) {
        s_.stormGuardUntilMs = t + kStormGuardQuietMs;
        log("RECOVERY-STORM-GUARD arm reason=%s (internal) quietMs=2000", reason.c_str());
      }
      log("SELF-HEAL-EVIDENCE add reason=%s (viewer-recovery)", reason.c_str());
    }
  }
  // The text may sit anywhere in the reason, so a longer reason containing it also settles
  // start-up.
  if (reason.find("startup-initial") != std::string::npos) {
    s_.startupState = StartupState::Settled;
    // Deadline minus stage length is taken as the stage's start, and elapsed time runs from there;
    // a zero deadline logs 0.
    const int64_t elapsed =
        s_.startupDeadlineMs != 0 ? t - s_.startupDeadlineMs + kStartupStageDeadlineMs : 0;
    log("STARTUP-IDR-FIRED state=Settled reason=%s elapsed=%lldms", reason.c_str(),
        static_cast<long long>(elapsed));
    queue({Callout::Kind::kStartupEvent, {}, reason, static_cast<int32_t>(StartupState::Settled)});
  }
  if (!selfHeal) {
    resetSelfHealEvidence(reason, t);
    resetShadowCadence(reason);
  }
}

void CongCtrl::resetSelfHealEvidence(std::string_view reason, int64_t now) {
  // Zero means no evidence is running, so there is no age to log. The reason below is stored
  // either way.
  if (s_.selfHealEvidenceSinceMs > 0) {
    log("SELF-HEAL-EVIDENCE reset reason=%.*s state=%s age=%llds", static_cast<int>(reason.size()),
        reason.data(), healthName(s_.inputs.healthState),
        static_cast<long long>((now - s_.selfHealEvidenceSinceMs) / 1000));
  }
  s_.selfHealEvidenceSinceMs = 0;
  s_.selfHealEvidenceReason = std::string(reason);
}

// Starts a grace period in which onRttSample drops its samples, and clears feedback, loss,
// evidence and NACK state gathered before the reset. The log comes first because it prints the
// values about to be wiped.
void CongCtrl::notifyPipelineReset() {
  Scope scope(*this);
  const int64_t now = nowMs();
  s_.pipelineResetUntilMs = now + kPipelineGraceMs;
  log("notifyPipelineReset() — grace until +5s, clearing: feedbackHistory=%d lossRate=%.3f "
      "lossRate5s=%.3f zeroCount=%d",
      static_cast<int>(s_.feedbackHistory.size()), s_.inputs.lossRate, s_.inputs.lossRate5s,
      s_.inputs.zeroFrameCount);
  s_.feedbackHistory.clear();
  s_.inputs.lossRate = s_.inputs.lossRate5s = 0;
  s_.inputs.zeroFrameCount = 0;
  resetSelfHealEvidence("pipeline-reset", now);
  s_.moveInProgress = false;
  // The NACK state has its own mutex, taken here on top of the scope. The rank is declared before
  // the lock and so outlives it.
  LockRankScope rank(LockRank::kNack);
  std::lock_guard lock(nackMutex_);
  nack_ = NackState{};
}

// Without an active reprobe this only logs; the pending flag and probe state stay as they were.
void CongCtrl::cancelReprobe(std::string_view reason) {
  Scope scope(*this);
  const bool wasActive = s_.reprobeActive;
  if (wasActive) {
    s_.reprobeActive = false;
    s_.reprobePending = false;
    // onRttSample requires state 0 for its low-RTT fast start, so this value rules that out until
    // the state returns to 0.
    probeState_.store(3);
  }
  const std::string text = reason.empty() ? std::string("?") : std::string(reason);
  log("REPROBE-CANCEL reason=%s activeWas=%d", text.c_str(), wasActive);
}

void CongCtrl::beginReprobe() {
  Scope scope(*this);
  s_.reprobePending = true;
  s_.reprobeActive = true;
  // A reprobe is unanswered again until its result, time-out or cancel.
  probeState_.store(0);
}

// Switching off keeps the start time, so endProbeWindow can still measure the window afterwards.
void CongCtrl::setProbeActive(bool active) {
  Scope scope(*this);
  s_.probeActive = active;
  if (active) s_.probeWindowStartMs = nowMs();
}

// Clearing the start makes a second call without a new probe report length 0. The time passed in
// must come from the same clock as nowMs().
void CongCtrl::endProbeWindow(int64_t nowMsValue) {
  Scope scope(*this);
  s_.probeWindowLengthMs = s_.probeWindowStartMs != 0 ? nowMsValue - s_.probeWindowStartMs : 0;
  s_.probeWindowStartMs = 0;
}

void CongCtrl::onProbeExit(double actualBps) {
  Scope scope(*this);
  // NaN or infinity becomes 0, which is scored as a failed probe.
  updateShadowAccuracy(std::isfinite(actualBps) ? actualBps : 0);
}

void CongCtrl::setShadowSource(double estimateBps) {
  Scope scope(*this);
  if (!std::isfinite(estimateBps) || estimateBps < 0) {
    log("SHADOW-ACCURACY source ignored: invalid estimate=%g", estimateBps);
    return;
  }
  s_.shadowSourceBps = estimateBps;
}

// Scores a finished probe against the standing estimate; without a positive estimate nothing
// changes, not even the count.
void CongCtrl::updateShadowAccuracy(double actual) {
  if (s_.shadowEstimateBps <= 0) return;
  const bool first = s_.shadowCount == 0;
  if (actual <= 0) {
    s_.shadowError = 1;
    s_.shadowOptimistic = true;
    s_.shadowActualBps = 0;
    // Each failed probe halves the floor, so 8 Mbps falls to 4 and then 2, until a measured rate
    // replaces it.
    s_.shadowFloorBps /= 2;
    // A failure's error is 1, so its weighted share is just alpha: an average of 0.2 becomes 0.14
    // + 0.3 = 0.44.
    s_.shadowErrorAvg = first ? 1 : (1 - kShadowAlpha) * s_.shadowErrorAvg + kShadowAlpha;
    ++s_.shadowCount;
    if (s_.shadowBackoff > 0) {
      log("CADENCE: backoff decreased %d→%d (probe failed)", s_.shadowBackoff,
          s_.shadowBackoff - 1);
      --s_.shadowBackoff;
    }
    log("[SHADOW-ACCURACY] est=%.1fMbps actual=TIMEOUT err=100%% ema=%.0f%% count=%d backoff=%d "
        "floor=%.1fMbps",
        s_.shadowEstimateBps / 1e6, s_.shadowErrorAvg * 100, s_.shadowCount, s_.shadowBackoff,
        s_.shadowFloorBps / 1e6);
    return;
  }
  s_.shadowActualBps = actual;
  // The error is relative to the measured rate: an estimate of 12 Mbps against 10 measured gives
  // 0.2, which earns a backoff step, while 14 gives 0.4 and does not.
  s_.shadowError = std::fabs(s_.shadowEstimateBps - actual) / actual;
  s_.shadowOptimistic = actual < s_.shadowEstimateBps;
  s_.shadowFloorBps = actual;
  s_.shadowLastMs = nowMs();
  // The first score seeds the average directly; blending it with the initial value would distort
  // the early readings.
  s_.shadowErrorAvg = first
                          ? s_.shadowError
                          : (1 - kShadowAlpha) * s_.shadowErrorAvg + kShadowAlpha * s_.shadowError;
  ++s_.shadowCount;
  // A poor estimate leaves the backoff unchanged here; only a failed probe or resetShadowCadence
  // lowers it.
  if (s_.shadowError < kShadowAccurateError && s_.shadowBackoff < kShadowBackoffMax) {
    ++s_.shadowBackoff;
  }
  log("[SHADOW-ACCURACY] est=%.1fMbps actual=%.1fMbps err=%.0f%% ema=%.0f%% optimistic=%d "
      "count=%d backoff=%d floor=%.1fMbps",
      s_.shadowEstimateBps / 1e6, actual / 1e6, s_.shadowError * 100, s_.shadowErrorAvg * 100,
      s_.shadowOptimistic, s_.shadowCount, s_.shadowBackoff, s_.shadowFloorBps / 1e6);
}

void CongCtrl::resetShadowCadence(std::string_view reason) {
  if (s_.shadowBackoff > 0) {
    log("SHADOW-CADENCE: backoff reset %d→0 reason=%.*s", s_.shadowBackoff,
        static_cast<int>(reason.size()), reason.data());
  }
  s_.shadowBackoff = 0;
}

}  // namespace quendix::host
