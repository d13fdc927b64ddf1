#include "host_send/PathAdaptation.h"

#include <algorithm>

#include "net/VideoPacketHeader.h"

namespace quendix::host {

PathAdaptation::PathAdaptation(const net::CongCtrlConfig& config) : config_(config) {}

void PathAdaptation::clearWindow() {
  window_ = {};
  count_ = 0;
  next_ = 0;
}

void PathAdaptation::updateLongBase(const PathSample& s) {
  if (s.rttMinBaseMs <= 0) return;
  constexpr int64_t kBucketMs = kLongBaseWindowMs / kBaseBuckets;
  const int64_t bucket = s.nowMs / kBucketMs;
  if (bucket != baseBucket_) {
    const int64_t shift =
        baseBucket_ < 0 ? kBaseBuckets : std::min<int64_t>(bucket - baseBucket_, kBaseBuckets);
    for (int i = kBaseBuckets - 1; i >= 0; --i) {
      baseBuckets_[i] = i - shift >= 0 ? baseBuckets_[i - shift] : 0;
    }
    baseBucket_ = bucket;
  }
  double& newest = baseBuckets_[0];
  newest = newest > 0 ? std::min(newest, s.rttMinBaseMs) : s.rttMinBaseMs;
  longBaseMs_ = 0;
  for (double b : baseBuckets_) {
    if (b > 0) longBaseMs_ = longBaseMs_ > 0 ? std::min(longBaseMs_, b) : b;
  }
}

double PathAdaptation::shortfall(const Interval& extra) const {
  // The viewer counts over its own intervals, the host between two reports' arrivals. A report
  // that arrives bunched or late shifts datagrams from one host span into the next, so spans
  // are compared in runs: the newest run of two or more whose host time covers about as many
  // of the viewer's intervals. Longer runs only when a shorter one does not fit: a window
  // reaching back across a rate change dilutes what the path does now.
  const int64_t interval = config_.feedbackIntervalMs;
  double sent = 0;
  double received = 0;
  int64_t span = 0;
  auto add = [&](const Interval& i) {
    if (i.sent < 0) return false;
    sent += i.sent;
    received += i.packets;
    span += i.spanMs;
    return true;
  };
  if (!add(extra)) return 0;
  for (int m = 2; m <= count_ + 1; ++m) {
    if (!add(window_[(next_ + kWindow - (m - 1)) % kWindow])) return 0;
    const int64_t expected = interval * m;
    if (span * 4 < expected * 3 || span * 4 > expected * 5) continue;
    if (sent < kMinSentForShortfall) return 0;
    return std::clamp(1 - received / sent, 0.0, 1.0);
  }
  return 0;
}

double PathAdaptation::queueDelayMs(const PathSample& s) const {
  if (s.rttTrendMs <= 0 || longBaseMs_ <= 0) return 0;
  return std::max(0.0, s.rttTrendMs - longBaseMs_);
}

// What reached the viewer in the congested intervals of the window: while the path is
// saturated that is its capacity. Clean intervals only say the sender sent less.
double PathAdaptation::deliveredBps() const {
  if (config_.feedbackIntervalMs <= 0) return 0;
  double packets = 0;
  int intervals = 0;
  for (int i = 0; i < count_; ++i) {
    if (!window_[i].congested) continue;
    packets += window_[i].packets;
    ++intervals;
  }
  if (intervals == 0) return 0;
  const double seconds = intervals * config_.feedbackIntervalMs / 1000.0;
  return packets * static_cast<double>(net::kVideoDatagramBytes) * 8 / seconds;
}

double PathAdaptation::sentBps() const {
  if (count_ < 2) return 0;
  const Interval& newest = window_[(next_ + kWindow - 1) % kWindow];
  const Interval& oldest = window_[(next_ + kWindow - count_) % kWindow];
  if (newest.sentTotal == 0 || oldest.sentTotal == 0 || newest.sentTotal < oldest.sentTotal ||
      newest.atMs - oldest.atMs < kMinEvidenceSpanMs) {
    return 0;
  }
  const double seconds = static_cast<double>(newest.atMs - oldest.atMs) / 1000.0;
  return static_cast<double>(newest.sentTotal - oldest.sentTotal) *
         static_cast<double>(net::kVideoDatagramBytes) * 8 / seconds;
}

// The step from `tierIndex` to the best tier whose link need fits the share of what reached
// the viewer; at least `least`, never past the quality floor.
int32_t PathAdaptation::stepToFit(int32_t tierIndex, double delivered, int32_t least) const {
  const int32_t floor = net::kWanFloorIndex;
  int32_t target = std::min(tierIndex + least, floor);
  if (delivered > 0) {
    while (target < floor &&
           config_.wanTierTable[static_cast<size_t>(target)].linkBps > kDeliveredShare * delivered) {
      ++target;
    }
  }
  return std::max(0, target - tierIndex);
}

PathAction PathAdaptation::onSample(const PathSample& s, const PathView& v) {
  updateLongBase(s);
  // Data datagrams sent since the previous sample; -1 when the count is unknown or restarted
  // (a rebuilt sender counts from 0).
  // The viewer counts over its own interval; the host's count spans the time between two
  // reports' arrivals. Reports that arrive bunched or late (the data channel retransmits)
  // make that span another length, and the two counts say nothing of each other.
  // A gap of several intervals means reports were not sent (an unfocused viewer zeroes its
  // counters meanwhile): that span says nothing of the path.
  double sent = -1;
  const int64_t span = lastSampleMs_ > 0 ? s.nowMs - lastSampleMs_ : 0;
  const int64_t interval = config_.feedbackIntervalMs;
  if (s.dataPacketsSent > 0 && lastSent_ > 0 && s.dataPacketsSent >= lastSent_ && span > 0 &&
      span <= interval * 3) {
    sent = static_cast<double>(s.dataPacketsSent - lastSent_);
  }
  lastSent_ = s.dataPacketsSent;
  lastSampleMs_ = s.nowMs;
  PathAction none;
  // The startup's probe, first keyframe and freeze are not the path's congestion. A session
  // whose first keyframe is never confirmed is still adapted, after a grace.
  if (v.startup >= StartupState::ProfileSelected && profileSeenAtMs_ == 0) {
    profileSeenAtMs_ = s.nowMs;
  }
  const bool started = v.startup == StartupState::Settled ||
                       (profileSeenAtMs_ > 0 && s.nowMs - profileSeenAtMs_ >= kStartupGraceMs);
  if (!v.isWan || v.tierIndex < 0 || !started) {
    clearWindow();
    cleanSinceMs_ = 0;
    return none;
  }
  // Probe traffic is not the video's: its queueing says nothing about the tier.
  if (v.probeBusy || s.nowMs < v.quietUntilMs) {
    clearWindow();
    cleanSinceMs_ = 0;
    return none;
  }
  if (reprobeFromTier_ >= 0) {
    // The reprobe went out and has been answered (or timed out or was cancelled).
    const bool upgraded = v.tierIndex < reprobeFromTier_;
    reprobeFromTier_ = -1;
    // A reprobe measures no more than its own design (about 17 Mbit/s): after it moved the tier
    // up, the larger validation probe tells whether the path has room for the tiers above.
    climbWithValidation_ = upgraded && v.tierIndex > 0;
    // An upgrade waits for a second suggestion in a row: ask for it while the path still
    // reads as it did, not after a backoff.
    confirmUpgrade_ = !upgraded && v.upgradeAwaitsConfirmation && v.tierIndex > 0;
    if (confirmUpgrade_) {
      nextReprobeAtMs_ = lastReprobeMs_ + kFastReprobeMs;
    } else if (fastReprobesLeft_ > 0 && !upgraded) {
      nextReprobeAtMs_ = s.nowMs + kFastReprobeMs;
    } else {
      fastReprobesLeft_ = 0;
      reprobeBackoffMs_ =
          upgraded ? kReprobeFirstMs : std::min(reprobeBackoffMs_ * 2, kReprobeMaxBackoffMs);
      nextReprobeAtMs_ = v.tierIndex > 0 ? s.nowMs + reprobeBackoffMs_ : 0;
    }
  }
  // Only the first pin's answer: a later reprobe that a narrow path mostly dropped is no
  // reason to probe it again and again.
  if (!firstPinChecked_) {
    firstPinChecked_ = true;
    if (v.confidence > 0 && v.confidence < 0.8) {
      fastReprobesLeft_ = kFastReprobes;
      nextReprobeAtMs_ = s.nowMs + kFastReprobeMs;
    }
  }

  const double queueDelay = queueDelayMs(s);
  const double frames = s.framesOk + s.framesLost;
  const double loss = frames >= kMinFramesForLoss ? s.framesLost / frames : 0;
  const bool delayCongested = queueDelay >= std::max(kQueueDelayMinMs, kQueueDelayShare * longBaseMs_);
  const bool frozenLong = s.viewerFrozen && s.freezeAgeMs >= kEmergencyFreezeMs;
  Interval in;
  in.atMs = s.nowMs;
  in.packets = s.packetsReceived;
  in.sent = sent;
  in.sentTotal = s.dataPacketsSent;
  in.spanMs = span;
  const double missing = shortfall(in);
  lastMissing_ = missing;
  lastLoss_ = loss;
  // Datagrams going missing are the path's own word. Late echoes alone are not: a busy viewer
  // or host answers them late on a path that delivers everything. Lost frames alone are not
  // either: a frame larger than the paced budget arrives too late to assemble on a clean path.
  const bool dropping = missing >= kShortfallShare;
  const bool corroborated = missing >= kCleanShortfallShare;
  const bool queueing = delayCongested && corroborated;
  const bool lossy = loss >= kLossShare && (corroborated || delayCongested);
  in.congested = dropping || queueing || lossy || s.senderQueueAgeMs >= kCongestedQueueAgeMs;
  // A fifth of the datagrams gone in two readings in a row is no time for single steps: the
  // picture is breaking up or about to.
  in.emergency = dropping || (frozenLong && (corroborated || loss >= kFrozenLossShare)) ||
                 s.senderQueueAgeMs >= kEmergencyQueueAgeMs;
  // Clean is the path's word alone: the sender's own backlog at a tier too small for the
  // picture (a full-screen video at the quality floor) says nothing of a path that has widened,
  // and a reprobe is how that shows.
  const bool clean = !corroborated && !frozenLong;
  if (!clean) {
    cleanSinceMs_ = 0;
  } else if (cleanSinceMs_ == 0) {
    cleanSinceMs_ = s.nowMs;
  }
  // Right after a downgrade the old rate is still draining: its intervals are not evidence.
  if (s.nowMs < holdUntilMs_) return none;

  window_[next_] = in;
  next_ = (next_ + 1) % kWindow;
  count_ = std::min(count_ + 1, kWindow);

  // --- downgrade
  if (v.tierIndex < net::kWanFloorIndex) {
    const Interval& newest = window_[(next_ + kWindow - 1) % kWindow];
    const Interval& previous = window_[(next_ + kWindow - 2) % kWindow];
    if (count_ >= 2 && newest.emergency && previous.emergency) {
      PathAction a;
      a.kind = PathAction::Kind::kDowngrade;
      a.deliveredBps = deliveredBps();
      a.step = stepToFit(v.tierIndex, a.deliveredBps, 2);
      a.reason = "EMERGENCY_RTT";
      a.trigger = frozenLong ? "freeze"
                  : s.senderQueueAgeMs >= kEmergencyQueueAgeMs ? "sender-queue"
                                                               : "datagrams-missing";
      return a;
    }
    if (count_ == kWindow) {
      int congested = 0;
      for (const Interval& i : window_) congested += i.congested ? 1 : 0;
      const Interval& oldest = window_[next_];
      if (congested >= kCongestedOf && newest.atMs - oldest.atMs >= kMinEvidenceSpanMs) {
        PathAction a;
        a.kind = PathAction::Kind::kDowngrade;
        a.deliveredBps = deliveredBps();
        const double sending = sentBps();
        if (a.deliveredBps > 0 && sending > kOverrunFactor * a.deliveredBps) {
          a.step = stepToFit(v.tierIndex, a.deliveredBps, 1);
          a.reason = "EMERGENCY_RTT";
          a.trigger = "send-overrun";
          return a;
        }
        a.step = 1;
        a.reason = "WAN_DOWNGRADE_RTT";
        a.trigger = queueing ? "queue-delay" : dropping ? "datagrams-missing"
                  : lossy ? "frame-loss" : "sender-queue";
        return a;
      }
    }
  }

  // --- reprobe
  if (!clean) return none;
  const int32_t phase = v.tierIndex >= net::kWanFloorIndex ? 2 : 1;
  PathAction probe;
  probe.kind = PathAction::Kind::kReprobe;
  if (confirmUpgrade_ && nextReprobeAtMs_ > 0 && s.nowMs >= nextReprobeAtMs_) {
    probe.phase = lastReprobePhase_;
    probe.trigger = "confirm-upgrade";
    return probe;
  }
  if (fastReprobesLeft_ > 0 && nextReprobeAtMs_ > 0 && s.nowMs >= nextReprobeAtMs_ &&
      v.tierIndex > 0) {
    probe.phase = phase;
    probe.trigger = "low-confidence-pin";
    return probe;
  }
  if (v.tierIndex > 0 && nextReprobeAtMs_ > 0 && s.nowMs >= nextReprobeAtMs_ &&
      cleanSinceMs_ > 0 && s.nowMs - cleanSinceMs_ >= kReprobeFirstMs) {
    probe.phase = climbWithValidation_ ? 3 : phase;
    probe.trigger = climbWithValidation_ ? "climb-after-upgrade" : "clean-after-downgrade";
    return probe;
  }
  if (v.startup == StartupState::Settled && lastReprobeMs_ > 0 &&
      s.nowMs - lastReprobeMs_ >= kValidationEveryMs && cleanSinceMs_ > 0 &&
      s.nowMs - cleanSinceMs_ >= kReprobeFirstMs) {
    probe.phase = 3;
    probe.trigger = "validation";
    return probe;
  }
  if (lastReprobeMs_ == 0 && v.startup == StartupState::Settled) lastReprobeMs_ = s.nowMs;
  return none;
}

PathAdaptation::Status PathAdaptation::status(int64_t nowMs) const {
  Status st;
  st.missing = lastMissing_;
  st.frameLoss = lastLoss_;
  st.cleanForMs = cleanSinceMs_ > 0 ? nowMs - cleanSinceMs_ : 0;
  st.nextReprobeInMs = nextReprobeAtMs_ > 0 ? std::max<int64_t>(0, nextReprobeAtMs_ - nowMs) : -1;
  return st;
}

void PathAdaptation::noteDowngrade(int64_t nowMs) {
  holdUntilMs_ = nowMs + kHoldAfterDowngradeMs;
  confirmUpgrade_ = false;
  clearWindow();
  cleanSinceMs_ = 0;
  fastReprobesLeft_ = 0;
  reprobeBackoffMs_ = kReprobeFirstMs;
  nextReprobeAtMs_ = nowMs + kReprobeFirstMs;
}

void PathAdaptation::noteReprobeStarted(int64_t nowMs, int32_t tierIndex, int32_t phase) {
  lastReprobeMs_ = nowMs;
  lastReprobePhase_ = phase;
  confirmUpgrade_ = false;
  reprobeFromTier_ = tierIndex;
  nextReprobeAtMs_ = 0;
  if (fastReprobesLeft_ > 0) --fastReprobesLeft_;
  clearWindow();
  cleanSinceMs_ = 0;
}

}  // namespace quendix::host
