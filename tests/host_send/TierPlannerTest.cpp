// The tier planner's answer to a reprobe's reading: how far a climb may go (the fit rule and the
// climb guard), when it waits for a second reading, and that a lower reading moves nothing.

#include <gtest/gtest.h>

#include "host_send/PathAdaptation.h"
#include "host_send/ProbePlan.h"
#include "host_send/TierPlanner.h"
#include "net/CongCtrlConfig.h"

namespace quendix::host {
namespace {

// Tier indices: 0 = "WAN-10" ... 9 = "WAN-1".
constexpr int32_t kWan8 = 2, kWan5 = 5, kWan4 = 6, kWan7 = 3, kWan3 = 7;

net::CongCtrlConfig configWith(bool legacyDemote) {
  net::CongCtrlConfig c = net::CongCtrlConfig::instance();
  c.legacyReprobeDemote = legacyDemote;
  return c;
}

PathView onTier(int32_t tier) {
  PathView v;
  v.tierIndex = tier;
  v.isWan = true;
  v.startup = StartupState::Settled;
  return v;
}

// A planner on `tier` that learnt a bound of `boundBps` from the start-up reading at 0 ms and
// stepped down then; the view it saw.
PathView settledUnderABound(TierPlanner& planner, int32_t tier, double boundBps,
                            double deliveredBps) {
  PathView v = onTier(tier);
  v.capacityBps = boundBps;
  v.confidence = 1;
  planner.observe(0, v, deliveredBps);
  EXPECT_DOUBLE_EQ(planner.pathBoundBps(0), boundBps);
  planner.noteDowngrade(0);
  planner.updateClimbGuard(0, v, false);
  return v;
}

TEST(TierPlannerTest, AReadingClimbsNoHigherThanTheFitAndTheGuardAllow) {
  const struct {
    const char* name;
    int32_t current, candidate;
    double readingBps;
    double congestedAtBps;  // 0: the path never congested
    bool legacyDemote;
    int32_t target;
    bool deferred;
    bool distress = false;
  } cases[] = {
      // WAN-5's wire rate (2.875 Mbit/s) is the best that fits 85 % of a 4 Mbit/s reading, which
      // the buffer helped fill: the pin's WAN-8 would overrun the path.
      {"fit", kWan4, kWan8, 4e6, 0, false, kWan5, false},
      // A reading below the tier is moved to only while the path shows distress of its own.
      {"lower reading", kWan7, kWan3, 2e6, 0, false, kWan7, false},
      {"lower reading in distress", kWan7, kWan3, 2e6, 0, false, kWan3, false, true},
      {"lower reading, old demotion kept", kWan7, kWan3, 2e6, 0, true, kWan3, false},
      // Near the rate the path congested at: one tier, and only on a second reading.
      {"near the congested rate", kWan4, 0, 40e6, 3e6, false, kWan5, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const net::CongCtrlConfig config = configWith(k.legacyDemote);
    TierPlanner planner(config);
    if (k.congestedAtBps > 0) planner.noteCongested(1000, k.congestedAtBps, true, true);
    planner.updateClimbGuard(1000, onTier(k.current), false);
    const ReadingMove m = planner.planReading(k.current, k.candidate, k.readingBps, k.distress);
    EXPECT_EQ(m.target, k.target);
    EXPECT_EQ(m.deferred, k.deferred);
    EXPECT_EQ(planner.upgradeAwaitsConfirmation(), k.deferred);
    if (k.deferred) {
      const ReadingMove second = planner.planReading(k.current, k.candidate, k.readingBps);
      EXPECT_EQ(second.target, k.target);
      EXPECT_FALSE(second.deferred);
      EXPECT_FALSE(planner.upgradeAwaitsConfirmation());
    }
  }
}

// Beside the video a reading counts the video the path carried in the train's span, in the
// share the train itself arrived at: never the video as the host sent it.
TEST(TierPlannerTest, AReadingBesideTheVideoCountsWhatArrived) {
  const struct {
    const char* name;
    double arrived, designed, video, carried;
  } cases[] = {
      {"the train arrived whole", 2e6, 2e6, 3e6, 5e6},
      {"the path carried 60 % of the train", 1.2e6, 2e6, 3e6, 3e6},
      {"no video", 1.2e6, 2e6, 0, 1.2e6},
      {"nothing arrived", 0, 2e6, 3e6, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_DOUBLE_EQ(carriedBeside(k.arrived, k.designed, k.video), k.carried);
  }
}

// A path read at 3 Mbit/s under a deep buffer, where no tier above fits: once the bound's hold
// lapses a reprobe beside the video goes out sized to the room the path showed (at most 20 ms of
// its buffer over it), not to the bound and the whole buffer, which cost frames every time. A
// reading that carries no more than the bound keeps it.
TEST(TierPlannerTest, AReprobeUnderALearntBoundIsSizedToTheRoom) {
  const net::CongCtrlConfig config = configWith(false);
  TierPlanner planner(config);
  PathView v = onTier(kWan4);
  v.capacityBps = 3e6;
  v.confidence = 1;
  planner.noteQueueDelay(180);
  planner.observe(1000, v, 2e6);
  ASSERT_DOUBLE_EQ(planner.pathBoundBps(1000), 3e6);
  planner.noteDowngrade(1000);
  planner.updateClimbGuard(1000, v, false);
  const int64_t later = 1000 + 60000;
  const PathAction a = planner.reprobe(later, v, 60000, 2e6, PathAction{});
  ASSERT_EQ(a.kind, PathAction::Kind::kReprobe);
  EXPECT_LE(a.probeSustainedBps + 2e6, 3e6 * (1 + 20.0 / 200) + 1);
}

// A 10 Mbit/s path read at 9.5 on WAN-9: a train held to the room over that bound gets through
// (the buffer takes its excess), the full train that checks for a widened path finds the bound
// again. That is a confirmation: the bound holds twice as long, and the pair of reprobes (the
// full train costs frames) comes less and less often.
TEST(TierPlannerTest, AWidenedCheckThatFindsTheBoundAgainHoldsItLonger) {
  const net::CongCtrlConfig config = configWith(false);
  TierPlanner planner(config);
  constexpr int32_t kWan9 = 1;
  PathView v = settledUnderABound(planner, kWan9, 9.5e6, 7e6);
  const auto reprobeAt = [&](int64_t t, double reading) {
    const PathAction a = planner.reprobe(t, v, t, 7e6, PathAction{});
    EXPECT_EQ(a.kind, PathAction::Kind::kReprobe);
    planner.noteReprobeStarted(t, kWan9, a.phase);
    v.capacityBps = reading < 0 ? a.probeSustainedBps + 7e6 : reading;
    planner.observe(t + 500, v, 7e6);
    return a.trigger;
  };
  int64_t t = 11000;
  EXPECT_STREQ(reprobeAt(t, -1), "clean-after-downgrade");  // held to the room: all arrived
  EXPECT_DOUBLE_EQ(planner.pathBoundBps(t + 500), 0);
  t = planner.nextReprobeAtMs();
  EXPECT_STREQ(reprobeAt(t, 9.6e6), "path-widened");  // the full train: the bound again
  ASSERT_GT(planner.pathBoundBps(t + 500), 0);
  EXPECT_GT(planner.pathBoundBps(t + 500 + 15000), 0);
}

// A 10 Mbit/s path whose bound was read a little low (9.4). A train held to the room over it
// reads the path (10.0): above the bound, but short of the tenth over it the train offered. That
// is the path's limit, not a wider path: the bound rises to it and holds longer, and no full
// train (which costs frames on a short buffer) follows. Likewise a climb on a train held to the
// room that the path held back keeps the limit it read: the next train is not sized to the tier
// above, more than twice the path away.
TEST(TierPlannerTest, AReadingAtThePathsLimitIsKeptAsTheBoundNotReadAsAWiderPath) {
  const net::CongCtrlConfig config = configWith(false);
  constexpr int32_t kWan9 = 1;
  {
    SCOPED_TRACE("a train held to the room");
    TierPlanner planner(config);
    PathView v = settledUnderABound(planner, kWan9, 9.4e6, 5e6);
    const int64_t t = 11000;
    const PathAction a = planner.reprobe(t, v, t, 5e6, PathAction{});
    ASSERT_EQ(a.kind, PathAction::Kind::kReprobe);
    EXPECT_LE(a.probeSustainedBps + 5e6, 9.4e6 * 1.1 + 1);
    planner.noteReprobeStarted(t, kWan9, a.phase);
    v.capacityBps = 10.0e6;  // all the path carries: the train got 5.0 of its 5.34
    v.trainArrivedShare = 5.0e6 / a.probeSustainedBps;
    planner.observe(t + 500, v, 5e6);
    EXPECT_DOUBLE_EQ(planner.pathBoundBps(t + 500), 10.0e6);
    EXPECT_GT(planner.pathBoundBps(t + 500 + 15000), 0) << "held longer than the first time";
    const PathAction next =
        planner.reprobe(t + 500 + 3000, v, t + 3500, 5e6, PathAction{});
    EXPECT_NE(next.kind, PathAction::Kind::kReprobe) << "no widened-path check: " << next.trigger;
  }
  {
    SCOPED_TRACE("a climb on a reading the path held short");
    TierPlanner planner(config);
    PathView v = settledUnderABound(planner, kWan8, 8.5e6, 4.5e6);  // the path carries 9
    const int64_t t = 11000;
    const PathAction a = planner.reprobe(t, v, t, 4.5e6, PathAction{});
    ASSERT_EQ(a.kind, PathAction::Kind::kReprobe);
    ASSERT_LE(a.probeSustainedBps + 4.5e6, 8.5e6 * 1.1 + 1) << "held to the room";
    planner.noteReprobeStarted(t, kWan8, a.phase);
    v = onTier(kWan9);  // the governor climbed on the reading: WAN-9's wire fits 85 % of it
    v.confidence = 1;
    v.capacityBps = 9.0e6;
    v.trainArrivedShare = 0.9;
    planner.observe(t + 500, v, 4.5e6);
    EXPECT_DOUBLE_EQ(planner.pathBoundBps(t + 500), 9.0e6);
    const PathAction next = planner.reprobe(t + 5500, v, 5000, 4.5e6, PathAction{});
    EXPECT_NE(next.kind, PathAction::Kind::kReprobe)
        << "WAN-10 is out of reach while the limit holds: " << next.trigger;
  }
}

TEST(TierPlannerTest, AStepDownOrAnUnusableReadingMakesAWaitingClimbStale) {
  const net::CongCtrlConfig config = configWith(false);
  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way == 0 ? "step down" : "unusable reading");
    TierPlanner planner(config);
    planner.noteCongested(1000, 3e6, true, true);
    planner.updateClimbGuard(1000, onTier(kWan4), false);
    ASSERT_TRUE(planner.planReading(kWan4, 0, 40e6).deferred);
    if (way == 0) {
      (void)planner.stepDown(2000, PathAction{}, 1, "WAN_DOWNGRADE_RTT", "queue-delay", 2e6);
    } else {
      planner.dropPendingClimb();
    }
    // The next reading starts the count afresh: it waits again.
    EXPECT_TRUE(planner.planReading(kWan4, 0, 40e6).deferred);
  }
}

TEST(TierPlannerTest, AStartUpReadingClimbsOnTheSecondSuggestionAFewTiersAtMost) {
  const net::CongCtrlConfig config = configWith(false);
  const struct {
    int32_t current, suggested;
    double confidence;
    int32_t target;
  } cases[] = {
      {8, 2, 0.9, 5},  // three tiers from WAN-2
      {6, 0, 0.9, 4},  // two from WAN-4
      {8, 2, 0.6, 7},  // one when the reading is unsure
      {4, 6, 0.9, 4},  // worse: no move
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.current * 100 + k.suggested);
    TierPlanner planner(config);
    const ReadingMove first = planner.planStartupReading(k.current, k.suggested, k.confidence);
    const bool climbs = k.suggested < k.current;
    EXPECT_EQ(first.deferred, climbs);
    if (!climbs) {
      EXPECT_EQ(first.target, k.current);
      continue;
    }
    const ReadingMove second = planner.planStartupReading(k.current, k.suggested, k.confidence);
    EXPECT_FALSE(second.deferred);
    EXPECT_EQ(second.target, k.target);
  }
}

// A reprobe beside the video on WAN-2, answered with `readingBps` while the path delivers
// `deliveredBps` of video: the path bound the planner learns from it (0 = none).
double boundAfterReading(double readingBps, double deliveredBps) {
  const net::CongCtrlConfig config = configWith(false);
  TierPlanner planner(config);
  constexpr int32_t kWan2 = 8;
  PathView v = onTier(kWan2);
  planner.observe(0, v, deliveredBps);
  planner.noteDowngrade(0);
  const PathAction probe = planner.reprobe(10000, v, 10000, deliveredBps, PathAction{});
  EXPECT_EQ(probe.kind, PathAction::Kind::kReprobe);
  planner.noteReprobeStarted(10000, kWan2, probe.phase);
  v.capacityBps = readingBps < 0 ? probe.probeSustainedBps : readingBps;
  v.confidence = 1;
  planner.observe(12000, v, deliveredBps);
  return planner.pathBoundBps(12000);
}

TEST(TierPlannerTest, ATrainThatArrivedAtItsOwnRateIsNoLimitWhateverVideoTheHostCounted) {
  // The host counted no video beside the train (a starved sender finished no frame in its
  // span): the reading is the train's own rate, while the path delivers 2 Mbit/s besides.
  EXPECT_EQ(boundAfterReading(-1, 2e6), 0);
  // A train spread out on the way: the path's limit, whatever the video did.
  EXPECT_GT(boundAfterReading(0.2e6, 0.5e6), 0);
}

}  // namespace
}  // namespace quendix::host
