// When the viewer's feedback steps the WAN tier down, and when a clean path earns a reprobe:
// scripted feedback sequences through the adaptation into a real governor on the fake clock.

#include <cmath>
#include <optional>

#include "host_send/CongCtrlTestFixture.h"
#include "host_send/PathAdaptation.h"
#include "net/VideoPacketHeader.h"

namespace quendix::host::testing {
namespace {

// One 500 ms feedback interval as the path shapes it.
struct Interval {
  double rttMs = 20;       // every echo of the interval
  double lossShare = 0;    // of the interval's frames
  double deliveredMbps = 40;
  bool frozen = false;
  double freezeAgeMs = 0;
  double sentMbps = -1;  // what the host sent; -1: all of it arrived
  int64_t arrivalGapMs = 500;  // since the previous report reached the host
  uint32_t senderQueueAgeMs = 0;
};

struct Outcome {
  int32_t tier = -1;
  std::string reason;   // of the first downgrade, empty without one
  int64_t firstDowngradeMs = -1;  // after the scripted sequence began
  int downgrades = 0;
  int reprobes = 0;
  int32_t firstReprobePhase = 0;
  std::vector<int32_t> phases;  // of every reprobe, in order
  std::vector<int64_t> reprobeAtMs;  // after the scripted sequence began
};

class PathAdaptationTest : public CongCtrlFixture {
 protected:
  // A WAN session on a 20 ms path whose first probe answered as given; its start-up keyframe
  // is not confirmed yet.
  std::pair<CongCtrl*, ProbeResultActions> probed(double burstBps, double sustainedBps,
                                                  int32_t received, int32_t expected) {
    CongCtrl& c = make();
    c.reset();
    c.setPathFamily(1);
    c.advanceStartupState(StartupState::RouteReady);
    c.markProbeRunning();
    c.setMedianRtt(20);
    for (int i = 0; i < 8; ++i) {
      rtt(20);
      clock_.advanceMs(50);
    }
    ProbeResultActions a = c.onProbeResult(burstBps, sustainedBps, received, expected, 0);
    c.applyProbeActions(a);
    return {&c, a};
  }

  // A settled WAN session on "WAN-10" after a probe of a fast 20 ms path.
  CongCtrl& settled() {
    auto [pc, a] = probed(60000000, 50000000, 137, 137);
    CongCtrl& c = *pc;
    clock_.advanceMs(a.startupIdrDelayMs);
    c.gateRecoveryIdr("startup-initial-idr");
    clock_.advanceMs(2000);
    EXPECT_EQ(c.startupState(), StartupState::Settled);
    EXPECT_EQ(c.getTierIndex(), 0);
    return c;
  }

  // Feeds the intervals, carrying out each action as the host session does. A reprobe is
  // answered at once with `reprobeMbps` (0: times out).
  Outcome run(const std::vector<Interval>& intervals, double reprobeMbps = 0) {
    CongCtrl& c = ctrl();
    c.attachPlanner(&adaptation_->planner());
    Outcome out;
    const int64_t start = clock_.steadyMs();
    for (const Interval& in : intervals) {
      for (int i = 0; i < 5; ++i) {
        rtt(static_cast<int64_t>(in.rttMs));
        clock_.advanceMs(in.arrivalGapMs / 5);
      }
      const double frames = 30;
      // The viewer counts over its own 500 ms; the host's count spans the arrival gap.
      const double packets = in.deliveredMbps * 1e6 / 8 / net::kVideoDatagramBytes / 2;
      sent_ += static_cast<uint64_t>(
          std::round((in.sentMbps < 0 ? in.deliveredMbps : in.sentMbps) * 1e6 / 8 /
                     net::kVideoDatagramBytes * static_cast<double>(in.arrivalGapMs) / 1000));
      CongestionInputs inputs;
      inputs.lossRate = in.lossShare;
      c.onCongestionFeedback(inputs);
      PathSample s;
      s.nowMs = clock_.steadyMs();
      s.framesLost = std::round(frames * in.lossShare);
      s.framesOk = frames - s.framesLost;
      s.packetsReceived = packets;
      s.dataPacketsSent = sent_;
      s.viewerFrozen = in.frozen;
      s.freezeAgeMs = in.freezeAgeMs;
      s.senderQueueAgeMs = in.senderQueueAgeMs;
      const RttEstimate e = c.rttEstimate();
      s.rttTrendMs = e.trendMs;
      s.rttMinBaseMs = e.minBaseMs;
      s.rttFloorMs = e.floorMs;
      PathView v;
      v.tierIndex = c.getTierIndex();
      v.isWan = c.isWanProfileLocked();
      v.startup = c.startupState();
      v.probeBusy = c.probeBusy();
      v.confidence = c.getConfidence();
      v.quietUntilMs = c.recoveryWindows().postProbeQuietUntilMs;
      const PathAction a = adaptation_->onSample(s, v);
      if (a.ceilingBps >= 0) c.setCongestionCeiling(a.ceilingBps, "CONGESTION_CEILING");
      if (a.kind == PathAction::Kind::kDowngrade) {
        const int32_t before = c.getTierIndex();
        if (c.changeTier(a.step, s.nowMs, a.reason) == CongCtrl::TierChange::kDeferred) {
          adaptation_->noteDeferred(s.nowMs, c.recoveryWindows().cooldownUntilMs);
        }
        if (c.getTierIndex() != before) {
          adaptation_->noteDowngrade(s.nowMs);
          if (out.downgrades++ == 0) {
            out.reason = a.reason;
            out.firstDowngradeMs = s.nowMs - start;
          }
        }
      } else if (a.kind == PathAction::Kind::kReprobe) {
        if (out.reprobes++ == 0) out.firstReprobePhase = a.phase;
        out.phases.push_back(a.phase);
        out.reprobeAtMs.push_back(s.nowMs - start);
        c.beginReprobe();
        adaptation_->noteReprobeStarted(s.nowMs, c.getTierIndex(), a.phase);
        ProbeResultActions r =
            reprobeMbps > 0 ? c.onProbeResult(0, reprobeMbps * 1e6, reprobeReceived_, 100, 0)
                            : c.onProbeTimeout();
        c.applyProbeActions(r);
      }
    }
    out.tier = c.getTierIndex();
    return out;
  }

