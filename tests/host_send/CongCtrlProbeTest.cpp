// Probe results: initial selection, startup equivalence, reprobe answers, the design cap.

#include <limits>

#include "host_send/CongCtrlTestFixture.h"

namespace quendix::host::testing {
namespace {

// Feeds probe answers and time-outs to a controller and checks the tier they select, the startup
// state and the actions handed back. An answer moves the tier at once, but its budget reaches the
// apply callback only when the caller passes the returned actions to applyProbeActions. Applies,
// startup events and log lines gather in the fixture, so tests clear them between setup and the
// step under test. The helper builds a controller already past its startup keyframe, which the
// reprobe cases start from. The design-cap test at the end needs no controller: it checks a plain
// predicate.
class CongCtrlProbeTest : public CongCtrlFixture {
 protected:
  // A session settled on "WAN-9" after its startup keyframe.
  CongCtrl& settledOnWan9() {
    // A fresh controller for each call, so table cases share no state. Environment switches have
    // to be set before the helper is called.
    CongCtrl& c = make();
    c.setMedianRtt(20);
    (void)c.onProbeResult(20000000, 12000000, 86, 86, 0);
    // The probe answer leaves the session waiting for its initial keyframe; passing that
    // keyframe's reason through the gate moves it to Settled.
    c.gateRecoveryIdr("startup-initial-idr");
    EXPECT_EQ(c.startupState(), StartupState::Settled);
    EXPECT_EQ(c.getTierIndex(), 1);
    // Setup records its own events and log lines. Dropping them lets the caller's checks match
    // only what its reprobe produced.
    applies.clear();
    events.clear();
    clearLog();
    return c;
  }
};

TEST_F(CongCtrlProbeTest, TimeoutOfFirstProbePinsBestTierAndArmsStartupIdr) {
  CongCtrl& c = ctrl();
  c.markProbeRunning();
  // Losses and a bad health state reported while the first probe runs. They give the time-out
  // something to clear, so the zero health state below proves a reset and not just an untouched
  // default.
  CongestionInputs dirty = quiet();
  dirty.lossRate = 0.3;
  dirty.healthState = 2;
  c.onCongestionFeedback(dirty);
  // Feedback can trigger an apply of its own, which would hide whether the time-out delivered one.
  applies.clear();
  ProbeResultActions a = c.onProbeTimeout();
  EXPECT_EQ(c.getTierIndex(), 0);
  EXPECT_EQ(c.getHealthState(), 0);
  EXPECT_TRUE(logged("Initial probe: cleared startup feedback (state=HEALTHY)"));
  EXPECT_TRUE(a.applyWanted);
  EXPECT_EQ(a.applyReason, "PROFILE_SELECT");
  EXPECT_EQ(a.decision.bitrateBps, 15000000u);
  EXPECT_TRUE(a.startupIdrArmed);
  EXPECT_EQ(a.startupIdrDelayMs, 100);
  EXPECT_TRUE(applies.empty());  // deferred to the caller
  EXPECT_EQ(rateModes, (std::vector<std::pair<std::string, int32_t>>{{"crf", 26}}));
  using E = std::pair<StartupState, std::string>;
  // The order is part of the contract: the profile is announced as selected before the session
  // starts waiting for its keyframe.
  EXPECT_EQ(events, (std::vector<E>{{StartupState::ProbeRunning, "probe-start"},
                                    {StartupState::ProfileSelected, "profile-selected"},
                                    {StartupState::WaitingInitialIdr, "initial-probe"}}));
  EXPECT_EQ(c.recoveryWindows().suppressReason, "startup-initial-idr");
  c.applyProbeActions(a);
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0].second, "PROFILE_SELECT");
  // The answer arrived: a late time-out does nothing.
  EXPECT_FALSE(c.onProbeTimeout().applyWanted);
}

TEST_F(CongCtrlProbeTest, LowConfidenceFallsBackToWan3) {
  CongCtrl& c = ctrl();
  // 60 of 86 packets is 69.8 %, logged as 70 %. The same rates with all 86 packets give WAN-9 in
  // settledOnWan9, so here the packet count decides and not the bandwidth.
  ProbeResultActions a = c.onProbeResult(20000000, 12000000, 60, 86, 0);
  EXPECT_EQ(c.getTierName(), "WAN-3");
  EXPECT_TRUE(
      logged("Initial probe: LOW CONFIDENCE 70% (60/86 pkts) → WAN-3 fallback + fast "
             "reprobe"));
  EXPECT_TRUE(logged("STARTUP-IDR arm kind=startup-initial delay=100 source=low-confidence-probe"));
  // The fallback is still a startup selection: it arms the keyframe and waits for it like a
  // confident answer.
  EXPECT_TRUE(a.startupIdrArmed);
  EXPECT_EQ(a.applyReason, "LOW_CONFIDENCE_PROBE");
  EXPECT_EQ(c.startupState(), StartupState::WaitingInitialIdr);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().second, "low-confidence-probe");
}

