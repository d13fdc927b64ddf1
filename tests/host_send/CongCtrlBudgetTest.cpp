// Tier applies, the snapshot, the apply decision and the delivery of callouts.

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "host_send/CongCtrlTestFixture.h"
#include "host_send/FramePacketiser.h"
#include "host_send/LockOrder.h"

namespace quendix::host::testing {
namespace {

using CongCtrlBudgetTest = CongCtrlFixture;

TEST_F(CongCtrlBudgetTest, QualityFloorEntryAndExit) {
  CongCtrl& c = ctrl();
  c.applyStructuralProfile(9, 0);
  EXPECT_EQ(c.getTierIndex(), 8);
  EXPECT_EQ(c.getTierName(), "WAN-2");
  EXPECT_EQ(count("WAN FLOOR ENTRY"), 1);
  clock_.advanceMs(1234);
  c.applyStructuralProfile(8, 0);
  EXPECT_EQ(count("WAN FLOOR ENTRY"), 1);
  clock_.advanceMs(1000);
  c.applyStructuralProfile(3, 0);
  EXPECT_TRUE(logged("WAN FLOOR EXIT: tier=WAN-7 ageMs=2234"));
  EXPECT_EQ(profileNames, (std::vector<std::string>{"WAN-2", "WAN-2", "WAN-7"}));
}

TEST_F(CongCtrlBudgetTest, SnapshotOfAppliedTiers) {
  struct Case {
    int32_t index;
    uint32_t bitrate;
    uint32_t pace;
    int32_t fec;
  };
  // Headroom is 5 % of the link budget within 250 k..500 k. The low tiers' small frames need
  // more than their link budget on the wire (two parity shards each, whole datagrams): the pace
  // is what the frames need, or the sender falls behind every frame.
  const Case cases[] = {
      {4, 3200000, 4256000 + 250000, 15},   // WAN-6: 5 % = 212,800 -> minimum
      {8, 1000000, 1649664 + 250000, 15},   // WAN-2: 24 frames of 7 datagrams, not 1,330,000
      {7, 1500000, 2405760 + 250000, 15},   // WAN-3: 30 frames of 8 datagrams, not 1,995,000
      {0, 15000000, 19950000 + 500000, 0},  // WAN-10: 5 % = 997,500 -> maximum
      {1, 6000000, 7980000 + 399000, 15},   // WAN-9: 5 % inside the band
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.index);
    CongCtrl& c = make();
    c.applyStructuralProfile(k.index, 0);
    CongCtrlSnapshot s = c.snapshot();
    EXPECT_EQ(s.bitrateBps, k.bitrate);
    EXPECT_STREQ(s.clamp, "profile");
    EXPECT_EQ(s.fecPercent, k.fec);
    EXPECT_EQ(s.paceBudgetBps, k.pace);
    EXPECT_EQ(s.probeCeilingBps, -1);
    EXPECT_EQ(s.senderCeilingBps, -1);
    EXPECT_EQ(s.congestionCeilingBps, -1);
  }
}

TEST_F(CongCtrlBudgetTest, ProbeCeilingCountsOnlyWithoutTier) {
  CongCtrl& c = ctrl();
  c.reset();
  // A reprobe answer before any tier stores the capacity and pins nothing.
  c.beginReprobe();
  (void)c.onProbeResult(0, 5000000, 0, 0, 0);
  ASSERT_EQ(c.getTierIndex(), -1);
  CongCtrlSnapshot s = c.snapshot();
  EXPECT_EQ(s.probeCeilingBps, 4250000);
  EXPECT_EQ(s.encoderCeilingBps, 8000000u);
  EXPECT_EQ(s.bitrateBps, 4250000u);
  EXPECT_STREQ(s.clamp, "probe");

  c.applyStructuralProfile(4, 0);
  s = c.snapshot();
  EXPECT_EQ(s.probeCeilingBps, 4250000);
  EXPECT_EQ(s.bitrateBps, 3200000u);
  EXPECT_STREQ(s.clamp, "profile");
}

TEST_F(CongCtrlBudgetTest, SenderAndCongestionCeilings) {
  CongCtrl& c = ctrl();
  c.applyStructuralProfile(4, 0);  // WAN-6, 3.2 Mbit/s
  CongestionInputs in = quiet();
  in.senderLimited = true;
  c.onCongestionFeedback(in);
  // A sender that cannot keep up is no path signal: the tier's rate and pace stand.
  CongCtrlSnapshot s = c.snapshot();
  EXPECT_EQ(s.senderCeilingBps, -1);
  EXPECT_EQ(s.bitrateBps, 3200000u);
  EXPECT_STREQ(s.clamp, "profile");
  in.senderLimited = false;
  c.onCongestionFeedback(in);
  EXPECT_EQ(c.snapshot().paceBudgetBps, s.paceBudgetBps);
  in.senderLimited = true;

  in.congestionCeilingBps = 500000;
  c.onCongestionFeedback(in);
  s = c.snapshot();
  EXPECT_STREQ(s.clamp, "congestion");
  // Below the tier's minimum the pace budget follows the bitrate; never below the last row's.
  EXPECT_EQ(s.bitrateBps, 500000u);
  EXPECT_EQ(s.linkBps, s.paceBudgetBps);

  // The path's own ceiling (what it delivers) holds the rate, never below the last row's rate.
  in.congestionCeilingBps = 0;
  c.onCongestionFeedback(in);
  c.setCongestionCeiling(600000, "CONGESTION_CEILING");
  s = c.snapshot();
  EXPECT_STREQ(s.clamp, "congestion");
  EXPECT_EQ(s.bitrateBps, 600000u);
  c.setCongestionCeiling(300000, "CONGESTION_CEILING");
  EXPECT_EQ(c.snapshot().bitrateBps, 500000u);

  // On the quality floor a path ceiling of 0.8 Mbit/s holds whether or not the sender keeps up.
  c.applyStructuralProfile(net::kWanFloorIndex, 0);
  c.setCongestionCeiling(800000, "CONGESTION_CEILING");
  s = c.snapshot();
  EXPECT_STREQ(s.clamp, "congestion");
  EXPECT_EQ(s.bitrateBps, 800000u);
}

// At the quality floor every frame carries two parity shards and its headers: 1 Mbit/s of video
// at 24 fps costs 1.65 Mbit/s on the wire. Under a path ceiling that carries less than the
// floor's rate costs, the frame rate drops until the wire rate fits (8 fps at the least).
TEST_F(CongCtrlBudgetTest, UnderAPathCeilingTheFloorsFrameRateFitsTheWire) {
  EXPECT_GT(wireBpsFor(1000000, 24, 15), 1600000);
  EXPECT_LE(wireBpsFor(videoBpsFor(900000, 24, 15), 24, 15), 900000);
  CongCtrl& c = ctrl();
  c.applyStructuralProfile(net::kWanFloorIndex, 0);
  const int32_t tierFps = c.snapshot().fps;
  c.setCongestionCeiling(300000, "CONGESTION_CEILING", 800000);
  const CongCtrlSnapshot s = c.snapshot();
  EXPECT_STREQ(s.clamp, "congestion");
  EXPECT_EQ(s.bitrateBps, 500000u);  // the last row's rate
  EXPECT_LT(s.fps, tierFps);
  EXPECT_GE(s.fps, 8);
  EXPECT_LE(wireBpsFor(s.bitrateBps, s.fps, static_cast<uint32_t>(s.fecPercent)), 800000);
  // Without the wire figure (an older caller) the frame rate stands.
  c.setCongestionCeiling(300000, "CONGESTION_CEILING");
  EXPECT_EQ(c.snapshot().fps, tierFps);
}

TEST_F(CongCtrlBudgetTest, ApplyOnlyOnChangeWithBitrateTolerance) {
  CongCtrl& c = ctrl();
  c.applyStructuralProfile(0, 0);
  c.applyDecision("first");
  c.applyDecision("second");
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0].second, "first");
  EXPECT_EQ(applies[0].first.bitrateBps, 15000000u);

  CongestionInputs in = quiet();
  in.congestionCeilingBps = 15000000 - 50000;
  c.onCongestionFeedback(in);
  EXPECT_EQ(applies.size(), 1u);
  in.congestionCeilingBps = 15000000 - 50001;
  c.onCongestionFeedback(in);
  ASSERT_EQ(applies.size(), 2u);
  EXPECT_EQ(applies[1].first.bitrateBps, 14949999u);
  EXPECT_TRUE(logged("DIAG apply: reason=CONGESTION_FEEDBACK br=15000000→14949999"));
}