  static std::vector<Interval> repeat(int n, Interval in) { return std::vector<Interval>(n, in); }
  static std::vector<Interval> join(std::vector<Interval> a, const std::vector<Interval>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  std::optional<PathAdaptation> adaptation_;
  uint64_t sent_ = 1000;
  int reprobeReceived_ = 100;  // of the reprobe's 100 datagrams
};

TEST_F(PathAdaptationTest, FeedbackSequencesStepTheTierAsThePathDemands) {
  // 20 ms growing by 8 ms an interval to 240 ms: the queue takes 2 of the 15 Mbit/s sent.
  std::vector<Interval> slowQueue;
  for (double r = 20; r <= 240; r += 8) slowQueue.push_back({r, 0, 13, false, 0, 15});
  std::vector<Interval> noisy = repeat(10, {});
  noisy[4] = {300, 0.5, 5, false, 0, 15};
  const Interval lossy{90, 0.4, 2, false, 0, 6};
  const Interval frozenAt2{220, 0.6, 2, true, 1200, 6};
  const Interval starvedFrozen{.rttMs = 300, .lossShare = 1, .deliveredMbps = 1.5,
                               .frozen = true, .freezeAgeMs = 1500, .sentMbps = 6,
                               .arrivalGapMs = 1600};
  const Interval overrun{.rttMs = 200, .lossShare = 0.3, .deliveredMbps = 2, .sentMbps = 8,
                         .arrivalGapMs = 1600};
  // A busy host or viewer answers echoes late, yet every datagram arrives.
  const Interval lateEchoes{110, 0, 6};
  // Frames larger than the paced budget complete too late, yet every datagram arrives.
  const Interval lateFrames{20, 0.3, 1.2};
  // Reports held up on the way and arriving in pairs: each host span holds another share of
  // what the viewer counted, yet every datagram arrives.
  std::vector<Interval> bunched;
  for (int i = 0; i < 20; ++i) {
    bunched.push_back({.rttMs = 20, .deliveredMbps = 10, .arrivalGapMs = 850});
    bunched.push_back({.rttMs = 20, .deliveredMbps = 10, .arrivalGapMs = 150});
  }

  const struct {
    const char* name;
    std::vector<Interval> sequence;
    int32_t tier;            // after the sequence
    const char* reason;      // of the first downgrade, "" for none
    int64_t withinMs;        // the first downgrade comes this soon, -1 = none expected
  } cases[] = {
      {"clean path", repeat(40, {}), 0, "", -1},
      {"a single noisy sample", noisy, 0, "", -1},
      {"late echoes on a path that delivers everything", repeat(40, lateEchoes), 0, "", -1},
      {"late frames on a path that delivers everything", repeat(40, lateFrames), 0, "", -1},
      {"reports arriving bunched on a path that delivers everything", bunched, 0, "", -1},
      {"slow queue growth", slowQueue, -1, "WAN_DOWNGRADE_RTT", 4000},
      {"sudden loss with queueing", join(repeat(4, {}), repeat(8, lossy)), -1, "EMERGENCY_RTT",
       4000},
      // A frozen picture at 2 Mbit/s goes straight to the tier that fits what arrives.
      {"freeze on a 2 Mbit/s path", join(repeat(4, {}), repeat(6, frozenAt2)), 8,
       "EMERGENCY_RTT", 4000},
      // The saturated path holds the reports up too, so the datagram counts cannot be
      // compared; a frozen picture that loses every frame is an emergency all the same.
      {"freeze with reports held up", join(repeat(4, {}), repeat(6, starvedFrozen)), 8,
       "EMERGENCY_RTT", 3400},
      // Four times what arrives is sent: one tier at a time would take many seconds.
      {"sending far above what arrives", join(repeat(4, {}), repeat(5, overrun)), 8,
       "EMERGENCY_RTT", 5000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    settled();
    adaptation_.emplace(*config_);
    const Outcome o = run(k.sequence);
    EXPECT_EQ(o.reason, k.reason);
    if (k.tier >= 0) {
      EXPECT_EQ(o.tier, k.tier);
    }
    if (k.withinMs < 0) {
      EXPECT_EQ(o.downgrades, 0);
      EXPECT_FALSE(logged("WAN TIER CHANGE"));
    } else {
      EXPECT_GT(o.tier, 0);
      // Never from the first congested interval alone, yet within about two seconds of
      // sustained congestion.
      EXPECT_LE(o.firstDowngradeMs, 2000 + k.withinMs);
      EXPECT_TRUE(logged(std::string("WAN TIER CHANGE: WAN-10 → ")));
    }
    EXPECT_EQ(o.reprobes, 0);
  }
}

TEST_F(PathAdaptationTest, AStandingQueueKeepsReadingAsCongestionPastTheShortBase) {
  // The governor's own base climbs onto a queue that lasts more than ten seconds; the
  // adaptation's minute-long base does not, so a queue that keeps taking datagrams is still
  // stepped down from.
  settled();
  adaptation_.emplace(*config_);
  const Outcome o = run(join(repeat(4, {}), repeat(60, {180, 0.0, 11, false, 0, 13})));
  EXPECT_EQ(o.reason, "WAN_DOWNGRADE_RTT");
  EXPECT_GE(o.downgrades, 4);
  EXPECT_GT(ctrl().rttEstimate().minBaseMs, 100);  // the short base has climbed
  EXPECT_EQ(adaptation_->longBaseMs(), 20);
}

// A start-up burst fills a deep buffer before the first feedback arrives: the governor's first
// ten-second minimum is already the full queue's. The base starts from the session's smallest
// RTT, so that queue reads as congestion, not as the path's own delay.
TEST_F(PathAdaptationTest, AQueueFilledBeforeTheFirstFeedbackIsNotTheBase) {
  settled();
  for (int i = 0; i < 120; ++i) {
    rtt(3000);
    clock_.advanceMs(100);
  }
  ASSERT_GT(ctrl().rttEstimate().minBaseMs, 2000);
  adaptation_.emplace(*config_);
  (void)run(repeat(20, {.rttMs = 3000, .deliveredMbps = 1.5, .sentMbps = 1.6}));
  EXPECT_LT(adaptation_->longBaseMs(), 100);
  EXPECT_GT(adaptation_->ceilingBps(), 0);
  EXPECT_LT(adaptation_->ceilingBps(), 1.5e6);
}

// The start-up probe's burst fills a 1-s buffer before any datagram is echoed, and its answer
// is stuck behind it: the probe times out. The pings before the burst saw the empty path; the
// base starts from them, so the full queue reads as congestion from the first echo on.
TEST_F(PathAdaptationTest, AQueueFilledBeforeTheFirstEchoIsNotTheBase) {
  CongCtrl& c = make();
  c.reset();
  c.setPathFamily(1);
  c.advanceStartupState(StartupState::RouteReady);
  c.markProbeRunning();
  c.setMedianRtt(2);
  c.applyProbeActions(c.onProbeTimeout());
  c.gateRecoveryIdr("startup-initial-idr");
  clock_.advanceMs(2000);
  for (int i = 0; i < 120; ++i) {
    rtt(2000);
    clock_.advanceMs(100);
  }
  EXPECT_LE(c.rttEstimate().floorMs, 2);
  adaptation_.emplace(*config_);
  const Outcome o = run(repeat(20, {.rttMs = 2000, .deliveredMbps = 2.2, .sentMbps = 4}));
  EXPECT_LT(adaptation_->longBaseMs(), 100);
  EXPECT_TRUE(o.downgrades > 0 || adaptation_->ceilingBps() > 0);
}

// After a cut, a delay that stays up while everything sent arrives is a queue draining or
// standing at the rate the path now gets: what arrives is the sender's own rate, already cut.
// Cutting to a share of it again and again would ratchet the picture down to the floor.
TEST_F(PathAdaptationTest, CutsDoNotRatchetOnTheSendersOwnRate) {
  settled();
  adaptation_.emplace(*config_);
  // The path carries 2 Mbit/s: the queue grows and a sixth of what is sent is still in it.
  std::vector<Interval> full;
  for (int i = 0; i < 3; ++i) {
    full.push_back({.rttMs = 60.0 + 40 * i, .deliveredMbps = 2, .sentMbps = 2.4});
  }
  (void)run(join(repeat(8, {.deliveredMbps = 2}), full));
  const double firstCut = adaptation_->ceilingBps();
  ASSERT_GT(firstCut, 0);
  ASSERT_LT(firstCut, 2e6);
  // The sender follows the ceiling; the delay stays where it was.
  const double following = firstCut / 1e6;
  (void)run(repeat(20, {.rttMs = 140, .deliveredMbps = following, .sentMbps = following}));
  // One more cut while the window still holds the full path's readings, then no more.
  EXPECT_GE(adaptation_->ceilingBps(), 0.75 * firstCut);
}

TEST_F(PathAdaptationTest, ACleanPathAfterADowngradeEarnsReprobesThatClimbBack) {
  settled();
  adaptation_.emplace(*config_);
  const Interval frozenAt2{220, 0.6, 2, true, 1500, 6};
  Outcome o = run(join(repeat(4, {}), repeat(6, frozenAt2)));
  ASSERT_EQ(o.tier, 8);
  // Still narrow: reprobes find nothing better (the path drops most of each), and back off.
  // A low-confidence answer here is the narrow path's, not a first pin's: no quick reprobes.
  // The sender's own backlog (a picture too large for the floor's rate) does not hold them off.
  reprobeReceived_ = 23;
  o = run(repeat(60, {.rttMs = 20, .deliveredMbps = 1.5, .senderQueueAgeMs = 300}), 1.6);
  reprobeReceived_ = 100;
  EXPECT_EQ(o.tier, 8);
  EXPECT_EQ(o.firstReprobePhase, 2);  // at the quality floor
  EXPECT_GE(o.reprobes, 2);
  EXPECT_LE(o.reprobes, 3);  // 5 s clean, then 10 s, 20 s apart
  EXPECT_TRUE(logged("[PROBE-SUMMARY scope=session sid=s1] rtt="));
  EXPECT_FALSE(logged("REPROBE-RUNTIME-TIER"));
  // The path widens: the next reprobe moves the tier up at run time.
  o = run(repeat(80, {20, 0, 1.5}), 50);
  EXPECT_LT(o.tier, 8);
  EXPECT_TRUE(logged("REPROBE-RUNTIME-TIER old=WAN-2"));
}

TEST_F(PathAdaptationTest, AfterAReprobeMovedTheTierUpTheLargerValidationProbeGoesNext) {
  settled();
  adaptation_.emplace(*config_);
  const Interval frozenAt2{220, 0.6, 2, true, 1500, 6};
  ASSERT_EQ(run(join(repeat(4, {}), repeat(6, frozenAt2))).tier, 8);
  // The path is wide again; a reprobe reads about what it was designed to send. Near the rate
  // that congested, the climb waits for a second suggestion in a row, then moves one tier.
  std::vector<int32_t> phases;
  int32_t phaseAfterClimb = 0;
  for (int i = 0; i < 240 && phaseAfterClimb == 0; ++i) {
    const int32_t before = ctrl().getTierIndex();
    const Outcome o = run(repeat(1, {20, 0, 1.5}), 17);
    phases.insert(phases.end(), o.phases.begin(), o.phases.end());
    if (!o.phases.empty() && before < 8) phaseAfterClimb = o.phases.front();
  }
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases[0], 2);  // from the quality floor
  EXPECT_EQ(ctrl().getTierIndex(), 7);  // one tier
  EXPECT_EQ(phaseAfterClimb, 3);
}

TEST_F(PathAdaptationTest, ALowConfidenceFirstPinIsReprobedSoon) {
  auto [pc, a] = probed(0, 30000000, 60, 86);  // 70 %: "WAN-3" fallback
  CongCtrl& c = *pc;
  ASSERT_EQ(c.getTierIndex(), net::kWanLowConfidenceIndex);
  ASSERT_TRUE(logged("LOW CONFIDENCE"));
  clock_.advanceMs(a.startupIdrDelayMs);
  c.gateRecoveryIdr("startup-initial-idr");
  adaptation_.emplace(*config_);
  const Outcome o = run(repeat(20, {}), 30);
  EXPECT_GE(o.reprobes, 1);
  EXPECT_EQ(o.firstReprobePhase, 1);
  EXPECT_LT(o.tier, net::kWanLowConfidenceIndex);
}

// A session whose start-up keyframe was never confirmed climbs only on two upgrade suggestions
// in a row: the second reprobe follows the first within seconds, not after a backoff.
TEST_F(PathAdaptationTest, AnUpgradeAwaitingConfirmationIsReprobedSoon) {
  // Below the best tier: its keyframe is needed, and never confirmed here.
  CongCtrl& c = *probed(10000000, 8000000, 137, 137).first;
  ASSERT_EQ(c.startupState(), StartupState::WaitingInitialIdr);
  adaptation_.emplace(*config_);
  const Interval frozenAt2{220, 0.6, 2, true, 1500, 6};
  // Clean through the start-up grace, then a path that freezes the picture.
  ASSERT_EQ(run(join(repeat(12, {}), repeat(6, frozenAt2))).tier, 8);
  const Outcome o = run(repeat(40, {20, 0, 1.5}), 50);
  ASSERT_GE(o.reprobeAtMs.size(), 2u);
  EXPECT_TRUE(logged("upgrade DEFERRED WAN-2"));
  EXPECT_LE(o.reprobeAtMs[1] - o.reprobeAtMs[0], 4000);
  EXPECT_LT(c.getTierIndex(), 8);
  EXPECT_TRUE(logged("(WAN_REPROBE_UPGRADE)"));
}

TEST_F(PathAdaptationTest, AFreezeStepsTwoTiersAtMostUnlessThePathNarrowedByHalf) {
  // From WAN-5 (a link need of 3.3 Mbit/s): a queue of the start-up still draining reads a
  // little under the path, a narrowed path far under the tier.
  const struct {
    const char* name;
    double deliveredMbps;
    int32_t tier;
  } cases[] = {
      {"2.3 Mbit/s arriving: two tiers, to WAN-3", 2.3, 7},
      {"1.2 Mbit/s arriving: straight to the floor", 1.2, 8},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CongCtrl& c = settled();
    adaptation_.emplace(*config_);
    c.changeTier(+5, clock_.steadyMs(), "EMERGENCY_RTT");
    ASSERT_EQ(c.getTierIndex(), 5);
    const Interval frozen{.rttMs = 220, .lossShare = 0.6, .deliveredMbps = k.deliveredMbps,
                          .frozen = true, .freezeAgeMs = 1200, .sentMbps = 3.3};
    const Outcome o = run(join(repeat(4, {.deliveredMbps = 3.3}), repeat(3, frozen)));
    EXPECT_EQ(o.reason, "EMERGENCY_RTT");
    EXPECT_EQ(o.downgrades, 1);
    EXPECT_EQ(o.tier, k.tier);
  }
}

TEST_F(PathAdaptationTest, AnEmergencyIsNotDeferredByTheFreezesKeyframeRequests) {
  CongCtrl& c = settled();
  c.gateRecoveryIdr("fec-fail");  // opens the recovery cooldown
  const int64_t now = clock_.steadyMs();
  c.changeTier(+1, now, "WAN_DOWNGRADE_RTT");
  EXPECT_EQ(c.getTierIndex(), 0);
  EXPECT_TRUE(logged("WAN tier change DEFERRED WAN_DOWNGRADE_RTT"));
  applies.clear();
  c.changeTier(+3, now, "EMERGENCY_RTT");
  EXPECT_EQ(c.getTierIndex(), 3);
  // A settled session holds other applies, but a tier change reaches the encoder.
  ASSERT_FALSE(applies.empty());
  EXPECT_EQ(applies.back().first.bitrateBps, config_->wanTierTable[3].videoBps);
  EXPECT_EQ(applies.back().second, "EMERGENCY_RTT");
}

}  // namespace
}  // namespace quendix::host::testing
