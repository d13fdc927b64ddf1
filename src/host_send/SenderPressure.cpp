/*
 * Compares each reading of a sender's cumulative counters with the one before and derives the
 * pressure figures for congestion control. The first reading only sets the baseline, so its
 * differences stay zero while its momentary values are already reported. A second function copies
 * the result into the congestion inputs.
 */
#include "host_send/SenderPressure.h"

#include <algorithm>
#include <cstdio>

namespace quendix::host {

namespace {

// Growth of a cumulative counter; one that went back was restarted and counts from 0.
uint32_t grown(uint32_t now, uint32_t before) { return now >= before ? now - before : now; }

}  // namespace

// The floor of 30 ms holds from 50 fps up: 60 fps would give 25 and yields 30, while 30 fps yields
// 50 and 10 fps yields 150.
uint32_t SenderPressureTracker::limitedQueueAgeMs(uint32_t fps) {
  if (fps == 0) return kLimitedQueueAgeMs;
  return std::max(kLimitedQueueAgeMs, static_cast<uint32_t>(kLimitedIntervals * 1000.0 / fps));
}

SenderPressure SenderPressureTracker::next(const SenderPressureReading& r) {
  const SenderQueueStats& q = r.queue;
  const uint32_t repairsDropped = q.nackDatagramsDropped + q.repairDatagramsDropped;
  SenderPressure p;
  if (started_) {
    p.preSkip = grown(r.preEncodeSkips, preEncodeSkips_);
    p.secondPressure = grown(q.sendErrors, sendErrors_) + grown(repairsDropped, repairsDropped_);
    p.nack.nackCount = static_cast<int32_t>(grown(q.nackBatchesQueued, nackBatches_));
    p.nack.repairCount = static_cast<int32_t>(grown(q.nackDatagramsQueued, nackDatagrams_));
  }
  p.slowEmaUs = q.sendUsAverage;
  p.queueDepth = q.framesWaiting;
  // Clamped before the cast, since a negative age would otherwise turn into a huge unsigned one.
  p.queueAgeMs = static_cast<uint32_t>(std::clamp<int64_t>(r.lastQueueAgeMs, 0, 60000));
  p.senderBlocked = r.wouldBlockStreak > 0;
  // Stays 0 on the first reading or when time has not advanced, which skips the division below.
  // One skip in 500 ms is 2 a second and counts as limited; one in 1000 ms does not exceed the
  // limit.
  const double secs = started_ && r.nowMs > lastMs_ ? (r.nowMs - lastMs_) / 1000.0 : 0.0;
  const bool ageHigh = q.lastFrameQueueAgeMs > limitedQueueAgeMs(r.fps);
  p.senderLimited =
      (secs > 0 && p.preSkip / secs > kLimitedSkipsPerSecond) || (ageHigh && queueAgeHigh_);
  // A negative age leaves the end time at 0. With now at 10000 and a NACK 500 ms old, it becomes
  // 11500.
  if (q.lastNackAgeMs >= 0 && q.lastNackAgeMs < kNackActiveMs) {
    p.nackActiveUntilMs = r.nowMs - q.lastNackAgeMs + kNackActiveMs;
  }
  if (p.nack.nackCount > 0) {
    p.nack.lastReason = "nack";
    char detail[64];
    std::snprintf(detail, sizeof detail, "batches=%d datagrams=%d", p.nack.nackCount,
                  p.nack.repairCount);
    p.nack.lastDetail = detail;
  }

  // Stored last, because everything above still needs the previous reading's values.
  started_ = true;
  queueAgeHigh_ = ageHigh;
  lastMs_ = r.nowMs;
  preEncodeSkips_ = r.preEncodeSkips;
  sendErrors_ = q.sendErrors;
  repairsDropped_ = repairsDropped;
  nackBatches_ = q.nackBatchesQueued;
  nackDatagrams_ = q.nackDatagramsQueued;
  return p;
}

void applySenderPressure(const SenderPressure& p, CongestionInputs& in) {
  in.preSkip = p.preSkip;
  in.secondPressureCount = p.secondPressure;
  in.slowEma = p.slowEmaUs;
  in.senderLimited = p.senderLimited;
  in.queueDepth = p.queueDepth;
  in.queueAgeMs = p.queueAgeMs;
  in.senderBlocked = p.senderBlocked;
  in.nackActiveUntilMs = p.nackActiveUntilMs;
}

}  // namespace quendix::host
