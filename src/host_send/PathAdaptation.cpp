#include "host_send/PathAdaptation.h"

#include <algorithm>
#include <cmath>

#include "host_send/FramePacketiser.h"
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
  double sample = s.rttMinBaseMs;
  // The first base also takes the session's smallest RTT: the first 10-second minimum can
  // already be a full queue's (a start-up burst into a deep buffer), and a base learnt there
  // reads that queue as the path's own delay for the whole window.
  if (longBaseMs_ <= 0 && s.rttFloorMs > 0) sample = std::min(sample, s.rttFloorMs);
  newest = newest > 0 ? std::min(newest, sample) : sample;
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

double PathAdaptation::tierWireBps(int32_t index) const {
  const net::WanTier& t = config_.wanTierTable[static_cast<size_t>(std::clamp(index, 0, net::kWanTierCount - 1))];
  return t.videoBps * (1.0 + t.fecPercent / 100.0);
}

// Echoes that came back over the last window against the stamped datagrams sent one RTT
// earlier: the viewer cannot echo a stamp that never reached it.
double PathAdaptation::echoShortfall(const PathSample& s) {
  viewerWindowMissing_ = -1;
  if (s.echoesReceived == 0 || s.dataPacketsSent == 0) return 0;
  if (!echoCounts_.empty() && (s.dataPacketsSent < echoCounts_.back().sent ||
                               s.echoesReceived < echoCounts_.back().echoes)) {
    echoCounts_.clear();  // a rebuilt sender or listener counts from 0
  }
  if (std::isfinite(s.packetsReceived) && s.packetsReceived > 0) reportedTotal_ += s.packetsReceived;
  echoCounts_.push_back({s.nowMs, s.dataPacketsSent, s.echoesReceived, reportedTotal_});
  const double rtt = std::clamp(s.rttTrendMs, 0.0, 5000.0);
  const int64_t keep = kEchoWindowMs + static_cast<int64_t>(rtt) + 2000;
  while (echoCounts_.size() > 2 && s.nowMs - echoCounts_.front().atMs > keep) {
    echoCounts_.pop_front();
  }
  // Counts at time t by linear interpolation; false before the first record.
  // Which count: 0 sent, 1 echoes, 2 what the viewer reported received.
  auto count = [](const EchoCount& e, int which) {
    return which == 0 ? static_cast<double>(e.sent)
           : which == 1 ? static_cast<double>(e.echoes) : e.reported;
  };
  auto at = [&](double t, int which, double& out) {
    if (t < static_cast<double>(echoCounts_.front().atMs)) return false;
    for (size_t i = echoCounts_.size(); i-- > 0;) {
      const EchoCount& e = echoCounts_[i];
      if (static_cast<double>(e.atMs) <= t) {
        const double v0 = count(e, which);
        if (i + 1 >= echoCounts_.size()) {
          out = v0;
          return true;
        }
        const EchoCount& n = echoCounts_[i + 1];
        const double v1 = count(n, which);
        const double span = static_cast<double>(n.atMs - e.atMs);
        out = span > 0 ? v0 + (v1 - v0) * (t - static_cast<double>(e.atMs)) / span : v1;
        return true;
      }
    }
    return false;
  };
  const double now = static_cast<double>(s.nowMs);
  const double w = static_cast<double>(kEchoWindowMs);
  double sentNew = 0, sentOld = 0, echoNew = 0, echoOld = 0;
  if (!at(now - rtt, 0, sentNew) || !at(now - rtt - w, 0, sentOld) ||
      !at(now, 1, echoNew) || !at(now - w, 1, echoOld)) {
    return 0;
  }
  const double expected = (sentNew - sentOld) / static_cast<double>(kStampEveryDataPackets);
  if (expected < kMinEchoesExpected) return 0;
  // What the viewer says reached it over the same window, against the same datagrams sent.
  double reportedNew = 0, reportedOld = 0;
  if (at(now, 2, reportedNew) && at(now - w, 2, reportedOld) && sentNew > sentOld) {
    viewerWindowMissing_ =
        std::clamp(1 - (reportedNew - reportedOld) / (sentNew - sentOld), 0.0, 1.0);
  }
  return std::clamp(1 - (echoNew - echoOld) / expected, 0.0, 1.0);
}