TEST_F(CongCtrlBudgetTest, SettledWanSessionAppliesOnlyRuntimeMoves) {
  CongCtrl& c = ctrl();
  c.applyStructuralProfile(4, 0);
  c.gateRecoveryIdr("startup-initial-idr");
  ASSERT_EQ(c.startupState(), StartupState::Settled);
  c.applyDecision("WAN_DOWNGRADE_RTT");
  EXPECT_TRUE(applies.empty());
  EXPECT_TRUE(logged("DIAG apply held: reason=WAN_DOWNGRADE_RTT"));

  EXPECT_TRUE(c.moveTier(3, "reprobe-runtime", nullptr));
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0].second, "reprobe-runtime");
  EXPECT_EQ(applies[0].first.bitrateBps, 4000000u);
}

TEST_F(CongCtrlBudgetTest, CooldownKeywordsRaiseTheTierChangeCooldown) {
  const struct {
    const char* reason;
    bool cools;
  } cases[] = {{"PROFILE_SELECT", true},
               {"x-WAN_UPGRADE-y", true},
               {"WAN_STABLE", true},
               {"P-TIER-MOVE", false},
               {"reprobe-runtime", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reason);
    CongCtrl& c = make();
    c.applyStructuralProfile(2, 0);
    c.applyDecision(k.reason);
    EXPECT_EQ(c.recoveryWindows().cooldownUntilMs, k.cools ? clock_.steadyMs() + 1500 : 0);
  }
}

