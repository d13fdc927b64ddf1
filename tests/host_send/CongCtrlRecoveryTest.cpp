// Recovery-IDR gate, pipeline reset, reprobe cancel and shadow accuracy.

#include <limits>

#include "host_send/CongCtrlTestFixture.h"

namespace quendix::host::testing {
namespace {

using CongCtrlRecoveryTest = CongCtrlFixture;

// Each reason, even an empty one, starts the 1.5 s cooldown; the suppression length and the
// evidence windows depend on the reason.
TEST_F(CongCtrlRecoveryTest, GateWindowsPerReason) {
  const struct {
    const char* reason;
    int64_t suppressMs;  // 0: untouched
    // True for reasons that count as proof of trouble at the viewer. They stamp the evidence time,
    // open a 4 s episode and arm the 2 s storm guard together.
    bool evidence;
  } cases[] = {
      {"self-heal", 0, false},
      {"pipeline-reset", 5000, false},
      {"viewer-soft-resync", 3000, true},
      {"zero-frames", 3000, false},
      {"decoder-error", 5000, true},
      {"manual-resync", 5000, true},
      {"display-switch", 5000, false},
      {"", 0, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reason);
    // Windows only ever extend, so a controller shared between cases would carry a longer window
    // into a shorter one.
    CongCtrl& c = make();
    const int64_t t = clock_.steadyMs();
    c.gateRecoveryIdr(k.reason);
    RecoveryWindows w = c.recoveryWindows();
    EXPECT_EQ(w.cooldownUntilMs, t + 1500);
    EXPECT_EQ(w.suppressUntilMs, k.suppressMs ? t + k.suppressMs : 0);
    EXPECT_EQ(w.recoveryEvidenceMs, k.evidence ? t : 0);
    EXPECT_EQ(w.episodeUntilMs, k.evidence ? t + 4000 : 0);
    EXPECT_EQ(w.stormGuardUntilMs, k.evidence ? t + 2000 : 0);
    EXPECT_EQ(c.recentSelfHealEvidence(), k.evidence);
  }
}

TEST_F(CongCtrlRecoveryTest, SelfHealSkipsShadowCadenceReset) {
  CongCtrl& c = ctrl();
  c.setShadowSource(10000000);
  (void)c.onProbeResult(0, 0, 0, 0, 0);  // copies the source into the estimate
  // The estimate of 10 Mbit/s is about 5 % off the actual 9.5, which raises the backoff to 1 and
  // gives the gate something to reset.
  c.onProbeExit(9500000);                // accurate: backoff 1
  ASSERT_EQ(c.recoveryWindows().shadowBackoff, 1);
  c.gateRecoveryIdr("self-heal");
  EXPECT_EQ(c.recoveryWindows().shadowBackoff, 1);
  c.gateRecoveryIdr("display-switch");
  EXPECT_EQ(c.recoveryWindows().shadowBackoff, 0);
  EXPECT_TRUE(logged("SHADOW-CADENCE: backoff reset 1→0 reason=display-switch"));
}

TEST_F(CongCtrlRecoveryTest, RecoveryEpisodeOpensAndExtends) {
  CongCtrl& c = ctrl();
  const int64_t t = clock_.steadyMs();
  c.gateRecoveryIdr("fec");
  RecoveryWindows w = c.recoveryWindows();
  EXPECT_EQ(w.episodeOpenedMs, t);
  EXPECT_EQ(w.episodeUntilMs, t + 4000);
  EXPECT_EQ(w.suppressUntilMs, t + 5000);
  EXPECT_TRUE(logged("SELF-HEAL-EPISODE open reason=fec ttl=4000ms"));
  EXPECT_TRUE(logged("RECOVERY-STORM-GUARD arm reason=fec (internal) quietMs=2000"));
  EXPECT_TRUE(logged("SELF-HEAL-EVIDENCE add reason=fec (viewer-recovery)"));

  clock_.advanceMs(1000);
  // At t+1000 the open episode is extended, not reopened: its start stays t, its end becomes
  // t+1000+4000 and suppression ends at t+1000+5000.
  c.gateRecoveryIdr("fec");
  w = c.recoveryWindows();
  EXPECT_EQ(w.episodeOpenedMs, t);
  EXPECT_EQ(w.episodeUntilMs, t + 5000);
  EXPECT_EQ(w.suppressUntilMs, t + 6000);
  EXPECT_EQ(w.suppressReason, "fec");
  EXPECT_TRUE(logged("SELF-HEAL-EPISODE extend reason=fec ttl=4000ms"));

  // Windows never move earlier.
  c.gateRecoveryIdr("viewer-soft-resync");
  // The soft resync asks for 3 s from t+1000, which is t+4000. The later end of t+6000 wins.
  EXPECT_EQ(c.recoveryWindows().suppressUntilMs, t + 6000);
}

TEST_F(CongCtrlRecoveryTest, StormGuardSwitch) {
  // Only the exact text "0" turns the guard off here; "00" leaves it on. ctrl() returns the
  // controller that the last make() built.
  env_.set("QUENDIX_RECOVERY_STORM_GUARD", "0");
  make().gateRecoveryIdr("fec");
  EXPECT_EQ(ctrl().recoveryWindows().stormGuardUntilMs, 0);
  env_.set("QUENDIX_RECOVERY_STORM_GUARD", "00");
  make().gateRecoveryIdr("fec");
  EXPECT_GT(ctrl().recoveryWindows().stormGuardUntilMs, 0);
}

TEST_F(CongCtrlRecoveryTest, StartupIdrSettlesAndReportsAfterTheLock) {
  CongCtrlCallbacks callbacks;
  CongCtrl* self = nullptr;
  struct Seen {
    StartupState state;
    std::string reason;
    // The state read back from inside the callback, which shows that the change was complete
    // before it was reported.
    StartupState visible;
  };
  std::vector<Seen> seen;
  callbacks.onStartupEvent = [&](StartupState s, const std::string& reason) {
    // The callback may take the governor again: the lock is no longer held.
    seen.push_back({s, reason, self->startupState()});
  };
  CongCtrl c(clock_, std::move(callbacks), net::CongCtrlConfig::instance());
  // Must be set before markProbeRunning, whose event already uses the pointer.
  self = &c;
  c.markProbeRunning();
  // The elapsed time in the log counts from the start of the probe.
  clock_.advanceMs(700);
  c.gateRecoveryIdr("startup-initial-idr");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].state, StartupState::ProbeRunning);
  EXPECT_EQ(seen[0].reason, "probe-start");
  EXPECT_EQ(seen[1].state, StartupState::Settled);
  EXPECT_EQ(seen[1].reason, "startup-initial-idr");
  EXPECT_EQ(seen[1].visible, StartupState::Settled);
  EXPECT_TRUE(logged("STARTUP-IDR-FIRED state=Settled reason=startup-initial-idr elapsed=700ms"));
}

