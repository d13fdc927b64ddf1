// RTT estimator, low-RTT fast start, deadline pacing, budget authorisation, cadence steps.

#include <limits>

#include "host_send/CongCtrlTestFixture.h"

namespace quendix::host::testing {
namespace {

using CongCtrlRttTest = CongCtrlFixture;

TEST_F(CongCtrlRttTest, RawSampleBounds) {
  const struct {
    int64_t raw;
    bool used;
    double trendMs;
  } cases[] = {{0, true, 1}, {1, true, 1}, {5000, true, 5000}, {5001, false, 0}, {-20, false, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.raw);
    make();
    rtt(k.raw);
    EXPECT_EQ(ctrl().rttEstimate().samples, k.used ? 1 : 0);
    EXPECT_EQ(ctrl().rttEstimate().trendMs, k.trendMs);
  }
  // Stamps from a broken or hostile echo never reach the arithmetic.
  make();
  ctrl().onRttSample(std::numeric_limits<int64_t>::min(), 0);
  ctrl().onRttSample(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max());
  ctrl().onRttSample(0, 0);
  EXPECT_EQ(ctrl().rttEstimate().samples, 0);
}

// On a path shorter than a millisecond a drained queue echoes in 0 ms: the RTT follows it down
// within a few echoes instead of holding the queued reading (it held 474 ms for 20 s and more on
// a loopback whose 1 s queue had drained, and the path's ceiling with it).
TEST_F(CongCtrlRttTest, EchoesUnderAMillisecondBringTheRttDownAfterAQueueDrains) {
  CongCtrl& c = ctrl();
  (void)c.onProbeResult(0, 0, 0, 0, 0);
  for (int i = 0; i < 6; ++i) rtt(1000);
  EXPECT_NEAR(c.rttEstimate().trendMs, 1000, 1e-9);
  for (int i = 0; i < 20; ++i) {
    clock_.advanceMs(500);
    rtt(0);
  }
  const RttEstimate e = c.rttEstimate();
  EXPECT_EQ(e.samples, 26);
  EXPECT_LT(e.trendMs, 5);
  EXPECT_EQ(e.minBaseMs, 1);
  EXPECT_LE(c.getNetworkRttMs(), 2);
}

TEST_F(CongCtrlRttTest, TrendWarmsUpBeforeTheBaseline) {
  CongCtrl& c = ctrl();
  // A probe result exists, so no fast start interferes.
  (void)c.onProbeResult(0, 0, 0, 0, 0);
  const double trends[] = {40, 46, 56.2};
  const int64_t raws[] = {40, 60, 80};
  for (int i = 0; i < 3; ++i) {
    rtt(raws[i]);
    RttEstimate e = c.rttEstimate();
    EXPECT_NEAR(e.trendMs, trends[i], 1e-9);
    EXPECT_EQ(e.minBaseMs, 0);
    EXPECT_EQ(e.ratio, 1.0);
  }
  EXPECT_EQ(c.getNetworkRttMs(), 56);
  rtt(20);
  RttEstimate e = c.rttEstimate();
  EXPECT_NEAR(e.trendMs, 45.34, 1e-9);
  EXPECT_EQ(e.minBaseMs, 20);
  EXPECT_NEAR(e.ratio, 45.34 / 20, 1e-9);
}

TEST_F(CongCtrlRttTest, MinimumWindowForgetsSamplesOlderThanTenSeconds) {
  CongCtrl& c = ctrl();
  (void)c.onProbeResult(0, 0, 0, 0, 0);
  for (int i = 0; i < 4; ++i) rtt(10);
  EXPECT_EQ(c.rttEstimate().minBaseMs, 10);
  clock_.advanceMs(10001);
  rtt(30);
  RttEstimate e = c.rttEstimate();
  EXPECT_EQ(e.windowSize, 1);
  EXPECT_EQ(e.minBaseMs, 30);
}

// The window is aged by steady time: a wall-clock step neither empties it nor freezes it.
TEST_F(CongCtrlRttTest, MinimumWindowIsAgedBySteadyTimeNotTheWallClock) {
  struct Case {
    const char* name;
    int64_t wallStepMs;
    int64_t steadyMs;
    int32_t windowSize;
    double minBase;
  };
  const Case cases[] = {
      {"wall clock one hour ahead, 1 s later", 3'600'000, 1000, 2, 10},
      {"wall clock one hour back, 10 s later", -3'600'000, 10001, 1, 30},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CongCtrl& c = make();
    (void)c.onProbeResult(0, 0, 0, 0, 0);
    for (int i = 0; i < 4; ++i) rtt(10);  // the fourth enters the window
    clock_.setWallMs(clock_.wallMs() + k.wallStepMs);
    clock_.advanceMs(k.steadyMs);
    rtt(30);
    const RttEstimate e = c.rttEstimate();
    EXPECT_EQ(e.windowSize, k.windowSize);
    EXPECT_EQ(e.minBaseMs, k.minBase);
  }
}

TEST_F(CongCtrlRttTest, OneWayDelayTrend) {
  CongCtrl& c = ctrl();
  rtt(30, 1000);  // first one-way delay becomes the base
  rtt(30, 1010);
  EXPECT_NEAR(c.rttEstimate().owdTrendMs, 10, 1e-9);
  rtt(30, 1030);
  EXPECT_NEAR(c.rttEstimate().owdTrendMs, 0.3 * 30 + 0.7 * 10, 1e-9);
}

TEST_F(CongCtrlRttTest, LowRttFastStartPinsBestTierBeforeAnyProbe) {
  CongCtrl& c = ctrl();
  for (int i = 0; i < 4; ++i) rtt(20);
  EXPECT_EQ(c.getTierIndex(), -1);
  rtt(20);
  EXPECT_EQ(c.getTierIndex(), 0);
  EXPECT_EQ(c.getCapacity(), 100000000);
  EXPECT_TRUE(logged("LOW-RTT FAST-START → WAN-10 br=15.0Mbps rtt=20.0ms"));
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0].second, "LOW_RTT_FAST_START");