void PathAdaptation::noteCongested(int64_t nowMs, double deliveredBps, bool rateEvidence) {
  // Frames lost with no queue and nothing dropped in bulk say nothing of the rate: no failed
  // climb, no remembered rate. A random loss after a climb would otherwise hold the next one
  // for minutes.
  if (!rateEvidence) return;
  if (lastUpgradeMs_ > 0 && nowMs - lastUpgradeMs_ < kClimbFailWindowMs) {
    // The climb did not hold: the rate is the path's, not a passing narrowing.
    climbMemoryMs_ = std::min(std::max(climbMemoryMs_ * 2, kClimbFailedMemoryMs), kClimbMemoryMaxMs);
    failedClimbBackoffMs_ = failedClimbBackoffMs_ == 0
                                ? kReprobeFailedFirstMs
                                : std::min(failedClimbBackoffMs_ * 2, kReprobeMaxFailedBackoffMs);
    nextReprobeAtMs_ = std::max(nextReprobeAtMs_, nowMs + failedClimbBackoffMs_);
    lastUpgradeMs_ = 0;
  }
  if (deliveredBps > 0) congestedAtBps_ = deliveredBps;
  congestedAtMs_ = nowMs;
}

void PathAdaptation::fillClimbGuard(int64_t nowMs, const PathView& v, PathAction& out) const {
  out.climbBestIndex = -1;
  if (v.tierIndex < 0) return;
  // Near the rate that congested, one tier at a time. A tier that already carries well above it
  // with a clean path shows the path widened: the probe's own reading decides the climb.
  out.climbStepwise =
      congestedAtBps_ > 0 && tierWireBps(v.tierIndex) < kClimbFreeShare * congestedAtBps_;
  if (ceilingBps_ > 0 || (lastCeilingMs_ > 0 && nowMs - lastCeilingMs_ < kCeilingQuietMs)) {
    // The path carried less than this tier a moment ago: no tier above it fits now.
    out.climbBestIndex = v.tierIndex;
    return;
  }
  if (congestedAtBps_ > 0 && nowMs - congestedAtMs_ < climbMemoryMs_) {
    int32_t best = v.tierIndex;
    for (int32_t i = v.tierIndex - 1; i >= 0; --i) {
      if (tierWireBps(i) > congestedAtBps_) break;
      best = i;
    }
    out.climbBestIndex = best;
  }
}

