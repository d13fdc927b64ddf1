// Initial pins, the RTT clamp, tier changes, runtime moves and reprobe upgrades.

#include "host_send/CongCtrlTestFixture.h"

namespace quendix::host::testing {
namespace {

using CongCtrlTierTest = CongCtrlFixture;

TEST_F(CongCtrlTierTest, ForcedTier) {
  const struct {
    const char* value;
    int32_t pinned;  // -1: the directional search runs
  } cases[] = {{"10", 0}, {"1", 9}, {"5", 5}, {"0", -1}, {"11", -1}, {"", -1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value);
    env_.set("QUENDIX_FORCE_TIER", k.value);
    CongCtrl& c = make();
    clearLog();
    const int32_t idx = c.pinInitialTier(20, 1000000, 0);  // directional: "WAN-1" -> 8
    EXPECT_EQ(idx, k.pinned >= 0 ? k.pinned : 8);
    EXPECT_EQ(logged("FORCE-TIER override"), k.pinned >= 0);
  }
  // Index 9 is applied as the quality floor.
  env_.set("QUENDIX_FORCE_TIER", "1");
  CongCtrl& c = make();
  (void)c.onProbeResult(0, 0, 0, 0, 0);
  EXPECT_EQ(c.getTierIndex(), 8);
  EXPECT_TRUE(logged("FORCE-TIER override: pinning Profile-1 (idx=9, name=WAN-1)"));
}

TEST_F(CongCtrlTierTest, DirectionalPinWithRttClamp) {
  const struct {
    double sustained;
    double rtt;
    int32_t expected;
    const char* category;
  } cases[] = {
      {0, 20, 0, nullptr},  // probe timeout: optimistic best tier whatever the RTT
      {0, 900, 0, nullptr},
      {10000000, 20, 1, "mild"},
      {10000000, 150, 2, "moderate"},
      {10000000, 350, 2, "severe-owd-bounded"},
      {30000000, 20, 0, "mild"},
      {5000000, 350, 7, "severe"},  // candidate 5 ("WAN-5", eff 4.75 M) + 2
      {1000000, 20, 8, "mild"},     // candidate "WAN-1" is applied as the floor
      {-5, 20, 0, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.sustained << "@" << k.rtt);
    CongCtrl& c = make();
    clearLog();
    EXPECT_EQ(c.pinInitialTier(k.rtt, k.sustained, 0), k.expected);
    if (k.category != nullptr) {
      EXPECT_TRUE(logged(std::string("rttCategory=") + k.category + " "));
    } else {
      EXPECT_TRUE(logged("SHARPNESS-FIRST: probe timeout → optimistic pin WAN-10"));
      EXPECT_TRUE(logged("reason=fixed-quality-probe-timeout"));
    }
  }
  make();
  clearLog();
  (void)ctrl().pinInitialTier(20, 1000000, 0);
  EXPECT_TRUE(
      logged("rtt-clamp candidate=WAN-1 rttCategory=mild rtt=20ms ratio=1.00 deltaMs=20 "
             "owdTrend=0.0ms delta=-1 -> WAN-2"));
}

TEST_F(CongCtrlTierTest, RttClampByRatioOnceABaselineExists) {
  CongCtrl& c = ctrl();
  c.beginReprobe();
  c.cancelReprobe("test");  // probe resolved: no fast start
  for (int i = 0; i < 4; ++i) rtt(20);
  for (int i = 0; i < 4; ++i) rtt(80);  // trend ~63, ratio ~3.1 over a 20 ms base
  ASSERT_GT(c.rttEstimate().ratio, 2.5);
  EXPECT_EQ(c.rttClampTier(4, 63), 6);  // severe
  EXPECT_EQ(c.rttClampTier(1, 63), 2);  // severe, bounded by a flat one-way delay
  // Without absolute pressure a high ratio is only logged.
  EXPECT_EQ(c.rttClampTier(4, 30), 4);
  EXPECT_TRUE(logged("STARTUP-RTT-CLAMP-SKIP reason=low-absolute-rtt rtt=30ms"));
  // A sender that cannot keep up is no RTT pressure on the path.
  CongestionInputs in;
  in.senderLimited = true;
  c.onCongestionFeedback(in);
  ASSERT_TRUE(c.isSenderLimited());
  EXPECT_EQ(c.rttClampTier(4, 30), 4);
}

// At the level a release program writes by default, the tier moves are in the log: a session's
// tier timeline reads from it. The governor's other lines stay verbose.
TEST_F(CongCtrlTierTest, TierMovesAreLoggedAtTheBasicLevel) {
  Logger::instance().setLevel(1);
  CongCtrl& c = ctrl();
  c.applyStructuralProfile(4, 0);
  c.changeTier(+1, clock_.steadyMs(), "WAN_DOWNGRADE_RTT");
  (void)c.moveTier(3, "reprobe-runtime", nullptr);
  EXPECT_TRUE(logged("WAN tier applied: WAN-6"));
  EXPECT_TRUE(logged("WAN TIER CHANGE: WAN-6 → WAN-5 (WAN_DOWNGRADE_RTT)"));
  EXPECT_TRUE(logged("P-TIER-MOVE old=WAN-5 new=WAN-7 reason=reprobe-runtime"));
  EXPECT_FALSE(logged("WAN-BUDGET-AUTH"));
}

TEST_F(CongCtrlTierTest, ChangeTierLimitsAndRttFpsFloor) {
  CongCtrl& c = ctrl();
  c.applyStructuralProfile(8, 0);
  c.changeTier(+1, clock_.steadyMs(), "WAN_DOWNGRADE_RTT");
  EXPECT_TRUE(
      logged("WAN tier at floor limit — no change (WAN_DOWNGRADE_RTT) [quality-floor=active]"));
  EXPECT_TRUE(logged("WAN-BUDGET-AUTH reason=WAN_DOWNGRADE_RTT tier=WAN-2"));

  clock_.advanceMs(1500);  // the authorised downgrade armed the tier-change cooldown
  c.applyStructuralProfile(0, 0);
  c.changeTier(-1, clock_.steadyMs(), "WAN_UPGRADE");
  EXPECT_TRUE(logged("WAN tier at ceiling limit — no change (WAN_UPGRADE) [quality-floor=n/a]"));

  clock_.advanceMs(2000);
  clearLog();
  c.applyStructuralProfile(3, 0);  // WAN-7, 45 fps
  c.changeTier(+2, clock_.steadyMs(), "WAN_DOWNGRADE_RTT");
  EXPECT_EQ(c.getTierIndex(), 5);
  EXPECT_TRUE(
      logged("WAN TIER CHANGE: WAN-7 → WAN-5 (WAN_DOWNGRADE_RTT) videoBr=4.0→2.5Mbps "
             "fps=45→30 fec=15→15%"));
  EXPECT_TRUE(logged("WAN RTT FPS-FLOOR preserve=45 tier=WAN-5 reason=WAN_DOWNGRADE_RTT"));
  clock_.advanceMs(2000);
  c.changeTier(+1, clock_.steadyMs(), "WAN_DOWNGRADE_RTT");
  // The floor raised the preserve value of the next change.
  EXPECT_TRUE(logged("WAN RTT FPS-FLOOR preserve=45 tier=WAN-4"));
  // Other downgrade reasons never set a floor.
  clock_.advanceMs(2000);
  clearLog();
  c.changeTier(+1, clock_.steadyMs(), "WAN_DOWNGRADE_LOSS");
  EXPECT_FALSE(logged("FPS-FLOOR"));
}

TEST_F(CongCtrlTierTest, ChangeDuringCooldownIsDroppedNotQueued) {
  CongCtrl& c = ctrl();
  c.applyStructuralProfile(3, 0);
  c.gateRecoveryIdr("fec");  // cooldown 1500 ms
  clock_.advanceMs(1000);
  c.changeTier(+1, clock_.steadyMs(), "WAN_DOWNGRADE_RTT");
  EXPECT_TRUE(
      logged("WAN tier change DEFERRED WAN_DOWNGRADE_RTT — recovery cooldown (500ms left)"));
  EXPECT_FALSE(logged("WAN-BUDGET-AUTH"));
  clock_.advanceMs(1000);
  c.applyDecision("tick");
  EXPECT_EQ(c.getTierIndex(), 3);
}

TEST_F(CongCtrlTierTest, ReprobeUpgradeNeedsTwoSuggestionsInARow) {
  CongCtrl& c = ctrl();
  c.applyStructuralProfile(8, 0);
  c.onReprobeUpgrade(2);
  EXPECT_EQ(c.getTierIndex(), 8);
  EXPECT_TRUE(logged("WAN reprobe: upgrade DEFERRED WAN-2 → WAN-8 (consecutive=1, need 2)"));
  c.onReprobeUpgrade(9);  // worse: the count restarts
  EXPECT_TRUE(logged("WAN reprobe: result worse (WAN-1 vs current WAN-2) — no change"));
  c.onReprobeUpgrade(2);
  EXPECT_EQ(c.getTierIndex(), 8);
  c.onReprobeUpgrade(2);
  EXPECT_EQ(c.getTierIndex(), 5);  // jump 3 from the floor
  EXPECT_TRUE(logged("WAN reprobe: upgrade WAN-2 → WAN-5 (probe suggested WAN-8, jump=3 max=3"));

  const struct {
    int32_t from, suggested, expected;
  } jumps[] = {{6, 0, 4}, {4, 0, 3}, {2, 1, 1}, {3, 3, 3}};
  for (const auto& k : jumps) {
    SCOPED_TRACE(k.from);
    CongCtrl& d = make();
    d.applyStructuralProfile(k.from, 0);
    d.onReprobeUpgrade(k.suggested);
    d.onReprobeUpgrade(k.suggested);
    EXPECT_EQ(d.getTierIndex(), k.expected);
  }
}

TEST_F(CongCtrlTierTest, MoveTier) {
  CongCtrl& c = ctrl();
  c.applyStructuralProfile(4, 0);
  applies.clear();
  EXPECT_FALSE(c.moveTier(4, "reprobe-runtime", nullptr));
  EXPECT_FALSE(c.moveTier(10, "reprobe-runtime", nullptr));
  EXPECT_FALSE(c.moveTier(-1, "", nullptr));
  EXPECT_TRUE(logged("P-TIER-MOVE rejected: non-WAN target idx=-1 reason=?"));
  EXPECT_TRUE(applies.empty());

  // A reprobe at 85 % confidence moves bitrate and parity, not the frame rate.
  c.beginReprobe();
  (void)c.onProbeResult(0, 10000000, 85, 100, 0);  // not settled: a reprobe answer only
  EXPECT_TRUE(c.moveTier(1, "reprobe-runtime", nullptr));
  EXPECT_EQ(c.getTierIndex(), 1);
  EXPECT_EQ(c.currentFps(), 30);
  EXPECT_EQ(c.videoBitrate(), 6000000);
  EXPECT_FALSE(logged("P-TIER-FPS-UPLIFT"));
  EXPECT_TRUE(logged("P-TIER-MOVE old=WAN-6 new=WAN-9 reason=reprobe-runtime structural=0 idr=0"));

  // At 95 % the faster row's frame rate comes along.
  CongCtrl& d = make();
  d.applyStructuralProfile(4, 0);
  d.setMedianRtt(20);  // within the faster row's RTT bound
  d.beginReprobe();
  (void)d.onProbeResult(0, 10000000, 95, 100, 0);
  EXPECT_TRUE(d.moveTier(1, "reprobe-runtime", nullptr));
  EXPECT_EQ(d.currentFps(), 60);
  EXPECT_TRUE(logged("P-TIER-FPS-UPLIFT oldFps=30 newFps=60"));

  // Runtime moves record the quality floor with their own lines.
  d.moveTier(8, "reprobe-runtime", nullptr);
  EXPECT_TRUE(logged("WAN FLOOR ENTRY: tier=WAN-2"));
  EXPECT_TRUE(logged("(runtime)"));
}

TEST_F(CongCtrlTierTest, CleanUpgradeReady) {
  CongCtrl& c = ctrl();
  c.setMedianRtt(15);
  EXPECT_TRUE(c.cleanUpgradeReady());
  const struct {
    const char* name;
    CongestionInputs in;
  } cases[] = {
      {"loss",
       [] {
         CongestionInputs i;
         i.lossRate5s = 0.001;
         return i;
       }()},
      {"queue-age",
       [] {
         CongestionInputs i;
         i.queueAgeMs = 6;
         return i;
       }()},
      {"queue-depth",
       [] {
         CongestionInputs i;
         i.queueDepth = 1;
         return i;
       }()},
      {"blocked",
       [] {
         CongestionInputs i;
         i.senderBlocked = true;
         return i;
       }()},
      {"pre-skip",
       [] {
         CongestionInputs i;
         i.preSkip = 1;
         return i;
       }()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.onCongestionFeedback(k.in);
    EXPECT_FALSE(c.cleanUpgradeReady());
  }
  c.onCongestionFeedback(quiet());
  EXPECT_TRUE(c.cleanUpgradeReady());
  c.setMedianRtt(21);
  EXPECT_FALSE(c.cleanUpgradeReady());
}

}  // namespace
}  // namespace quendix::host::testing