TEST_F(CongCtrlBudgetTest, ResetRestoresThePreProbeBudget) {
  env_.set("QUENDIX_VISUAL_CRF", "22");
  CongCtrl& c = make();
  c.applyStructuralProfile(6, 3000000);
  c.reset();
  EXPECT_EQ(c.currentFps(), 30);
  EXPECT_EQ(c.videoBitrate(), 15000000);
  EXPECT_EQ(c.vbvKbits(), 600);
  EXPECT_EQ(c.crf(), 22);
  EXPECT_EQ(c.getTierIndex(), -1);
  EXPECT_EQ(c.getFecPercent(), 15);
  EXPECT_EQ(c.getNetworkRttMs(), 80);
  EXPECT_FALSE(c.isWanProfileLocked());
  EXPECT_TRUE(logged("reset() called — pipelineResetUntil_=0"));
  c.applyStructuralProfile(6, 0);
  EXPECT_EQ(c.crf(), 22);
  EXPECT_EQ(c.vbvKbits(), 800);
}

TEST_F(CongCtrlBudgetTest, UntrustedFeedbackIsDroppedWithALogLine) {
  CongCtrl& c = ctrl();
  c.applyStructuralProfile(4, 0);
  c.applyDecision("start");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    double loss, ceiling;
    int32_t health;
  } cases[] = {{"nan-loss", nan, 0, 0},    {"negative-loss", -0.5, 0, 0}, {"huge-loss", 7.0, 0, 0},
               {"inf-ceiling", 0, inf, 0}, {"huge-ceiling", 0, 1e30, 0},  {"bad-health", 0, 0, 9}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CongestionInputs in = quiet();
    in.lossRate = k.loss;
    in.congestionCeilingBps = k.ceiling;
    in.healthState = k.health;
    c.onCongestionFeedback(in);
    EXPECT_EQ(c.getCongestionCeiling(), 0);
    EXPECT_EQ(c.getHealthState(), 0);
  }
  EXPECT_EQ(count("CONGESTION-FEEDBACK dropped"), 6);
  EXPECT_EQ(applies.size(), 1u);
}