  // Once a probe has been resolved (here: cancelled) nothing is pinned by RTT.
  CongCtrl& d = make();
  d.beginReprobe();
  d.cancelReprobe("probe-thread-aborted");
  ASSERT_EQ(d.probeState(), 3);
  clearLog();
  for (int i = 0; i < 6; ++i) rtt(20);
  EXPECT_EQ(d.getTierIndex(), -1);
  EXPECT_FALSE(logged("LOW-RTT FAST-START"));
}

TEST_F(CongCtrlRttTest, FastStartNeedsTrendBelowThreshold) {
  const struct {
    int64_t raw;
    bool pins;
  } cases[] = {{49, true}, {50, false}, {120, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.raw);
    CongCtrl& c = make();
    for (int i = 0; i < 6; ++i) rtt(k.raw);
    EXPECT_EQ(c.getTierIndex() >= 0, k.pins);
  }
}

class CongCtrlPacingTest : public CongCtrlFixture {
 protected:
  // A WAN session on "WAN-10" after the probe, not yet settled, so every decision applies.
  CongCtrl& start() {
    env_.set("QUENDIX_FORCE_TIER", "10");
    CongCtrl& c = make();
    (void)c.onProbeResult(0, 0, 0, 0, 0);
    // Set after the pin so the fresh best tier still waits for its startup keyframe and every
    // decision reaches onApply.
    c.setPathFamily(1);
    return c;
  }
  std::string tick(CongestionInputs in = {}) {
    ctrl().onCongestionFeedback(in);
    return ctrl().deadlinePacing().reason;
  }
  // Raises the trend to ~37 ms over a 10 ms baseline: not clean (ratio 3.7), not critical.
  void driftedRtt() {
    for (int i = 0; i < 4; ++i) rtt(10);
    for (int i = 0; i < 4; ++i) rtt(45);
  }
};

TEST_F(CongCtrlPacingTest, TimelineFromGraceToCleanToSoftRelax) {
  start();
  driftedRtt();
  ASSERT_EQ(ctrl().getNetworkRttMs(), 37);
  EXPECT_EQ(tick(), "session-grace");
  clock_.advanceMs(1999);
  EXPECT_EQ(tick(), "session-grace");
  clock_.advanceMs(1);
  EXPECT_EQ(tick(), "p10-not-yet-clean");
  rtt(10);  // trend 29: clean from now on
  ASSERT_LE(ctrl().getNetworkRttMs(), 35);
  EXPECT_EQ(tick(), "p10-not-yet-clean");
  clock_.advanceMs(1999);
  EXPECT_EQ(tick(), "p10-not-yet-clean");
  clock_.advanceMs(1);
  EXPECT_EQ(tick(), "p10-clean");
  DeadlinePacingState p = ctrl().deadlinePacing();
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.ratioPercent, 50);
  EXPECT_EQ(p.deadlineClass, 1);
  ASSERT_FALSE(applies.empty());
  EXPECT_TRUE(applies.back().first.deadlineEnabled);
  EXPECT_TRUE(applies.back().first.strictDeadline);
  EXPECT_EQ(applies.back().first.deadlineRatioPercent, 50);
  EXPECT_TRUE(logged("WAN-DEADLINE-PACING profile=WAN-10 enabled=1 ratio=50 class=1"));

  CongestionInputs queued;
  queued.queueAgeMs = 20;
  clock_.advanceMs(1500);
  EXPECT_EQ(tick(queued), "ratio-dwell-hold");  // the ratio changed 1.5 s ago
  clock_.advanceMs(600);
  EXPECT_EQ(tick(queued), "soft-pressure-relax");
  p = ctrl().deadlinePacing();
  EXPECT_EQ(p.ratioPercent, 65);
  EXPECT_EQ(p.deadlineClass, 2);
  EXPECT_TRUE(p.enabled);
  EXPECT_FALSE(applies.back().first.strictDeadline);
}