// A session already encoding with the probed tier's settings needs no startup keyframe. 12 Mbit/s
// selects index 1, which matches a bootstrap of tier 1, 60 fps and VBV 1200; a VBV of 800 breaks
// the match.
TEST_F(CongCtrlProbeTest, StartupEquivalence) {
  const struct {
    const char* name;
    BootstrapSettings bootstrap;
    // Decides the last two cases: with the same bootstrap and reading, family 1 skips the keyframe
    // despite VBV 1200 against 2400, and family 0 does not.
    int32_t pathFamily;
    double sustained;
    bool skip;
    const char* line;
  } cases[] = {
      {"same-tier", {true, 1, 60, 15, 1200}, 0, 12000000, true, "→ SKIP-IDR"},
      {"other-vbv", {true, 1, 60, 15, 800}, 0, 12000000, false, "→ NEED-IDR"},
      {"no-bootstrap", {}, 0, 12000000, false, "STARTUP-IDR arm"},
      {"fresh-best",
       {true, 0, 60, 0, 1200},
       1,
       30000000,
       true,
       "STARTUP-EQUIVALENCE fresh-fixed-quality-p10 → SKIP-IDR tier=WAN-10 crf=26 vbv=2400 fps=60"},
      {"best-not-wan", {true, 0, 60, 0, 1200}, 0, 30000000, false, "→ NEED-IDR"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CongCtrl& c = make();
    events.clear();
    clearLog();
    // Bootstrap, path family and RTT must be in place before the answer, because the comparison
    // happens inside onProbeResult.
    c.setBootstrap(k.bootstrap);
    c.setPathFamily(k.pathFamily);
    c.setMedianRtt(20);
    ProbeResultActions a = c.onProbeResult(20000000, k.sustained, 80, 86, 0);
    EXPECT_TRUE(logged(k.line));
    EXPECT_EQ(a.startupIdrArmed, !k.skip);
    // A skipped keyframe settles the session at once, since no gate call will follow to do it.
    EXPECT_EQ(c.startupState(), k.skip ? StartupState::Settled : StartupState::WaitingInitialIdr);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().second, k.skip ? "equivalent-bootstrap" : "initial-probe");
  }
  // Reads the log of the last case, as each pass clears it first. Tier, frame rate and rate
  // control agree; the VBV alone forces the keyframe.
  EXPECT_TRUE(logged("sameTier=1(0==0) sameFps=1(60==60) sameVbv=0(1200==2400) sameRc=1"));
}