TEST_F(CongCtrlRecoveryTest, PipelineResetBlindsRttSamples) {
  CongCtrl& c = ctrl();
  CongestionInputs in = quiet();
  in.lossRate = 0.2;
  in.zeroFrameCount = 4;
  c.onCongestionFeedback(in);
  // Pending NACK state belongs to the old pipeline, so the reset has to bring this count back to
  // zero.
  NackState nack;
  nack.nackCount = 3;
  nack.lastReason = "gap";
  c.setNackState(nack);
  c.notifyPipelineReset();
  EXPECT_TRUE(
      logged("notifyPipelineReset() — grace until +5s, clearing: feedbackHistory=1 "
             "lossRate=0.200 lossRate5s=0.000 zeroCount=4"));
  EXPECT_EQ(c.nackCountLocked(), 0);
  // Samples at 0 and 4999 ms both fall inside the grace and are dropped, so RTTs measured around
  // the restart do not enter the estimate.
  rtt(30);
  clock_.advanceMs(4999);
  rtt(30);
  EXPECT_EQ(c.rttEstimate().samples, 0);

  // A reset inside the grace extends it to five seconds after the reset.
  c.reset();
  EXPECT_TRUE(logged("reset() — refreshed pipeline grace to +5s"));
  EXPECT_TRUE(logged("pipelineResetUntil_=ACTIVE (refreshed)"));
  // The second reset came at 4999 ms, so the grace now ends at 9999. This sample lands at 9998 and
  // is dropped; one millisecond later the end itself is already outside.
  clock_.advanceMs(4999);
  rtt(30);
  EXPECT_EQ(c.rttEstimate().samples, 0);
  clock_.advanceMs(1);
  rtt(30);
  EXPECT_EQ(c.rttEstimate().samples, 1);
}

TEST_F(CongCtrlRecoveryTest, CancelReprobe) {
  CongCtrl& c = ctrl();
  // With no reprobe running the cancel is logged, an empty reason as "?", and the probe state
  // stays 0. Cancelling an active one leaves state 3, as a reprobe time-out does.
  c.cancelReprobe("");
  EXPECT_TRUE(logged("REPROBE-CANCEL reason=? activeWas=0"));
  EXPECT_EQ(c.probeState(), 0);
  c.beginReprobe();
  c.cancelReprobe("probe-thread-aborted");
  EXPECT_TRUE(logged("REPROBE-CANCEL reason=probe-thread-aborted activeWas=1"));
  EXPECT_EQ(c.probeState(), 3);
}

TEST_F(CongCtrlRecoveryTest, ShadowAccuracy) {
  CongCtrl& c = ctrl();
  // Without an estimate there is nothing to compare, so no accuracy line or count results.
  c.onProbeExit(5000000);  // no estimate yet: idle
  EXPECT_FALSE(logged("SHADOW-ACCURACY"));

  c.setShadowSource(10000000);
  (void)c.onProbeResult(0, 0, 0, 0, 0);
  // The error is taken against the actual rate: (10 - 8) / 8 = 25 %. The floor becomes the
  // measured 8 Mbit/s.
  c.onProbeExit(8000000);  // 25 % error: accurate enough
  EXPECT_TRUE(
      logged("[SHADOW-ACCURACY] est=10.0Mbps actual=8.0Mbps err=25% ema=25% optimistic=1 "
             "count=1 backoff=1 floor=8.0Mbps"));
  // Zero stands for no measurement and scores as a 100 % error; the floor goes from 8 to 4 Mbit/s.
  c.onProbeExit(0);  // a failed probe lowers the backoff and halves the floor
  EXPECT_TRUE(logged("CADENCE: backoff decreased 1→0 (probe failed)"));
  EXPECT_TRUE(logged("[SHADOW-ACCURACY] est=10.0Mbps actual=TIMEOUT err=100% ema="));
  EXPECT_TRUE(logged("count=2 backoff=0 floor=4.0Mbps"));
  c.onProbeExit(std::numeric_limits<double>::quiet_NaN());  // read as a failed probe
  EXPECT_EQ(count("actual=TIMEOUT"), 2);
  // A negative source is refused with a log line.
  c.setShadowSource(-1);
  EXPECT_TRUE(logged("SHADOW-ACCURACY source ignored"));
}

}  // namespace
}  // namespace quendix::host::testing