TEST_F(CongCtrlPacingTest, CriticalPressureAndStandDowns) {
  const struct {
    const char* name;
    int32_t nackCount;
    double loss5s;
    uint32_t queueAge;
    bool senderLimited;
  } cases[] = {{"nack-count", 1, 0, 0, false},
               {"loss", 0, 0.001, 0, false},
               {"queue-age", 0, 0, 51, false},
               {"sender-limited", 0, 0, 0, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    start();
    NackState nack;
    nack.nackCount = k.nackCount;
    ctrl().setNackState(nack);
    CongestionInputs in;
    in.lossRate5s = k.loss5s;
    in.queueAgeMs = k.queueAge;
    in.senderLimited = k.senderLimited;
    EXPECT_EQ(tick(in), "critical-pressure");
    DeadlinePacingState p = ctrl().deadlinePacing();
    EXPECT_FALSE(p.enabled);
    EXPECT_EQ(p.ratioPercent, 85);
    EXPECT_EQ(p.deadlineClass, 3);
  }
  // Off the best two tiers, off WAN, or switched off: the pacing stands down.
  start();
  ctrl().applyStructuralProfile(2, 0);
  EXPECT_EQ(tick(), "low-tier-deferred");
  start();
  ctrl().setPathFamily(0);
  EXPECT_EQ(tick(), "non-fixed-quality");
  env_.set("QUENDIX_ADAPTIVE_WAN_DEADLINE_PACING", "0");
  start();
  EXPECT_EQ(tick(), "adaptive-disabled-env");
}

TEST_F(CongCtrlPacingTest, ShadowSwitchComputesButDoesNotApply) {
  env_.set("QUENDIX_WAN_DEADLINE_PACING_SHADOW", "1");
  start();
  tick();
  clock_.advanceMs(2500);
  EXPECT_EQ(tick(), "p10-clean");
  EXPECT_TRUE(ctrl().deadlinePacing().enabled);
  for (const auto& [d, reason] : applies) EXPECT_FALSE(d.deadlineEnabled) << reason;
  EXPECT_TRUE(logged("shadow=1 reason=p10-clean"));
}

TEST_F(CongCtrlRttTest, AuthorizeWanBudgetBeforeAnyTierDoesNothing) {
  CongCtrl& c = ctrl();
  c.authorizeWanBudget("PROFILE_SELECT");
  EXPECT_FALSE(logged("WAN-BUDGET-AUTH"));
  EXPECT_TRUE(applies.empty());
  c.applyStructuralProfile(4, 0);
  c.authorizeWanBudget("PROFILE_SELECT");
  EXPECT_TRUE(
      logged("WAN-BUDGET-AUTH reason=PROFILE_SELECT tier=WAN-6 encCeil=3.2Mbps "
             "govBr=3.2Mbps paceBudget=4.5Mbps containBudget=4.3Mbps fec=15% fps=30 "
             "policy=Interactive60 clamp=profile"));
  EXPECT_EQ(applies.size(), 1u);
}

TEST(CongCtrlCadenceTest, FpsStep) {
  const struct {
    uint32_t fps;
    int32_t kind;
    int64_t age;
    uint32_t expected;
  } cases[] = {{30, 1, 0, 20}, {24, 0, 0, 20},    {20, 2, 15000, 5},  {5, 1, 0, 5},
               {60, 2, 0, 15}, {30, 2, 9999, 15}, {30, 2, 10000, 10}, {30, 2, 20000, 5},
               {15, 7, 0, 15}, {3, 1, 0, 5}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.fps << "/" << k.kind << "/" << k.age);
    EXPECT_EQ(cadenceFpsStep(k.fps, k.kind, k.age), k.expected);
  }
}

TEST(CongCtrlCadenceTest, ViewerLocalPressureFeedbackNeedsPresentationV2) {
  const struct {
    const char* v2;
    const char* feedback;
    bool on;
  } cases[] = {{nullptr, nullptr, true},
               {"0", nullptr, false},
               {nullptr, "0", false},
               {"false", "00", true}};
  for (const auto& k : cases) {
    platform::FakeEnv env;
    if (k.v2) env.set("QUENDIX_VIEWER_PRESENTATION_V2", k.v2);
    if (k.feedback) env.set("QUENDIX_VIEWER_LOCAL_PRESSURE_FEEDBACK", k.feedback);
    EXPECT_EQ(viewerLocalPressureFeedbackEnabled(net::CongCtrlConfig::fromEnv(env)), k.on);
  }
}

}  // namespace
}  // namespace quendix::host::testing
