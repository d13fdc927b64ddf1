#include "host_send/PathAdaptation.h"

#include <algorithm>
#include <cmath>

#include "host_send/FramePacketiser.h"
#include "net/VideoPacketHeader.h"

namespace quendix::host {

PathAdaptation::PathAdaptation(const net::CongCtrlConfig& config)
    : config_(config), planner_(config) {}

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

namespace {
// Whole datagrams carry a header beside each shard.
constexpr double kDatagramShare =
    static_cast<double>(net::kVideoDatagramBytes) / static_cast<double>(net::kVideoShardBytes);
}  // namespace

double PathAdaptation::knownPathBps(double probeCapacityBps) const {
  double read = std::max(0.0, probeCapacityBps);
  const double congestedAt = planner_.congestedAtBps();
  if (congestedAt > 0) read = std::min(read, congestedAt);
  if (ceilingWireBps_ > 0) read = std::min(read, ceilingWireBps_);
  return std::max(delivered_.bps(), read);
}

double PathAdaptation::agreedOrEchoedBps() const {
  const double agreed = delivered_.bps();
  if (agreed > 0 && lastReportMs_ > 0 &&
      lastSampleMs_ - lastReportMs_ <= 3 * config_.feedbackIntervalMs) {
    return agreed;
  }
  return echoDeliveredBps_ > 0 ? echoDeliveredBps_ : agreed;
}

double PathAdaptation::tierVideoWireBps(int32_t index) const {
  const net::WanTier& t =
      config_.wanTierTable[static_cast<size_t>(std::clamp(index, 0, net::kWanTierCount - 1))];
  return t.videoBps * (1.0 + t.fecPercent / 100.0) * kDatagramShare;
}

double PathAdaptation::ceilingWireBps() const {
  const int32_t tier = std::clamp(lastTier_, 0, net::kWanTierCount - 1);
  const net::WanTier& t = config_.wanTierTable[static_cast<size_t>(tier)];
  return ceilingBps_ * (1.0 + t.fecPercent / 100.0) * kDatagramShare;
}

double PathAdaptation::tierWireBps(int32_t index) const {
  const net::WanTier& t =
      config_.wanTierTable[static_cast<size_t>(std::clamp(index, 0, net::kWanTierCount - 1))];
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
  if (s.fromViewer && std::isfinite(s.packetsReceived) && s.packetsReceived > 0) {
    reportedTotal_ += s.packetsReceived;
  }
  echoCounts_.push_back({s.nowMs, s.dataPacketsSent, s.echoesReceived, reportedTotal_});
  const double rtt = std::clamp(s.rttTrendMs, 0.0, 5000.0);
  const int64_t keep = kEchoWindowMs + static_cast<int64_t>(rtt) + 2000;
  while (echoCounts_.size() > 2 && s.nowMs - echoCounts_.front().atMs > keep) {
    echoCounts_.pop_front();
  }
  // Counts at time t by linear interpolation; false before the first record.
  // Which count: 0 sent, 1 echoes, 2 what the viewer reported received.
  auto count = [](const EchoCount& e, int which) {
    return which == 0   ? static_cast<double>(e.sent)
           : which == 1 ? static_cast<double>(e.echoes)
                        : e.reported;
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
  if (!at(now - rtt, 0, sentNew) || !at(now - rtt - w, 0, sentOld) || !at(now, 1, echoNew) ||
      !at(now - w, 1, echoOld)) {
    return 0;
  }
  const double expected = (sentNew - sentOld) / static_cast<double>(kStampEveryDataPackets);
  echoDeliveredBps_ = std::max(0.0, echoNew - echoOld) *
                      static_cast<double>(kStampEveryDataPackets) *
                      static_cast<double>(net::kVideoDatagramBytes) * 8 / (w / 1000.0);
  if (expected < kMinEchoesExpected) return 0;
  // What the viewer says reached it over the same window, against the same datagrams sent.
  double reportedNew = 0, reportedOld = 0;
  if (s.fromViewer && at(now, 2, reportedNew) && at(now - w, 2, reportedOld) && sentNew > sentOld) {
    viewerWindowMissing_ =
        std::clamp(1 - (reportedNew - reportedOld) / (sentNew - sentOld), 0.0, 1.0);
  }
  return std::clamp(1 - (echoNew - echoOld) / expected, 0.0, 1.0);
}

void PathAdaptation::noteCongested(int64_t nowMs, double deliveredBps, bool rateEvidence) {
  planner_.noteCongested(nowMs, deliveredBps, rateEvidence, queueShown_);
}

void PathAdaptation::updateClimbGuard(int64_t nowMs, const PathView& v) {
  const bool ceilingActive =
      ceilingBps_ > 0 || (lastCeilingMs_ > 0 && nowMs - lastCeilingMs_ < kCeilingQuietMs);
  planner_.updateClimbGuard(nowMs, v, ceilingActive);
}

void PathAdaptation::relearnBase(const PathSample& s, PathAction& out) {
  const double level = s.rttMinBaseMs > 0 ? s.rttMinBaseMs : s.rttTrendMs;
  baseBuckets_.fill(0);
  baseBuckets_[0] = level;
  longBaseMs_ = level;
  ceilingBps_ = 0;
  ceilingWireBps_ = 0;
  out.ceilingBps = 0;
  out.ceilingTrigger = "offset-relearn";
  cutsWithoutRelief_ = 0;
  delayAtCutMs_ = 0;
  farSinceMs_ = 0;
}

void PathAdaptation::raiseCeiling(const PathSample& s, const net::WanTier& tier, double delivered,
                                  PathAction& out) {
  // Room again: climb back towards the tier, slowly near the rate that congested.
  // Delivering well above that rate with no queue: the path has widened since.
  const double congestedAt = planner_.congestedAtBps();
  const bool near = congestedAt > 0 &&
                    ceilingBps_ * (1.0 + tier.fecPercent / 100.0) >= 0.9 * congestedAt &&
                    delivered <= 1.1 * congestedAt;
  double next = ceilingBps_ * (near ? kRaiseNear : kRaiseFar);
  lastRaiseMs_ = s.nowMs;
  if (next >= tier.videoBps) {
    next = 0;
    out.ceilingTrigger = "lifted";
    liftedAtMs_ = s.nowMs;
    liftedDelayMs_ = queueDelayMs(s);
  } else {
    out.ceilingTrigger = "clean-raise";
  }
  if (ceilingBps_ > 0) ceilingWireBps_ = next > 0 ? ceilingWireBps_ * next / ceilingBps_ : 0;
  ceilingBps_ = next;
  out.ceilingBps = next;
  out.ceilingWireBps = ceilingWireBps_;
  relief_ = false;
  cutsWithoutRelief_ = 0;
  delayAtCutMs_ = 0;
}

void PathAdaptation::steerCeiling(const PathSample& s, const PathView& v, bool delayHigh, bool ours,
                                  bool corroborated, PathAction& out) {
  const net::WanTier& tier = config_.wanTierTable[static_cast<size_t>(v.tierIndex)];
  const double delivered = agreedOrEchoedBps();
  const double queueDelay = queueDelayMs(s);
  const bool overuse = trend_.signal() == DelayTrend::Signal::kOverusing;
  // The viewer's missing datagrams lower the ceiling only with a queue to show for them or the
  // host's own echoes missing too: a path that drops for our rate has a full queue; without
  // one the shortfall is not the rate's (or the count is not the path's).
  const bool dropping = (lastMissing_ >= kShortfallShare && (delayHigh || lastEchoEvidence_)) ||
                        (lastEchoEvidence_ && lastEchoMissing_ >= 2 * kEchoShortfallShare);
  const bool queue = delayHigh || overuse || dropping;
  const double floorBps = config_.wanTierTable[net::kWanTierCount - 1].videoBps;
  // An encoder that sends well over the rate it is asked for does not follow the cuts: a delay
  // they did not move says nothing of the path's offset.
  const double sending = sentBps();
  const auto fec = static_cast<uint32_t>(std::max(0, tier.fecPercent));
  const bool followed = ceilingBps_ <= 0 || sending <= 0 ||
                        sending <= kFollowShare * wireBpsFor(ceilingBps_, tier.fps, fec);
  // The path is full: more goes in than comes out, the host's own stamps go missing, or the
  // queue keeps growing past where it stood at the last cut (the trend lags a cut by seconds).
  // What reaches the viewer then is the path's rate; otherwise it is the sender's own.
  const bool saturated =
      lastMissing_ >= kSaturatedShortfallShare || lastEchoEvidence_ ||
      (overuse && (ceilingBps_ <= 0 || queueDelay > kStillGrowingShare * delayAtCutMs_));
  if (ceilingBps_ > 0) lastCeilingMs_ = s.nowMs;
  if (queue && delivered > 0) {
    if (ceilingBps_ > 0 && delayAtCutMs_ > 0 && queueDelay < kReliefShare * delayAtCutMs_) {
      // The queue drains since the last cut: it was ours. Wait for it.
      relief_ = true;
      cutsWithoutRelief_ = 0;
    } else if (s.nowMs - lastCutMs_ >= kCutSpacingMs) {
      const double current = ceilingBps_ > 0 ? ceilingBps_ : static_cast<double>(tier.videoBps);
      // The delivered rate is whole datagrams with their parity; the ceiling is the video's.
      const double video = delivered / ((1.0 + tier.fecPercent / 100.0) * kDatagramShare);
      double next = std::max(floorBps, kCeilingShare * std::min(video, current));
      // Below a ceiling already in force the delivered rate is the sender's own unless the path
      // shows it full: a cut then would lower the next, and the one after.
      if (ceilingBps_ > 0 && !saturated && !dropping) next = current;
      if (next < current) {
        if (ceilingBps_ <= 0) noteRecut(s.nowMs, tier, delivered, queueDelay, next);
        ceilingBps_ = next;
        ceilingWireBps_ = kCeilingShare * delivered;
        out.ceilingBps = next;
        out.ceilingWireBps = ceilingWireBps_;
        out.ceilingTrigger = overuse     ? "delay-growing"
                             : delayHigh ? "queue-delay"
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
      relearnBase(s, out);
    }
  } else if (ceilingBps_ > 0 && !queue && trend_.signal() != DelayTrend::Signal::kOverusing &&
             s.nowMs - lastRaiseMs_ >= kRaiseEveryMs && s.nowMs - lastCutMs_ >= 2 * kCutSpacingMs) {
    raiseCeiling(s, tier, delivered, out);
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
// the viewer; at least `least`, never past the quality floor, and no more than two tiers unless
// the path delivers less than half the tier's need.
int32_t PathAdaptation::stepToFit(int32_t tierIndex, double delivered, int32_t least) const {
  const int32_t floor = net::kWanFloorIndex;
  int32_t target = std::min(tierIndex + least, floor);
  if (delivered > 0) {
    while (target < floor && config_.wanTierTable[static_cast<size_t>(target)].linkBps >
                                 kDeliveredShare * delivered) {
      ++target;
    }
    const double need = config_.wanTierTable[static_cast<size_t>(tierIndex)].linkBps;
    if (delivered >= kNarrowedShare * need) {
      target = std::min(target, tierIndex + std::max(least, kMostTiersAtOnce));
    }
  }
  return std::max(0, target - tierIndex);
}

PathSignals PathAdaptation::estimate(const PathSample& s) {
  // Data datagrams sent since the previous report; -1 when the count is unknown or restarted
  // (a rebuilt sender counts from 0). The viewer counts over its own interval, the host between
  // two arrivals: reports that arrive bunched or late make that span another length, and a gap
  // of several intervals (reports not sent, an unfocused viewer) says nothing of the path.
  PathSignals g;
  const int64_t span = lastSampleMs_ > 0 ? s.nowMs - lastSampleMs_ : 0;
  const int64_t interval = config_.feedbackIntervalMs;
  if (s.fromViewer && s.dataPacketsSent > 0 && lastSent_ > 0 && s.dataPacketsSent >= lastSent_ &&
      span > 0 && span <= interval * 3) {
    g.sent = static_cast<double>(s.dataPacketsSent - lastSent_);
  }
  lastSent_ = s.dataPacketsSent;
  lastSampleMs_ = s.nowMs;
  if (s.fromViewer) lastReportMs_ = s.nowMs;
  g.spanMs = span;
  if (s.fromViewer) delivered_.add(s.nowMs, s.packetsReceived, g.sent, interval);
  if (s.rttTrendMs > 0) trend_.addSample(s.nowMs, s.rttTrendMs);
  g.overuse = trend_.signal() == DelayTrend::Signal::kOverusing;
  g.echoMissing = echoShortfall(s);
  lastEchoMissing_ = g.echoMissing;
  // RTTs taken while the path drops the host's own stamps are a full queue's, not the base.
  // Stamps missing with nothing else amiss are the viewer's uplink losing echoes.
  if (!(g.echoMissing >= kEchoShortfallShare &&
        (lastMissing_ >= kCleanShortfallShare || g.overuse))) {
    updateLongBase(s);
  }
  g.queueDelayMs = queueDelayMs(s);
  planner_.noteQueueDelay(g.queueDelayMs);
  g.settling = s.nowMs < probeSettleUntilMs_;
  g.delayHigh =
      !g.settling && g.queueDelayMs >= std::max(kQueueDelayMinMs, kQueueDelayShare * longBaseMs_);
  const double frames = s.fromViewer ? s.framesOk + s.framesLost : 0;
  g.frames = frames;
  g.loss = frames >= kMinFramesForLoss ? s.framesLost / frames : 0;
  g.frozenLong = s.fromViewer && s.viewerFrozen && s.freezeAgeMs >= kEmergencyFreezeMs;
  // Even while a probe's queue settles: a climb that fails right after its probe shows here.
  queueShown_ = g.queueDelayMs >= std::max(kQueueDelayMinMs, kQueueDelayShare * longBaseMs_) ||
                g.overuse || s.senderQueueAgeMs >= kCongestedQueueAgeMs;
  return g;
}

void PathAdaptation::judge(const PathSample& s, PathSignals& g, Interval& in) {
  in.atMs = s.nowMs;
  in.packets = s.fromViewer ? s.packetsReceived
                            : echoDeliveredBps_ * static_cast<double>(g.spanMs) / 1000.0 /
                                  (static_cast<double>(net::kVideoDatagramBytes) * 8);
  in.sent = g.sent;
  in.sentTotal = s.dataPacketsSent;
  in.spanMs = g.spanMs;
  g.missing = s.fromViewer ? shortfall(in) : 0;
  lastMissing_ = g.missing;
  lastLoss_ = g.loss;
  // Datagrams going missing are the path's own word. Late echoes alone are not: a busy viewer
  // or host answers them late on a path that delivers everything. Lost frames alone are not
  // either: a frame larger than the paced budget arrives too late to assemble on a clean path.
  g.dropping = g.missing >= kShortfallShare;
  g.corroborated = g.missing >= kCleanShortfallShare;
  // The host's own sight: stamped datagrams whose echo never came back, beside a queue or
  // delay growth or the viewer's own loss. A missing echo alone may be lost on the way back.
  const bool backlog = s.senderQueueAgeMs >= kCongestedQueueAgeMs;
  g.echoEvidence = g.echoMissing >= kEchoShortfallShare &&
                   (g.delayHigh || g.overuse || g.corroborated || backlog || g.loss >= kLossShare);
  lastEchoEvidence_ = g.echoEvidence;
  // The viewer reports everything arrived while the host's stamps go missing over a queue,
  // report after report: its word is not the path's, and neither is its probe's.
  const bool contradicted =
      g.echoEvidence && viewerWindowMissing_ >= 0 && viewerWindowMissing_ < kCleanShortfallShare;
  contradictedReports_ = contradicted ? contradictedReports_ + 1 : 0;
  if (contradictedReports_ >= kContradictedReports) planner_.noteContradicted(s.nowMs);
  // A queue shown to be ours: lowering the rate drained it.
  g.queueing = g.delayHigh && (g.corroborated || g.echoEvidence || relief_);
  g.lossy = g.loss >= kLossShare && (g.corroborated || g.delayHigh);
  in.congested = g.dropping || g.queueing || g.lossy || backlog;
  in.lossOnly = g.lossy && !g.dropping && !g.queueing && !g.delayHigh && !g.echoEvidence &&
                !g.overuse && !backlog;
  in.frames = g.frames;
  in.framesLost = g.frames >= kMinFramesForLoss ? s.framesLost : 0;
  // A fifth of the datagrams gone in two readings in a row is no time for single steps.
  in.emergency = g.dropping || (g.frozenLong && (g.corroborated || g.loss >= kFrozenLossShare)) ||
                 s.senderQueueAgeMs >= kEmergencyQueueAgeMs ||
                 (g.echoEvidence && g.echoMissing >= 2 * kEchoShortfallShare);
  // Clean is the path's word alone; a ceiling in force is the path carrying less than the tier.
  g.clean = !g.corroborated && !g.frozenLong && !g.echoEvidence && ceilingBps_ == 0 &&
            !(g.delayHigh && relief_);
  if (!g.clean) {
    cleanSinceMs_ = 0;
  } else if (cleanSinceMs_ == 0) {
    cleanSinceMs_ = s.nowMs;
  }
}

PathAction PathAdaptation::onSample(const PathSample& s, const PathView& v) {
  const PathSignals g0 = estimate(s);
  if (v.tierIndex != lastTier_) {
    farSinceMs_ = 0;
    recuts_ = 0;
    liftedAtMs_ = 0;
  }
  lastTier_ = v.tierIndex;
  planner_.observe(s.nowMs, v, agreedOrEchoedBps());
  PathAction none;
  updateClimbGuard(s.nowMs, v);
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
  PathSignals g = g0;
  Interval in;
  judge(s, g, in);
  // Right after a downgrade the old rate is still draining: its intervals are not evidence.
  if (s.nowMs < holdUntilMs_) return none;

  window_[next_] = in;
  next_ = (next_ + 1) % kWindow;
  count_ = std::min(count_ + 1, kWindow);

  // --- the path's ceiling: the rate it delivers, below the tier's when it carries less
  steerCeiling(s, v, g.delayHigh, g.queueing, g.corroborated || g.echoEvidence, none);
  updateClimbGuard(s.nowMs, v);

  // --- downgrade (the governor may defer one; the ceiling acts meanwhile)
  if (v.tierIndex < net::kWanFloorIndex && s.nowMs >= deferUntilMs_) {
    PathAction down = checkDowngrade(s, v, none, g);
    if (down.kind != PathAction::Kind::kNone) return down;
  }

  // --- reprobe: the planner's, when one is due and a tier above is within reach
  if (!g.clean) return none;
  const int64_t cleanFor = cleanSinceMs_ > 0 ? s.nowMs - cleanSinceMs_ : 0;
  const double sending = sentBps() > 0 ? sentBps() : tierWireBps(v.tierIndex);
  return planner_.reprobe(s.nowMs, v, cleanFor, sending, none);
}

// A ceiling cut again soon after it was lifted: the tier's rate fills the path whenever the
// ceiling lets it. Cut and lifted over and over, a queue that drains within a second never
// shows the relief that would confirm it, and the tier never steps down.
void PathAdaptation::noteRecut(int64_t nowMs, const net::WanTier& tier, double delivered,
                               double queueDelay, double cutToBps) {
  // Only while the tier's own rate on the wire fills what the path delivers, and the queue came
  // back with it (it stood lower while capped): a standing delay of a busy host does not.
  const auto fec = static_cast<uint32_t>(std::max(0, tier.fecPercent));
  const bool fills = wireBpsFor(tier.videoBps, tier.fps, fec) >= kFillsShare * delivered;
  if (!fills || queueDelay < liftedDelayMs_ + kRecutRiseMs) return;
  if (liftedAtMs_ > 0 && nowMs - liftedAtMs_ < kRecutWindowMs) {
    ++recuts_;
    recutCeilingBps_ = recuts_ == 1 ? cutToBps : std::min(recutCeilingBps_, cutToBps);
  } else {
    recuts_ = 0;
  }
}

PathAction PathAdaptation::checkDowngrade(const PathSample& s, const PathView& v,
                                          const PathAction& none, const PathSignals& g) {
  if (recuts_ >= kRecuts) {
    recuts_ = 0;
    // The tier whose wire rate fits what the ceiling let through, one down at least.
    const auto wireOf = [&](int32_t index, double videoBps) {
      const net::WanTier& t = config_.wanTierTable[static_cast<size_t>(index)];
      return wireBpsFor(videoBps, t.fps, static_cast<uint32_t>(std::max(0, t.fecPercent)));
    };
    const double fits = wireOf(v.tierIndex, recutCeilingBps_);
    int32_t target = v.tierIndex + 1;
    while (target < net::kWanFloorIndex &&
           wireOf(target, config_.wanTierTable[static_cast<size_t>(target)].videoBps) > fits) {
      ++target;
    }
    const double delivered = agreedOrEchoedBps();
    noteCongested(s.nowMs, delivered);
    return planner_.stepDown(s.nowMs, none, target - v.tierIndex, "WAN_DOWNGRADE_RTT",
                             "ceiling-recut", delivered);
  }
  if (farSinceMs_ > 0 && s.nowMs - farSinceMs_ >= kFarHoldMs) {
    int32_t target = v.tierIndex + 1;
    while (target < net::kWanFloorIndex && tierVideoWireBps(target) > ceilingWireBps()) ++target;
    const double delivered = agreedOrEchoedBps();
    noteCongested(s.nowMs, delivered);
    return planner_.stepDown(s.nowMs, none, target - v.tierIndex, "WAN_DOWNGRADE_RTT",
                             "ceiling-below-tier", delivered);
  }
  const Interval& newest = window_[(next_ + kWindow - 1) % kWindow];
  const Interval& previous = window_[(next_ + kWindow - 2) % kWindow];
  if (count_ >= 2 && newest.emergency && previous.emergency) {
    const double delivered = deliveredBps();
    noteCongested(s.nowMs, delivered);
    const char* trigger = g.frozenLong                                 ? "freeze"
                          : s.senderQueueAgeMs >= kEmergencyQueueAgeMs ? "sender-queue"
                          : !g.dropping && g.echoEvidence              ? "echoes-missing"
                                                                       : "datagrams-missing";
    return planner_.stepDown(s.nowMs, none, stepToFit(v.tierIndex, delivered, 2), "EMERGENCY_RTT",
                             trigger, delivered);
  }
  if (count_ < kWindow) return none;
  int congested = 0;
  bool rateEvidence = false;
  double windowFrames = 0, windowLost = 0;
  for (const Interval& i : window_) {
    congested += i.congested ? 1 : 0;
    rateEvidence = rateEvidence || (i.congested && !i.lossOnly);
    windowFrames += i.frames;
    windowLost += i.framesLost;
  }
  const Interval& oldest = window_[next_];
  // Lost frames alone, the delay at its base throughout: a step down only for loss a picture
  // cannot bear (a tenth of the window's frames), and it is no word on the rate.
  const bool bearableLoss =
      !rateEvidence && (windowFrames < kMinFramesForLoss || windowLost < kLossShare * windowFrames);
  if (congested < kCongestedOf || newest.atMs - oldest.atMs < kMinEvidenceSpanMs || bearableLoss) {
    return none;
  }
  const double delivered = deliveredBps();
  noteCongested(s.nowMs, delivered, rateEvidence);
  const double sending = sentBps();
  if (delivered > 0 && sending > kOverrunFactor * delivered) {
    return planner_.stepDown(s.nowMs, none, stepToFit(v.tierIndex, delivered, 1), "EMERGENCY_RTT",
                             "send-overrun", delivered);
  }
  const char* trigger = g.queueing   ? "queue-delay"
                        : g.dropping ? "datagrams-missing"
                        : g.lossy    ? "frame-loss"
                                     : "sender-queue";
  return planner_.stepDown(s.nowMs, none, 1, "WAN_DOWNGRADE_RTT", trigger, delivered);
}

PathAdaptation::Status PathAdaptation::status(int64_t nowMs) const {
  Status st;
  st.missing = lastMissing_;
  st.frameLoss = lastLoss_;
  st.cleanForMs = cleanSinceMs_ > 0 ? nowMs - cleanSinceMs_ : 0;
  const int64_t next = planner_.nextReprobeAtMs();
  st.nextReprobeInMs = next > 0 ? std::max<int64_t>(0, next - nowMs) : -1;
  st.planner = TierPlanner::stateName(planner_.state());
  return st;
}

void PathAdaptation::noteDowngrade(int64_t nowMs) {
  holdUntilMs_ = nowMs + kHoldAfterDowngradeMs;
  deferUntilMs_ = 0;
  clearWindow();
  cleanSinceMs_ = 0;
  planner_.noteDowngrade(nowMs);
  // The tier's own rate starts afresh (the governor lifted its ceiling with the tier); the
  // rate it congested at still bounds the climbs.
  ceilingBps_ = 0;
  ceilingWireBps_ = 0;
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

void PathAdaptation::noteReprobeSkipped(int64_t nowMs) { planner_.noteReprobeSkipped(nowMs); }

void PathAdaptation::noteReprobeStarted(int64_t nowMs, int32_t tierIndex, int32_t phase) {
  planner_.noteReprobeStarted(nowMs, tierIndex, phase);
  clearWindow();
  cleanSinceMs_ = 0;
}

}  // namespace quendix::host