// The time fields are host steady ms but arrive through the viewer: an absurd value neither
// keeps "NACK active" (or recent pressure) for ever nor overflows a comparison.
TEST_F(CongCtrlBudgetTest, FeedbackTimeFieldsAreClampedAtTheEntry) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    int64_t nackUntilAhead;  // added to now, saturating at the extremes below
    int64_t nackUntil;       // used when nackUntilAhead is 0
    int64_t pressure;
    double loss;
    bool nackActiveNow;
    int64_t storedPressureFromNow;  // -1: none (0 stored)
    bool clampLogged;
  };
  const std::vector<Case> cases = {
      {"INT64_MAX times", 0, kMax, kMax, 0, true, 0, true},
      {"negative times", 0, -1, kMin, 0, false, -1, true},
      {"INT64_MIN NACK window", 0, kMin, -5, 0, false, -1, true},
      {"NaN loss with INT64_MAX times: dropped", 0, kMax, kMax, nan, false, -1, false},
      {"sane times are kept", 100, 0, 0, 0, true, -1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    clearLog();
    CongCtrl& c = make();
    const int64_t now = clock_.steadyMs();
    CongestionInputs in = quiet();
    in.nackActiveUntilMs = k.nackUntilAhead != 0 ? now + k.nackUntilAhead : k.nackUntil;
    in.lastPressureEventMs = k.pressure;
    in.lossRate = k.loss;
    c.onCongestionFeedback(in);
    EXPECT_EQ(c.nackActive(), k.nackActiveNow);
    EXPECT_EQ(c.recoveryWindows().lastPressureEventMs,
              k.storedPressureFromNow < 0 ? 0 : now + k.storedPressureFromNow);
    EXPECT_EQ(logged("CONGESTION-FEEDBACK clamped"), k.clampLogged);
    // However far ahead the viewer claimed, the window closes within the bound.
    clock_.advanceMs(CongCtrl::kMaxNackActiveAheadMs + 1);
    EXPECT_FALSE(c.nackActive());
    c.applyDecision("after");
  }
}

TEST_F(CongCtrlBudgetTest, CallbacksRunOutsideTheGovernorLockAndMayReenter) {
  CongCtrlCallbacks callbacks;
  CongCtrl* self = nullptr;
  int seenTier = -2;
  bool otherThreadGotIn = false;
  callbacks.onApply = [&](const ApplyDecision&, const std::string&) {
    // Another thread can take the governor while this callback runs.
    std::thread other([&] { otherThreadGotIn = self->getTierIndex() == 5; });
    other.join();
    seenTier = self->getTierIndex();
    self->applyDecision("nested");  // re-entry queues behind this delivery
  };
  CongCtrl c(clock_, std::move(callbacks), net::CongCtrlConfig::instance());
  self = &c;
  c.applyStructuralProfile(5, 0);
  c.applyDecision("outer");
  EXPECT_TRUE(otherThreadGotIn);
  EXPECT_EQ(seenTier, 5);
}

TEST_F(CongCtrlBudgetTest, ConcurrentOperationsKeepStateConsistent) {
  CongCtrl& c = ctrl();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 200; ++i) {
        c.applyStructuralProfile((i + t) % 9, 0);
        c.applyDecision("race");
        (void)c.lockedSnapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Applies arrived, and the last one is the budget of the state every thread left behind:
  // each thread's last call was a decision, taken after every profile change.
  ASSERT_FALSE(applies.empty());
  const CongCtrlSnapshot final = c.lockedSnapshot();
  EXPECT_EQ(applies.back().first.bitrateBps, final.bitrateBps);
  EXPECT_EQ(applies.back().first.vbvKbits, final.vbvKbits);
  // Every apply came out with the budget of some tier, never a torn mix.
  for (const auto& [d, reason] : applies) {
    bool matches = false;
    for (const net::WanTier& tier : config_->wanTierTable) {
      matches |= d.bitrateBps == tier.videoBps && d.vbvKbits == tier.vbvKbits;
    }
    EXPECT_TRUE(matches) << d.bitrateBps;
  }
}

#ifndef NDEBUG
TEST(CongCtrlLockOrderDeathTest, GovernorTakenUnderTheNackLockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::FakeClock clock;
  CongCtrl c(clock, {}, net::CongCtrlConfig::instance());
  EXPECT_DEATH(
      {
        lockRankPush(LockRank::kNack);
        (void)c.getTierIndex();
      },
      "");
  // The permitted order passes.
  lockRankPush(LockRank::kSessions);
  EXPECT_EQ(c.getTierIndex(), -1);
  lockRankPop(LockRank::kSessions);
}
#endif

}  // namespace
}  // namespace quendix::host::testing
