// The governor's sender-pressure inputs: what one target's queue and sender show between two
// feedback samples (a table of readings), the NACK answers the queue records, and the frame
// deadline a governor decision hands the sender.
#include <gtest/gtest.h>

#include <vector>

#include "host_send/SenderCounters.h"
#include "host_send/SenderPressure.h"
#include "host_send/SenderQueue.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

struct Step {
  const char* name;
  SenderPressureReading reading;
  SenderPressure want;
};

SenderPressureReading reading(int64_t nowMs, uint32_t skips) {
  SenderPressureReading r;
  r.nowMs = nowMs;
  r.preEncodeSkips = skips;
  return r;
}

// The cumulative counters the second reading reaches; the readings after it keep them.
void keepCounters(SenderPressureReading& r) {
  r.queue.sendErrors = 8;
  r.queue.nackDatagramsDropped = 2;
  r.queue.nackBatchesQueued = 5;
  r.queue.nackDatagramsQueued = 41;
}

TEST(SenderPressureTest, ReadingsBecomeTheGovernorsInputs) {
  std::vector<Step> steps;
  {
    // The first reading only sets the starting points of the counters.
    SenderPressureReading r = reading(1000, 40);
    r.queue.sendErrors = 7;
    r.queue.nackBatchesQueued = 3;
    r.queue.nackDatagramsQueued = 30;
    r.queue.sendUsAverage = 2500;
    r.queue.framesWaiting = 1;
    r.lastQueueAgeMs = 4;
    SenderPressure w;
    w.slowEmaUs = 2500;
    w.queueDepth = 1;
    w.queueAgeMs = 4;
    steps.push_back({"first reading", r, w});
  }
  {
    // Half a second later: 3 skips (6 a second) hold the encoder back; two NACKs answered
    // 100 ms ago keep the path repairing; a failed send and two dropped repairs.
    SenderPressureReading r = reading(1500, 43);
    keepCounters(r);
    r.queue.lastNackAgeMs = r.nowMs - 1400;
    r.queue.sendUsAverage = 9100;
    r.queue.framesWaiting = 2;
    r.queue.lastFrameQueueAgeMs = 35;  // one frame behind a keyframe: not limited by itself
    r.lastQueueAgeMs = 12;
    r.wouldBlockStreak = 3;
    SenderPressure w;
    w.preSkip = 3;
    w.secondPressure = 3;
    w.slowEmaUs = 9100;
    w.senderLimited = true;
    w.queueDepth = 2;
    w.queueAgeMs = 12;
    w.senderBlocked = true;
    w.nackActiveUntilMs = 1400 + SenderPressureTracker::kNackActiveMs;
    w.nack.nackCount = 2;
    w.nack.repairCount = 11;
    w.nack.lastReason = "nack";
    w.nack.lastDetail = "batches=2 datagrams=11";
    steps.push_back({"pressure", r, w});
  }
  {
    // One skip in a second is not sender-limited; frames that waited over 30 ms at two
    // readings in a row are.
    SenderPressureReading r = reading(2500, 44);
    keepCounters(r);
    r.queue.lastNackAgeMs = r.nowMs - 1400;
    r.queue.lastFrameQueueAgeMs = 31;
    r.lastQueueAgeMs = 31;
    SenderPressure w;
    w.preSkip = 1;
    w.senderLimited = true;
    w.queueAgeMs = 31;
    w.nackActiveUntilMs = 1400 + SenderPressureTracker::kNackActiveMs;
    steps.push_back({"queue age", r, w});
  }
  {
    // Calm: the NACK window has run out, one skip in a second is below the limit.
    SenderPressureReading r = reading(3500, 45);
    keepCounters(r);
    r.queue.lastNackAgeMs = r.nowMs - 1400;
    r.queue.lastFrameQueueAgeMs = 30;
    r.lastQueueAgeMs = 30;
    SenderPressure w;
    w.preSkip = 1;
    w.queueAgeMs = 30;
    steps.push_back({"calm", r, w});
  }
  for (const int64_t at : {3550, 3600}) {
    // At 24 frames a second a frame paced over its whole interval keeps the next one waiting
    // about 42 ms, reading after reading: the sender keeps up.
    SenderPressureReading r = reading(at, 45);
    keepCounters(r);
    r.queue.lastFrameQueueAgeMs = 45;
    r.lastQueueAgeMs = 45;
    r.fps = 24;
    SenderPressure w;
    w.queueAgeMs = 45;
    steps.push_back({"a frame interval at 24 fps", r, w});
  }
  {
    // One frame that waited behind a keyframe is no limit of the sender.
    SenderPressureReading r = reading(3700, 45);
    keepCounters(r);
    r.queue.lastFrameQueueAgeMs = 90;
    r.lastQueueAgeMs = 90;
    SenderPressure w;
    w.queueAgeMs = 90;
    steps.push_back({"one slow frame", r, w});
  }
  {
    // A restarted target counts from 0: its counters are taken as they stand.
    SenderPressureReading r = reading(4000, 2);
    r.queue.sendErrors = 1;
    r.queue.nackBatchesQueued = 1;
    r.queue.nackDatagramsQueued = 4;
    r.queue.lastNackAgeMs = 100;
    SenderPressure w;
    w.preSkip = 2;
    w.secondPressure = 1;
    w.senderLimited = true;  // 2 skips in half a second
    w.nackActiveUntilMs = 3900 + SenderPressureTracker::kNackActiveMs;
    w.nack.nackCount = 1;
    w.nack.repairCount = 4;
    w.nack.lastReason = "nack";
    w.nack.lastDetail = "batches=1 datagrams=4";
    steps.push_back({"restarted counters", r, w});
  }

  SenderPressureTracker tracker;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const SenderPressure got = tracker.next(step.reading);
    const SenderPressure& w = step.want;
    EXPECT_EQ(got.preSkip, w.preSkip);
    EXPECT_EQ(got.secondPressure, w.secondPressure);
    EXPECT_EQ(got.slowEmaUs, w.slowEmaUs);
    EXPECT_EQ(got.senderLimited, w.senderLimited);
    EXPECT_EQ(got.queueDepth, w.queueDepth);
    EXPECT_EQ(got.queueAgeMs, w.queueAgeMs);
    EXPECT_EQ(got.senderBlocked, w.senderBlocked);
    EXPECT_EQ(got.nackActiveUntilMs, w.nackActiveUntilMs);
    EXPECT_EQ(got.nack.nackCount, w.nack.nackCount);
    EXPECT_EQ(got.nack.repairCount, w.nack.repairCount);
    EXPECT_EQ(got.nack.lastReason, w.nack.lastReason);
    EXPECT_EQ(got.nack.lastDetail, w.nack.lastDetail);

    CongestionInputs in;
    in.lossRate = 0.25;  // the viewer's share stays as it was
    applySenderPressure(got, in);
    EXPECT_EQ(in.preSkip, w.preSkip);
    EXPECT_EQ(in.secondPressureCount, w.secondPressure);
    EXPECT_EQ(in.slowEma, w.slowEmaUs);
    EXPECT_EQ(in.senderLimited, w.senderLimited);
    EXPECT_EQ(in.queueDepth, w.queueDepth);
    EXPECT_EQ(in.queueAgeMs, w.queueAgeMs);
    EXPECT_EQ(in.senderBlocked, w.senderBlocked);
    EXPECT_EQ(in.nackActiveUntilMs, w.nackActiveUntilMs);
    EXPECT_EQ(in.lossRate, 0.25);
  }
}