TEST_F(CongCtrlProbeTest, ReprobeUsabilityAndTierDecisions) {
  const struct {
    const char* name;
    double sustained;
    // 0 of 0 means no packet count was given and the reading stays usable; 40 of 100 is too few to
    // act on.
    int32_t received, expected;
    double lossRate5s;
    bool legacyDemote;
    const char* line;
    // Index 1 means the tier was kept. Despite the name, the index is already in place before
    // applyProbeActions runs.
    int32_t tierAfterApply;
  } cases[] = {
      {"expected-zero-usable", 5000000, 0, 0, 0, false,
       "REPROBE-TIER-PRESERVE old=WAN-9 "
       "candidate=WAN-5 reason=no-distress",
       1},
      {"low-confidence", 5000000, 40, 100, 0, false,
       "REPROBE-SKIP-RUNTIME-TIER reason=low-confidence", 1},
      {"no-bandwidth", 0, 0, 0, 0, false, "REPROBE-SKIP-RUNTIME-TIER reason=no-bandwidth", 1},
      // A reading below the tier is moved to when the path shows distress (losses).
      {"worse-in-distress", 5000000, 100, 100, 0.01, false,
       "REPROBE-RUNTIME-TIER old=WAN-9 new=WAN-5", 5},
      {"worse-legacy-demote", 5000000, 100, 100, 0, true, "REPROBE-RUNTIME-TIER old=WAN-9", 5},
      {"better", 30000000, 100, 100, 0, false, "REPROBE-RUNTIME-TIER old=WAN-9 new=WAN-10", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Unset in the other branch, or the switch would leak from the legacy case into the one after
    // it.
    if (k.legacyDemote) {
      env_.set("QUENDIX_LEGACY_REPROBE_DEMOTE", "1");
    } else {
      env_.unset("QUENDIX_LEGACY_REPROBE_DEMOTE");
    }
    CongCtrl& c = settledOnWan9();
    // Otherwise quiet feedback, so the 1 % loss over five seconds is the one sign of distress that
    // lets a 5 Mbit/s reading lower the tier.
    CongestionInputs in = quiet();
    in.lossRate5s = k.lossRate5s;
    c.onCongestionFeedback(in);
    c.beginReprobe();
    ProbeResultActions a = c.onProbeResult(0, k.sustained, k.received, k.expected, 0);
    EXPECT_TRUE(logged(k.line));
    // The reprobe ends with any answer, including one too weak to act on.
    EXPECT_TRUE(logged("REPROBE-ACTIVE-CLEAR reason=response"));
    EXPECT_EQ(c.getTierIndex(), k.tierAfterApply);
    EXPECT_EQ(a.applyWanted, k.tierAfterApply != 1);
    EXPECT_FALSE(a.startupIdrArmed);
    EXPECT_TRUE(applies.empty());
    c.applyProbeActions(a);
    if (a.applyWanted) {
      ASSERT_EQ(applies.size(), 1u);
      EXPECT_EQ(applies[0].second, "reprobe-runtime");
      EXPECT_EQ(applies[0].first.bitrateBps, config_->wanTierTable[k.tierAfterApply].videoBps);
      EXPECT_EQ(applies[0].first.fps, 60);  // the runtime move keeps the frame rate
    }
    EXPECT_EQ(c.startupState(), StartupState::Settled);
  }
}

// The RTT the train itself queued up (and a sender that cannot keep up) does not cut a
// reprobe's reading: a clean reading of 30 Mbit/s climbs to the best tier.
TEST_F(CongCtrlProbeTest, AReprobeReadingIsReadByItsRateNotTheTrainsRtt) {
  CongCtrl& c = settledOnWan9();
  for (int i = 0; i < 4; ++i) rtt(20);
  for (int i = 0; i < 6; ++i) rtt(70);
  // Guards the premise: without a raised RTT trend the missing clamp below would prove nothing.
  ASSERT_GT(c.rttEstimate().trendMs, 40);
  CongestionInputs in = quiet();
  in.senderLimited = true;
  c.onCongestionFeedback(in);
  c.beginReprobe();
  ProbeResultActions a = c.onProbeResult(0, 30000000, 100, 100, 0);
  EXPECT_TRUE(logged("REPROBE-READING-TIER sustained=30.0Mbps"));
  EXPECT_FALSE(logged("rtt-clamp"));
  EXPECT_TRUE(a.applyWanted);
  EXPECT_EQ(c.getTierIndex(), 0);
}

TEST_F(CongCtrlProbeTest, ReprobeTimeoutKeepsTheTier) {
  CongCtrl& c = settledOnWan9();
  c.beginReprobe();
  ProbeResultActions a = c.onProbeTimeout();
  // Unlike the first probe's time-out, which pins the best tier, a reprobe without an answer is no
  // reason to move.
  EXPECT_FALSE(a.applyWanted);
  EXPECT_EQ(c.getTierIndex(), 1);
  EXPECT_EQ(c.probeState(), 3);
  EXPECT_TRUE(
      logged("[PROBE-SUMMARY scope=session sid=s1] TIMEOUT reprobe=1 profile=WAN-9 — "
             "keeping current"));
}

TEST_F(CongCtrlProbeTest, UntrustedMeasurementsReadAsNone) {
  CongCtrl& c = ctrl();
  ProbeResultActions a =
      c.onProbeResult(-1, std::numeric_limits<double>::quiet_NaN(), -5, -7, 1e300);
  EXPECT_TRUE(logged("PROBE-RESULT sid=s1 invalid measurement"));
  EXPECT_EQ(c.getTierIndex(), 0);  // same as a time-out: optimistic pin
  EXPECT_TRUE(a.applyWanted);
  // The NaN and negative rates must not be stored, or later ceilings would be computed from them.
  EXPECT_EQ(c.getCapacity(), 0);
}

// A reading counts as capped by the probe's own design when it comes close to the designed rate
// with nearly all packets received. 85 % of 6,751,360 is 5,738,656, so 6,000,000 qualifies and
// 5,000,000 does not. 8,000,000 lies well above the design and is not capped. A zero design,
// reading or expected count gives false.
TEST(CongCtrlDesignCapTest, ProbeDesignCapped) {
  const struct {
    double sustained, designed;
    int32_t received, expected;
    bool capped;
  } cases[] = {
      {6000000, 6751360, 137, 137, true},  {8000000, 6751360, 137, 137, false},
      {5000000, 6751360, 137, 137, false},  // below 85 % of the design
      {6000000, 6751360, 130, 137, true},   // floor(0.95 x 137) = 130
      {6000000, 6751360, 129, 137, false}, {6000000, 0, 137, 137, false},
      {0, 6751360, 137, 137, false},       {6000000, 6751360, 0, 0, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.sustained << " " << k.received << "/" << k.expected);
    EXPECT_EQ(probeDesignCapped(k.sustained, k.designed, k.received, k.expected), k.capped);
  }
}

}  // namespace
}  // namespace quendix::host::testing