void PathAdaptation::steerCeiling(const PathSample& s, const PathView& v, bool delayHigh,
                                  bool ours, bool corroborated, PathAction& out) {
  const net::WanTier& tier = config_.wanTierTable[static_cast<size_t>(v.tierIndex)];
  const double delivered = delivered_.bps();
  const double queueDelay = queueDelayMs(s);
  const bool overuse = trend_.signal() == DelayTrend::Signal::kOverusing;
  // The viewer's missing datagrams lower the ceiling only with a queue to show for them or the
  // host's own echoes missing too: a path that drops for our rate has a full queue; without
  // one the shortfall is not the rate's (or the count is not the path's).
  const bool dropping = (lastMissing_ >= kShortfallShare &&
                         (delayHigh || lastEchoMissing_ >= kEchoShortfallShare)) ||
                        lastEchoMissing_ >= 2 * kEchoShortfallShare;
  const bool queue = delayHigh || overuse || dropping;
  const double floorBps = config_.wanTierTable[net::kWanTierCount - 1].videoBps;
  // An encoder that sends well over the rate it is asked for does not follow the cuts: a delay
  // they did not move says nothing of the path's offset.
  const double sending = sentBps();
  const bool followed = ceilingBps_ <= 0 || sending <= 0 ||
                        sending <= kFollowShare * ceilingBps_ * (1.0 + tier.fecPercent / 100.0);
  // The path is full: more goes in than comes out, the host's own stamps go missing, or the
  // queue keeps growing past where it stood at the last cut (the trend lags a cut by seconds).
  // What reaches the viewer then is the path's rate; otherwise it is the sender's own.
  const bool saturated =
      lastMissing_ >= kSaturatedShortfallShare || lastEchoMissing_ >= kEchoShortfallShare ||
      (overuse && (ceilingBps_ <= 0 || queueDelay > kStillGrowingShare * delayAtCutMs_));
  if (ceilingBps_ > 0) lastCeilingMs_ = s.nowMs;
  if (queue && delivered > 0) {
    if (ceilingBps_ > 0 && delayAtCutMs_ > 0 && queueDelay < kReliefShare * delayAtCutMs_) {
      // The queue drains since the last cut: it was ours. Wait for it.
      relief_ = true;
      cutsWithoutRelief_ = 0;
    } else if (s.nowMs - lastCutMs_ >= kCutSpacingMs) {
      const double current = ceilingBps_ > 0 ? ceilingBps_ : static_cast<double>(tier.videoBps);
      const double fecShare = 1.0 + tier.fecPercent / 100.0;
      double next = std::max(floorBps, kCeilingShare * std::min(delivered / fecShare, current));
      // Below a ceiling already in force the delivered rate is the sender's own unless the path
      // shows it full: a cut then would lower the next, and the one after.
      if (ceilingBps_ > 0 && !saturated && !dropping) next = current;
      if (next < current) {
        ceilingBps_ = next;
        out.ceilingBps = next;
        out.ceilingTrigger = overuse ? "delay-growing" : delayHigh ? "queue-delay"
                                                                  : "datagrams-missing";
        lastCeilingMs_ = s.nowMs;
        noteCongested(s.nowMs, delivered);
        if (!relief_ && followed) ++cutsWithoutRelief_;
      }
      lastCutMs_ = s.nowMs;
      delayAtCutMs_ = queueDelay;
    }
    // Cuts that did not move the delay, with nothing going missing: the path's offset moved
    // (a busy host or viewer, a longer route), not a queue of ours. Relearn the base.
    if (delayHigh && !overuse && !ours && !corroborated && !relief_ && followed &&
        cutsWithoutRelief_ >= kOffsetCuts) {
      const double level = s.rttMinBaseMs > 0 ? s.rttMinBaseMs : s.rttTrendMs;
      baseBuckets_.fill(0);
      baseBuckets_[0] = level;
      longBaseMs_ = level;
      ceilingBps_ = 0;
      out.ceilingBps = 0;
      out.ceilingTrigger = "offset-relearn";
      cutsWithoutRelief_ = 0;
      delayAtCutMs_ = 0;
      farSinceMs_ = 0;
    }
  } else if (ceilingBps_ > 0 && !queue && trend_.signal() != DelayTrend::Signal::kOverusing &&
             s.nowMs - lastRaiseMs_ >= kRaiseEveryMs && s.nowMs - lastCutMs_ >= 2 * kCutSpacingMs) {
    // Room again: climb back towards the tier, slowly near the rate that congested.
    // Delivering well above that rate with no queue: the path has widened since.
    const bool near = congestedAtBps_ > 0 &&
                      ceilingBps_ * (1.0 + tier.fecPercent / 100.0) >= 0.9 * congestedAtBps_ &&
                      delivered <= 1.1 * congestedAtBps_;
    double next = ceilingBps_ * (near ? kRaiseNear : kRaiseFar);
    lastRaiseMs_ = s.nowMs;
    if (next >= tier.videoBps) {
      next = 0;
      out.ceilingTrigger = "lifted";
    } else {
      out.ceilingTrigger = "clean-raise";
    }
    ceilingBps_ = next;
    out.ceilingBps = next;
    relief_ = false;
    cutsWithoutRelief_ = 0;
    delayAtCutMs_ = 0;
  }
  // A ceiling far below the tier's rate, on a queue shown to be the path's: the tier does not
  // fit; step to one that does.
  const bool confirmed = relief_ || ours || corroborated || dropping || !followed;
  if (ceilingBps_ > 0 && ceilingBps_ < kFarShare * tier.videoBps && confirmed) {
    if (farSinceMs_ == 0) farSinceMs_ = s.nowMs;
  } else {
    farSinceMs_ = 0;
  }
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
  delivered_.add(s.nowMs, s.packetsReceived, sent, interval);
  if (s.rttTrendMs > 0) trend_.addSample(s.nowMs, s.rttTrendMs);
  const double echoMissing = echoShortfall(s);
  lastEchoMissing_ = echoMissing;
  // RTTs taken while the path drops the host's own stamps are a full queue's, not the base.
  if (echoMissing < kEchoShortfallShare) updateLongBase(s);
  if (lastTier_ >= 0 && v.tierIndex >= 0 && v.tierIndex < lastTier_) lastUpgradeMs_ = s.nowMs;
  if (v.tierIndex != lastTier_) farSinceMs_ = 0;
  lastTier_ = v.tierIndex;
  if (lastUpgradeMs_ > 0 && s.nowMs - lastUpgradeMs_ >= kClimbFailWindowMs) {
    // The climb held: a tier above the remembered rate that holds is the path widened again.
    climbMemoryMs_ = kClimbMemoryMs;
    lastUpgradeMs_ = 0;
    if (v.tierIndex >= 0 && tierWireBps(v.tierIndex) > congestedAtBps_) congestedAtBps_ = 0;
  }
  PathAction none;
  fillClimbGuard(s.nowMs, v, none);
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
  // Probe traffic is not the video's: its queueing says nothing about the tier. The RTT
  // trend carries the probe's queue a little longer, so the delay rules wait for it to drain.
  if (v.probeBusy || s.nowMs < v.quietUntilMs) {
    clearWindow();
    cleanSinceMs_ = 0;
    trend_.reset();
    probeSettleUntilMs_ = std::max(v.quietUntilMs, s.nowMs) + kProbeSettleMs;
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
    // A second probe that does not confirm the first one's climb above the remembered rate:
    // the first read a burst allowance or a queue, not room. As a climb that failed.
    if (confirming_ && !upgraded && !v.upgradeAwaitsConfirmation && congestedAtBps_ > 0) {
      climbMemoryMs_ =
          std::min(std::max(climbMemoryMs_ * 2, kClimbFailedMemoryMs), kClimbMemoryMaxMs);
      congestedAtMs_ = s.nowMs;
    }
    confirming_ = false;
    confirmUpgrade_ = !upgraded && v.upgradeAwaitsConfirmation && v.tierIndex > 0;
    if (confirmUpgrade_) {
      nextReprobeAtMs_ = lastReprobeMs_ + kFastReprobeMs;
    } else if (fastReprobesLeft_ > 0 && !upgraded) {
      nextReprobeAtMs_ = s.nowMs + kFastReprobeMs;
    } else {
      fastReprobesLeft_ = 0;
      reprobeBackoffMs_ =
          upgraded ? kReprobeFirstMs
                   : std::min(reprobeBackoffMs_ * 2, std::max(kReprobeMaxBackoffMs, reprobeBackoffMs_));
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
  const bool settling = s.nowMs < probeSettleUntilMs_;
  const bool delayCongested =
      !settling && queueDelay >= std::max(kQueueDelayMinMs, kQueueDelayShare * longBaseMs_);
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
  // The host's own sight: stamped datagrams whose echo never came back. A viewer's report of
  // everything received does not hide a path that drops.
  const bool hostCorroborated = echoMissing >= kEchoShortfallShare;
  // The viewer reports everything arrived while a quarter of the host's stamps never came back
  // over the same window, report after report: its word is not the path's, and neither is its
  // probe's. The rate the path congested at then bounds climbs as long as after a climb that
  // failed.
  const bool contradicted = hostCorroborated && viewerWindowMissing_ >= 0 &&
                            viewerWindowMissing_ < kCleanShortfallShare;
  contradictedReports_ = contradicted ? contradictedReports_ + 1 : 0;
  if (contradictedReports_ >= kContradictedReports) {
    climbMemoryMs_ = std::max(climbMemoryMs_, kClimbFailedMemoryMs);
  }
  // A queue shown to be ours: lowering the rate drained it.
  const bool queueing = delayCongested && (corroborated || hostCorroborated || relief_);
  const bool lossy = loss >= kLossShare && (corroborated || delayCongested);
  in.congested = dropping || queueing || lossy || s.senderQueueAgeMs >= kCongestedQueueAgeMs;
  in.lossOnly = lossy && !dropping && !queueing && !delayCongested && !hostCorroborated &&
                trend_.signal() != DelayTrend::Signal::kOverusing &&
                s.senderQueueAgeMs < kCongestedQueueAgeMs;
  in.frames = frames;
  in.framesLost = frames >= kMinFramesForLoss ? s.framesLost : 0;
  // A fifth of the datagrams gone in two readings in a row is no time for single steps: the
  // picture is breaking up or about to.
  in.emergency = dropping || (frozenLong && (corroborated || loss >= kFrozenLossShare)) ||
                 s.senderQueueAgeMs >= kEmergencyQueueAgeMs ||
                 echoMissing >= 2 * kEchoShortfallShare;
  // Clean is the path's word alone: the sender's own backlog at a tier too small for the
  // picture (a full-screen video at the quality floor) says nothing of a path that has widened,
  // and a reprobe is how that shows.
  // A ceiling in force is the path carrying less than the tier: nothing to probe for.
  const bool clean = !corroborated && !frozenLong && !hostCorroborated && ceilingBps_ == 0 &&
                     !(delayCongested && relief_);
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

  // --- the path's ceiling: the rate it delivers, below the tier's when it carries less
  steerCeiling(s, v, delayCongested, queueing, corroborated || hostCorroborated, none);
  fillClimbGuard(s.nowMs, v, none);

  // --- downgrade (the governor may defer one; the ceiling acts meanwhile)
  if (v.tierIndex < net::kWanFloorIndex && s.nowMs >= deferUntilMs_) {
    if (farSinceMs_ > 0 && s.nowMs - farSinceMs_ >= kFarHoldMs) {
      PathAction a = none;
      a.kind = PathAction::Kind::kDowngrade;
      a.deliveredBps = delivered_.bps();
      int32_t target = v.tierIndex + 1;
      while (target < net::kWanFloorIndex &&
             config_.wanTierTable[static_cast<size_t>(target)].videoBps > ceilingBps_) {
        ++target;
      }
      a.step = target - v.tierIndex;
      a.reason = "WAN_DOWNGRADE_RTT";
      a.trigger = "ceiling-below-tier";
      noteCongested(s.nowMs, a.deliveredBps);
      return a;
    }
    const Interval& newest = window_[(next_ + kWindow - 1) % kWindow];
    const Interval& previous = window_[(next_ + kWindow - 2) % kWindow];
    if (count_ >= 2 && newest.emergency && previous.emergency) {
      PathAction a = none;
      a.kind = PathAction::Kind::kDowngrade;
      a.deliveredBps = deliveredBps();
      a.step = stepToFit(v.tierIndex, a.deliveredBps, 2);
      noteCongested(s.nowMs, a.deliveredBps);
      a.reason = "EMERGENCY_RTT";
      a.trigger = frozenLong ? "freeze"
                  : s.senderQueueAgeMs >= kEmergencyQueueAgeMs ? "sender-queue"
                                                               : "datagrams-missing";
      if (s.senderQueueAgeMs < kEmergencyQueueAgeMs && !frozenLong && !dropping &&
          hostCorroborated) {
        a.trigger = "echoes-missing";
      }
      return a;
    }
    if (count_ == kWindow) {
      int congested = 0;
      for (const Interval& i : window_) congested += i.congested ? 1 : 0;
      const Interval& oldest = window_[next_];
      // Lost frames alone, the delay at its base throughout: a step down only for loss a
      // picture cannot bear (a tenth of the window's frames), and it is no word on the rate.
      bool rateEvidence = false;
      double windowFrames = 0, windowLost = 0;
      for (const Interval& i : window_) {
        rateEvidence = rateEvidence || (i.congested && !i.lossOnly);
        windowFrames += i.frames;
        windowLost += i.framesLost;
      }
      const bool bearableLoss =
          !rateEvidence && (windowFrames < kMinFramesForLoss || windowLost < kLossShare * windowFrames);
      if (congested >= kCongestedOf && newest.atMs - oldest.atMs >= kMinEvidenceSpanMs &&
          !bearableLoss) {
        PathAction a = none;
        a.kind = PathAction::Kind::kDowngrade;
        a.deliveredBps = deliveredBps();
        noteCongested(s.nowMs, a.deliveredBps, rateEvidence);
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

  // --- reprobe: none while the climb guard holds every tier above this one
  if (!clean) return none;
  if (none.climbBestIndex >= 0 && none.climbBestIndex >= v.tierIndex) return none;
  const int32_t phase = v.tierIndex >= net::kWanFloorIndex ? 2 : 1;
  PathAction probe = none;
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
  deferUntilMs_ = 0;
  confirmUpgrade_ = false;
  // The larger validation probe follows a climb, not a step down.
  climbWithValidation_ = false;
  clearWindow();
  cleanSinceMs_ = 0;
  fastReprobesLeft_ = 0;
  // The back-off is kept: a path that keeps congesting is not probed every 5 s.
  nextReprobeAtMs_ = nowMs + std::max({kReprobeFirstMs, reprobeBackoffMs_, failedClimbBackoffMs_});
  // The tier's own rate starts afresh (the governor lifted its ceiling with the tier); the
  // rate it congested at still bounds the climbs.
  ceilingBps_ = 0;
  lastCeilingMs_ = 0;
  relief_ = false;
  cutsWithoutRelief_ = 0;
  delayAtCutMs_ = 0;
  farSinceMs_ = 0;
  lastCutMs_ = nowMs;
}

void PathAdaptation::noteDeferred(int64_t nowMs, int64_t untilMs) {
  deferUntilMs_ = std::max(untilMs, nowMs + config_.feedbackIntervalMs);
}

void PathAdaptation::noteReprobeStarted(int64_t nowMs, int32_t tierIndex, int32_t phase) {
  lastReprobeMs_ = nowMs;
  lastReprobePhase_ = phase;
  confirming_ = confirmUpgrade_;
  confirmUpgrade_ = false;
  reprobeFromTier_ = tierIndex;
  nextReprobeAtMs_ = 0;
  if (fastReprobesLeft_ > 0) --fastReprobesLeft_;
  clearWindow();
  cleanSinceMs_ = 0;
}

}  // namespace quendix::host