TEST(SenderPressureTest, TheQueueRecordsTheNacksItAnswers) {
  platform::FakeClock clock;
  clock.advanceMs(5000);
  SenderQueue q(clock);
  EXPECT_EQ(q.snapshotStats().nackBatchesQueued, 0u);
  EXPECT_EQ(q.snapshotStats().lastNackAgeMs, -1);
  q.pushRepairs({std::vector<uint8_t>(40, 1), std::vector<uint8_t>(40, 2)},
                SenderQueue::RepairLane::kNack);
  clock.advanceMs(250);
  q.pushRepairs({std::vector<uint8_t>(40, 3)}, SenderQueue::RepairLane::kNack);
  // A recovery keyframe's repairs and an empty answer are not NACK evidence.
  clock.advanceMs(250);
  q.pushRepairs({std::vector<uint8_t>(40, 4)}, SenderQueue::RepairLane::kRecoveryIdr);
  q.pushRepairs({}, SenderQueue::RepairLane::kNack);
  const SenderQueueStats s = q.snapshotStats();
  EXPECT_EQ(s.nackBatchesQueued, 2u);
  EXPECT_EQ(s.nackDatagramsQueued, 3u);
  EXPECT_EQ(s.lastNackAgeMs, 250);
}

TEST(SenderPressureTest, TheGovernorsDeadlineReachesTheSender) {
  struct Case {
    const char* name;
    bool enabled;
    int32_t ratio;
    int32_t mode;
    uint32_t senderRatio;
  } cases[] = {
      {"clean: strict deadline", true, 50, 1, 50},
      {"pressure relax", true, 85, 1, 85},
      {"on without a ratio: the sender's own", true, 0, 1, 0},
      {"off: the sender's own setting", false, 85, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SenderControls controls;
    controls.deadlineMode = 0;
    controls.deadlineRatioPercent = 77;
    ApplyDecision d;
    d.deadlineEnabled = c.enabled;
    d.deadlineRatioPercent = c.ratio;
    applyDeadlinePacing(controls, d);
    EXPECT_EQ(controls.deadlineMode.load(), c.mode);
    EXPECT_EQ(controls.deadlineRatioPercent.load(), c.senderRatio);
  }
}

}  // namespace
}  // namespace quendix::host
