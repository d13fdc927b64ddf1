#include "host_send/TierPlanner.h"

#include <algorithm>

#include "host_send/PathAdaptation.h"
#include "host_send/ProbePlan.h"

namespace quendix::host {

TierPlanner::TierPlanner(const net::CongCtrlConfig& config, Params params)
    : config_(config),
      p_(params),
      reprobeBackoffMs_(params.reprobeFirstMs),
      climbMemoryMs_(params.climbMemoryMs),
      boundHoldMs_(params.boundFirstHoldMs) {}

const char* TierPlanner::stateName(State s) {
  switch (s) {
    case State::kSettled:
      return "settled";
    case State::kCongested:
      return "congested";
    case State::kRecovering:
      return "recovering";
    case State::kClimbing:
      return "climbing";
    case State::kValidating:
      return "validating";
  }
  return "?";
}

double TierPlanner::tierWireBps(int32_t index) const {
  const net::WanTier& t =
      config_.wanTierTable[static_cast<size_t>(std::clamp(index, 0, net::kWanTierCount - 1))];
  return t.videoBps * (1.0 + t.fecPercent / 100.0);
}

double TierPlanner::needBps(int32_t index) const {
  const net::WanTier& t =
      config_.wanTierTable[static_cast<size_t>(std::clamp(index, 0, net::kWanTierCount - 1))];
  return t.minCapacityBps / p_.pinShare * p_.needMargin;
}

void TierPlanner::suspendBound() {
  boundSuspended_ = pathBoundBps_ > 0 || boundSuspended_;
  pathBoundBps_ = 0;
}

double TierPlanner::pathBoundBps(int64_t nowMs) const {
  if (pathBoundBps_ <= 0 || nowMs - pathBoundAtMs_ >= boundHoldMs_) return 0;
  return pathBoundBps_;
}

void TierPlanner::learnBound(int64_t nowMs, double bps) {
  if (bps <= 0) {
    pathBoundBps_ = 0;
    boundHoldMs_ = p_.boundFirstHoldMs;
    boundSuspended_ = false;
    return;
  }
  if (pathBoundBps_ > 0 || boundSuspended_) {
    boundHoldMs_ = std::min(boundHoldMs_ * 2, p_.boundMaxHoldMs);
  }
  boundSuspended_ = false;
  fullReadingBps_ = 0;
  pathBoundBps_ = bps;
  pathBoundAtMs_ = nowMs;
}

// The path's buffer as the largest queue delay it showed lately: it decays by a fortieth a
// sample (a minute at two samples a second halves it twice over), so a buffer seen once at the
// start does not size every train after it.
void TierPlanner::noteQueueDelay(double ms) {
  maxQueueDelayMs_ = std::max(maxQueueDelayMs_ * (1 - kBufferDecay), ms);
}

void TierPlanner::observe(int64_t nowMs, const PathView& v, double deliveredBps) {
  if (pathBoundBps_ > 0 && deliveredBps > kBoundBeaten * pathBoundBps_) learnBound(nowMs, 0);
  if (lastTier_ >= 0 && v.tierIndex >= 0 && v.tierIndex < lastTier_) {
    lastUpgradeMs_ = nowMs;
    climbedFromBps_ = tierWireBps(lastTier_);
    state_ = State::kClimbing;
  }
  lastTier_ = v.tierIndex;
  if (lastUpgradeMs_ > 0 && nowMs - lastUpgradeMs_ >= p_.climbFailWindowMs) {
    // The climb held: a tier above the remembered rate that holds is the path widened again,
    // and an earlier failure weighs half as much.
    lastUpgradeMs_ = 0;
    if (failedTier_ < 0 || v.tierIndex <= failedTier_) {
      climbMemoryMs_ = p_.climbMemoryMs;
      failedClimbBackoffMs_ /= 2;
      if (failedClimbBackoffMs_ < p_.reprobeFailedFirstMs) failedClimbBackoffMs_ = 0;
      failedTier_ = -1;
    }
    if (v.tierIndex >= 0 && tierWireBps(v.tierIndex) > congestedAtBps_) congestedAtBps_ = 0;
    if (state_ == State::kClimbing) state_ = State::kSettled;
  }
  if (lastFailedClimbMs_ > 0 && nowMs - lastFailedClimbMs_ >= p_.failedClimbForgetMs) {
    failedClimbBackoffMs_ = 0;
    climbMemoryMs_ = p_.climbMemoryMs;
    failedTier_ = -1;
    lastFailedClimbMs_ = 0;
  }
  // The start-up probe's reading bounds the first climbs when the path limited it.
  if (!firstPinChecked_ && v.startup >= StartupState::ProfileSelected && v.capacityBps > 0) {
    const double designed = planProbe(0, 0, true).designedSustainedBps;
    if (v.capacityBps < p_.limitedShare * designed) learnBound(nowMs, v.capacityBps);
  }
  if (reprobeFromTier_ >= 0 && !v.probeBusy && nowMs >= v.quietUntilMs) {
    onReprobeDone(nowMs, v, deliveredBps);
  }
  if (!firstPinChecked_ && v.startup >= StartupState::ProfileSelected && !v.probeBusy) {
    firstPinChecked_ = true;
    // A low-confidence first pin: quick reprobes a few seconds apart.
    if (v.confidence > 0 && v.confidence < 0.8) {
      fastReprobesLeft_ = p_.fastReprobes;
      nextReprobeAtMs_ = nowMs + p_.fastReprobeMs;
    }
  }
}

void TierPlanner::failedClimb(int64_t nowMs) {
  failedTier_ = lastTier_;
  climbMemoryMs_ =
      std::min(std::max(climbMemoryMs_ * 2, p_.climbFailedMemoryMs), p_.climbMemoryMaxMs);
  failedClimbBackoffMs_ = failedClimbBackoffMs_ == 0
                              ? p_.reprobeFailedFirstMs
                              : std::min(failedClimbBackoffMs_ * 2, p_.reprobeMaxFailedBackoffMs);
  lastFailedClimbMs_ = nowMs;
  nextReprobeAtMs_ = std::max(nextReprobeAtMs_, nowMs + failedClimbBackoffMs_);
  lastUpgradeMs_ = 0;
}

double TierPlanner::trainWholeShare(const PathView& v) const {
  return trainCapped_ && v.trainArrivedShare >= 0 ? kCarriedAll : p_.limitedShare;
}

double TierPlanner::trainReading(const PathView& v, double deliveredBps) const {
  // A train that arrived at its own rate went through beside all the path delivers, whatever
  // share of the video the host counted in the train's short span (none, when a starved
  // sender finished no frame in it). A train held to the room offers only a tenth over the
  // bound: it must arrive nearly whole to show more, and one the path held back read the
  // path's limit, taken as it is. That needs the train's own share: the reading counts some
  // of the video too.
  const double reading = v.capacityBps;
  if (trainBps_ <= 0) return reading;
  const bool byOwnShare = trainCapped_ && v.trainArrivedShare >= 0;
  const double arrivedShare = byOwnShare ? v.trainArrivedShare : reading / trainBps_;
  if (arrivedShare < trainWholeShare(v)) return reading;
  return std::max(reading, trainBps_ + deliveredBps);
}

void TierPlanner::onReprobeDone(int64_t nowMs, const PathView& v, double deliveredBps) {
  const bool upgraded = v.tierIndex < reprobeFromTier_;
  const double reading = trainReading(v, deliveredBps);
  const double wholeShare = trainWholeShare(v);
  // The reading against what the train and the video were to carry: well below it is the
  // path's limit, and the tiers that need more are out of reach for a while.
  bool widened = false;
  // A train that did not carry all it was offered read the path's limit: a reading a little
  // above an underestimated bound is that limit, not a wider path.
  const bool shortOfOffer = plannedBps_ > 0 && reading > 0 && reading < wholeShare * plannedBps_;
  if (plannedBps_ > 0 && reading > 0 && !upgraded) {
    // A train held to the bound that carried no more than it: the bound stands (a train sized
    // to the room reads "all it was offered" without showing any room above it).
    const bool heldToBound =
        trainCapped_ && pathBoundBps_ > 0 && reading < kBoundBeaten * pathBoundBps_;
    if (shortOfOffer || v.confidence < 0.5 || heldToBound) {
      learnBound(nowMs, heldToBound ? pathBoundBps_ : reading);
    } else {
      // The path carried all it was offered: its limit lies higher. A train held to the old
      // limit that got through shows the path widened: the full one follows soon.
      widened = trainCapped_;
      if (widened) {
        suspendBound();
      } else {
        learnBound(nowMs, 0);
      }
      if (!overstated_) fullReadingBps_ = boundReading(reading, 0);
    }
  }
  if (upgraded) {
    // A climb on a reading the path held short of the train: the climb stands, and so does the
    // limit it showed. Without it the next train would be sized to the tier above, however far
    // past the path that lies.
    const bool limitShown = shortOfOffer && v.confidence >= 0.5 && !overstated_;
    learnBound(nowMs, limitShown ? reading : 0);
    if (v.capacityBps > 0 && v.confidence >= 0.5 && !overstated_) {
      fullReadingBps_ = boundReading(v.capacityBps, 0);
    }
  }
  trainCapped_ = false;
  overstated_ = false;
  reprobeFromTier_ = -1;
  plannedBps_ = trainBps_ = 0;
  climbWithValidation_ = upgraded && v.tierIndex > 0;
  // A second probe that does not confirm the first one's climb above the remembered rate: the
  // first read a burst allowance or a queue, not room. As a climb that failed.
  if (confirming_ && !upgraded && pendingUpgrades_ == 0 && congestedAtBps_ > 0) {
    climbMemoryMs_ =
        std::min(std::max(climbMemoryMs_ * 2, p_.climbFailedMemoryMs), p_.climbMemoryMaxMs);
    congestedAtMs_ = nowMs;
  }
  confirming_ = false;
  confirmUpgrade_ = !upgraded && pendingUpgrades_ > 0 && v.tierIndex > 0;
  state_ = upgraded ? State::kClimbing : State::kSettled;
  if (confirmUpgrade_) {
    nextReprobeAtMs_ = lastReprobeMs_ + p_.fastReprobeMs;
  } else if (fastReprobesLeft_ > 0 && !upgraded) {
    nextReprobeAtMs_ = nowMs + p_.fastReprobeMs;
  } else {
    fastReprobesLeft_ = 0;
    reprobeBackoffMs_ = upgraded ? p_.reprobeFirstMs
                                 : std::min(reprobeBackoffMs_ * 2,
                                            std::max(p_.reprobeMaxBackoffMs, reprobeBackoffMs_));
    nextReprobeAtMs_ = v.tierIndex > 0 ? nowMs + reprobeBackoffMs_ : 0;
  }
  widenedCheck_ = widened && v.tierIndex > 0;
  if (widenedCheck_) {
    reprobeBackoffMs_ = p_.reprobeFirstMs;
    nextReprobeAtMs_ = nowMs + p_.fastReprobeMs;
  }
}

void TierPlanner::noteCongested(int64_t nowMs, double deliveredBps, bool rateEvidence,
                                bool queueShown) {
  // Frames lost with no queue and nothing dropped in bulk say nothing of the rate.
  if (!rateEvidence) return;
  // A climb failed only when the path congests at the rate it climbed to: carrying at least
  // what the tier it left sent, over a queue. A path that narrowed below that, or drops with
  // no queue (a lossy link, a busy viewer), is no verdict on the climb.
  if (lastUpgradeMs_ > 0 && nowMs - lastUpgradeMs_ < p_.climbFailWindowMs) {
    if (queueShown && (deliveredBps <= 0 || deliveredBps >= climbedFromBps_)) {
      failedClimb(nowMs);
    } else {
      lastUpgradeMs_ = 0;
    }
  }
  if (deliveredBps > 0) congestedAtBps_ = deliveredBps;
  congestedAtMs_ = nowMs;
}

void TierPlanner::noteContradicted(int64_t nowMs) {
  climbMemoryMs_ = std::max(climbMemoryMs_, p_.climbFailedMemoryMs);
  distrustUntilMs_ = nowMs + p_.climbMemoryMaxMs;
}

PathAction TierPlanner::stepDown(int64_t nowMs, const PathAction& base, int32_t step,
                                 const char* reason, const char* trigger, double deliveredBps) {
  PathAction a = base;
  a.kind = PathAction::Kind::kDowngrade;
  a.step = step;
  a.reason = reason;
  a.trigger = trigger;
  a.deliveredBps = deliveredBps;
  state_ = State::kCongested;
  pendingUpgrades_ = 0;  // a climb suggested before a step down is stale
  (void)nowMs;
  return a;
}

void TierPlanner::updateClimbGuard(int64_t nowMs, const PathView& v, bool ceilingActive) {
  guardBest_ = -1;
  guardStepwise_ = false;
  if (v.tierIndex < 0) return;
  // Near the rate that congested, one tier at a time. A tier that already carries well above it
  // with a clean path shows the path widened: the probe's own reading decides the climb.
  // A reading that carried twice the congested rate shows the same.
  guardStepwise_ = congestedAtBps_ > 0 &&
                   tierWireBps(v.tierIndex) < p_.climbFreeShare * congestedAtBps_ &&
                   (fullReadingBps_ < 2 * congestedAtBps_ || nowMs < distrustUntilMs_);
  if (ceilingActive) {
    // The path carried less than this tier a moment ago: no tier above it fits now.
    guardBest_ = v.tierIndex;
    return;
  }
  // The tier a climb failed at is not climbed to again until the failure is forgotten or a
  // climb to it holds.
  const int32_t failedBest = failedTier_ >= 0 && failedTier_ < v.tierIndex ? failedTier_ + 1 : -1;
  guardBest_ = failedBest;
  if (congestedAtBps_ > 0 && nowMs - congestedAtMs_ < climbMemoryMs_) {
    int32_t best = v.tierIndex;
    for (int32_t i = v.tierIndex - 1; i >= 0; --i) {
      if (tierWireBps(i) > congestedAtBps_) break;
      best = i;
    }
    guardBest_ = std::max(best, failedBest);
  }
}

int32_t TierPlanner::guardClimb(int32_t current, int32_t suggested, ReadingMove& m) const {
  m.suggested = suggested;
  m.guardBest = guardBest_;
  m.stepwise = guardStepwise_;
  if (suggested < 0 || suggested >= current) return current;
  int32_t target = suggested;
  if (guardBest_ >= 0 && target < guardBest_) target = guardBest_;
  if (guardStepwise_ && target < current - 1) target = current - 1;
  m.guardLimited = target != suggested;
  return std::min(target, current);
}

int32_t TierPlanner::fitTier(double readingBps) const {
  for (int32_t i = 0; i < net::kWanFloorIndex; ++i) {
    if (tierWireBps(i) <= p_.climbFitShare * readingBps) return i;
  }
  return net::kWanFloorIndex;
}

double TierPlanner::boundReading(double readingBps, double riseMs) const {
  if (plannedBps_ <= 0) return readingBps;
  // Nothing arrives faster than it was sent: a reading above the offer is the viewer's word alone.
  const double offered = kBoundBeaten * plannedBps_;
  if (riseMs < p_.minBufferMs) return std::min(readingBps, offered);
  return std::min(readingBps, offered / (1 + riseMs / p_.trainSpanMs));
}

double TierPlanner::holdReading(int64_t nowMs, double readingBps, double riseMs) {
  const double held = boundReading(readingBps, riseMs);
  (void)nowMs;
  // Well above the offer: a train's span read short (its head held in a queue) does not go that
  // far.
  overstated_ = plannedBps_ > 0 && readingBps > kOverstated * plannedBps_;
  return held;
}

ReadingMove TierPlanner::planReading(int32_t current, int32_t candidate, double readingBps,
                                     bool distress) {
  ReadingMove m;
  m.target = current;
  if (candidate < 0 || candidate >= net::kWanTierCount || candidate >= current) {
    pendingUpgrades_ = 0;
    // A reading below the tier is no sign of congestion by itself (a train read through a
    // busy viewer): it is moved to only while the path shows distress of its own.
    if (candidate > current && candidate < net::kWanTierCount &&
        (distress || config_.legacyReprobeDemote)) {
      m.target = candidate;
    }
    return m;
  }
  const int32_t fit = fitTier(readingBps);
  if (fit > candidate) m.fitted = std::min(fit, current);
  m.target = guardClimb(current, std::max(candidate, fit), m);
  if (m.target == current) {
    pendingUpgrades_ = 0;
  } else if (guardStepwise_ && ++pendingUpgrades_ < p_.upgradeConfirmations) {
    // Near the rate the path last congested at: the climb waits for a second suggestion.
    m.deferred = true;
    m.consecutive = pendingUpgrades_;
  } else {
    pendingUpgrades_ = 0;
  }
  return m;
}

ReadingMove TierPlanner::planStartupReading(int32_t current, int32_t suggested, double confidence) {
  ReadingMove m;
  m.target = current;
  m.suggested = suggested;
  if (suggested < 0 || suggested >= current) {
    pendingUpgrades_ = 0;
    return m;
  }
  if (++pendingUpgrades_ < p_.upgradeConfirmations) {
    m.deferred = true;
    m.consecutive = pendingUpgrades_;
    m.target = suggested;
    return m;
  }
  pendingUpgrades_ = 0;
  int32_t jump = current >= 7 ? 3 : current >= 5 ? 2 : 1;
  if (confidence > 0 && confidence < p_.cautiousConfidence) jump = 1;
  m.allowedJump = jump;
  m.target = guardClimb(current, std::max({current - jump, suggested, 0}), m);
  return m;
}

PathAction TierPlanner::reprobe(int64_t nowMs, const PathView& v, int64_t cleanForMs,
                                double videoBps, const PathAction& base) {
  if (v.tierIndex <= 0) return base;
  if (state_ == State::kCongested && cleanForMs > 0) state_ = State::kRecovering;
  if (guardBest_ >= 0 && guardBest_ >= v.tierIndex) return base;
  const int32_t phase = v.tierIndex >= net::kWanFloorIndex ? 2 : 1;
  PathAction probe = base;
  probe.kind = PathAction::Kind::kReprobe;
  const bool due = nextReprobeAtMs_ > 0 && nowMs >= nextReprobeAtMs_;
  if (confirmUpgrade_ && due) {
    probe.phase = lastReprobePhase_;
    probe.trigger = "confirm-upgrade";
  } else if (fastReprobesLeft_ > 0 && due) {
    probe.phase = phase;
    probe.trigger = "low-confidence-pin";
  } else if (widenedCheck_ && due) {
    probe.phase = phase;
    probe.trigger = "path-widened";
  } else if (retrySkipped_ && due) {
    probe.phase = lastReprobePhase_;
    probe.trigger = lastTrigger_;
  } else if (due && cleanForMs >= p_.reprobeFirstMs) {
    probe.phase = climbWithValidation_ ? 3 : phase;
    probe.trigger = climbWithValidation_ ? "climb-after-upgrade" : "clean-after-downgrade";
  } else if (v.startup == StartupState::Settled && lastReprobeMs_ > 0 &&
             nowMs - lastReprobeMs_ >= p_.validationEveryMs && cleanForMs >= p_.reprobeFirstMs) {
    probe.phase = 3;
    probe.trigger = "validation";
  } else {
    if (lastReprobeMs_ == 0 && v.startup == StartupState::Settled) lastReprobeMs_ = nowMs;
    return base;
  }
  lastTrigger_ = probe.trigger;
  // Sized from the estimate: the train and the video reach what the tier above needs. A path
  // that was seen to carry less is not probed while that reading holds, and then no harder
  // than it and its buffer carried.
  const double need = needBps(v.tierIndex - 1);
  const double bound = pathBoundBps(nowMs);
  if (bound > 0 && need > bound) return base;  // no tier above is within reach
  double total = need;
  if (fullReadingBps_ > 0)
    total = std::max(total, std::min(p_.growFactor * fullReadingBps_, needBps(0)));
  trainCapped_ = false;
  if (pathBoundBps_ > 0) {
    // The room the path showed, and as much over it as its buffer takes in a train's span
    // without a loss: enough for a reading to beat the bound when the path widened.
    const double buffer = std::clamp(maxQueueDelayMs_, p_.minBufferMs, p_.maxBufferMs);
    const double cap = pathBoundBps_ * (1 + std::min(buffer, p_.roomExcessMs) / p_.trainSpanMs);
    trainCapped_ = cap < total;
    total = std::min(total, cap);
  }
  probe.probeSustainedBps = std::max(p_.minTrainBps, total - std::max(0.0, videoBps));
  trainBps_ = probe.probeSustainedBps;
  plannedBps_ = probe.probeSustainedBps + std::max(0.0, videoBps);
  return probe;
}

void TierPlanner::noteDowngrade(int64_t nowMs) {
  widenedCheck_ = false;
  retrySkipped_ = false;
  confirmUpgrade_ = false;
  climbWithValidation_ = false;
  fastReprobesLeft_ = 0;
  state_ = State::kCongested;
  // The back-off is kept: a path that keeps congesting is not probed every 5 s.
  nextReprobeAtMs_ =
      nowMs + std::max({p_.reprobeFirstMs, reprobeBackoffMs_, failedClimbBackoffMs_});
}

void TierPlanner::noteReprobeSkipped(int64_t nowMs) {
  if (reprobeFromTier_ < 0) return;
  reprobeFromTier_ = -1;
  plannedBps_ = trainBps_ = 0;
  trainCapped_ = false;
  confirmUpgrade_ = confirming_;
  confirming_ = false;
  retrySkipped_ = true;
  state_ = State::kRecovering;
  nextReprobeAtMs_ = nowMs + p_.fastReprobeMs;
}

void TierPlanner::noteReprobeStarted(int64_t nowMs, int32_t tierIndex, int32_t phase) {
  retrySkipped_ = false;
  widenedCheck_ = false;
  lastReprobeMs_ = nowMs;
  lastReprobePhase_ = phase;
  confirming_ = confirmUpgrade_;
  confirmUpgrade_ = false;
  reprobeFromTier_ = tierIndex;
  nextReprobeAtMs_ = 0;
  state_ = State::kValidating;
  if (fastReprobesLeft_ > 0) --fastReprobesLeft_;
}

}  // namespace quendix::host
