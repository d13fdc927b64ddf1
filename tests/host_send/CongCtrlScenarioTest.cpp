// One governor through a whole WAN session, playing the host process around it.

#include "host_send/CongCtrlTestFixture.h"

namespace quendix::host::testing {
namespace {

class CongCtrlScenarioTest : public CongCtrlFixture {
 protected:
  void feedback(double loss5s, int32_t health) {
    CongestionInputs in = quiet();
    in.lossRate = loss5s;
    in.lossRate5s = loss5s;
    in.healthState = health;
    ctrl().onCongestionFeedback(in);
  }
  void rttSamples(int n, int64_t rawMs) {
    for (int i = 0; i < n; ++i) {
      rtt(rawMs);
      clock_.advanceMs(50);
    }
  }
  // Runs a reprobe answered by the viewer and carries out its decision as the host would.
  ProbeResultActions reprobe(double sustainedBps) {
    ctrl().beginReprobe();
    ProbeResultActions a = ctrl().onProbeResult(0, sustainedBps, 100, 100, 0);
    ctrl().applyProbeActions(a);
    return a;
  }
};

TEST_F(CongCtrlScenarioTest, ProbePinSettleRttRiseDowngradeRecovery) {
  CongCtrl& c = make();
  c.reset();
  c.setPathFamily(1);
  c.advanceStartupState(StartupState::RouteReady);

  // Probe: pings, paused senders, the viewer's answer.
  c.markProbeRunning();
  c.setMedianRtt(20);
  c.setProbeActive(true);
  clock_.advanceMs(200);
  c.setProbeActive(false);
  c.endProbeWindow(clock_.steadyMs());
  ProbeResultActions a = c.onProbeResult(20000000, 12000000, 137, 137, 6751360);
  ASSERT_TRUE(a.applyWanted);
  ASSERT_TRUE(a.startupIdrArmed);
  c.applyProbeActions(a);
  EXPECT_EQ(c.startupState(), StartupState::WaitingInitialIdr);

  // The startup keyframe goes out and is confirmed.
  clock_.advanceMs(a.startupIdrDelayMs);
  c.gateRecoveryIdr("startup-initial-idr");
  EXPECT_EQ(c.startupState(), StartupState::Settled);

  // The path's RTT rises from 20 ms to 60 ms and the viewer reports loss.
  rttSamples(4, 20);
  rttSamples(6, 60);
  feedback(0.02, 1);
  EXPECT_GT(c.rttEstimate().ratio, 2.5);
  clock_.advanceMs(2000);
  // The host's RTT rule steps down, and the settled session's encoder follows.
  c.changeTier(+1, clock_.steadyMs(), "WAN_DOWNGRADE_RTT");
  EXPECT_EQ(c.getTierName(), "WAN-8");
  EXPECT_EQ(applies.size(), 2u);
  // A reprobe reading lower while the path shows distress (losses) is moved to; the RTT the
  // train met does not lower it further.
  ProbeResultActions down = reprobe(6000000);
  EXPECT_TRUE(down.applyWanted);
  EXPECT_EQ(c.getTierName(), "WAN-6");

  // Recovery: the RTT returns to its baseline, the loss stops, a reprobe sees the full rate.
  clock_.advanceMs(3000);
  rttSamples(12, 20);
  feedback(0, 0);
  ProbeResultActions up = reprobe(12000000);
  EXPECT_TRUE(up.applyWanted);
  EXPECT_EQ(c.getTierName(), "WAN-9");

  struct Expected {
    const char* reason;
    uint32_t bitrate;
    int32_t fps;
    int32_t fec;
    int32_t vbv;
  };
  const Expected expected[] = {{"PROFILE_SELECT", 6000000, 60, 15, 1200},
                               {"WAN_DOWNGRADE_RTT", 5000000, 45, 15, 1000},
                               {"reprobe-runtime", 3200000, 45, 15, 800},
                               {"reprobe-runtime", 6000000, 60, 15, 1200}};
  ASSERT_EQ(applies.size(), std::size(expected));
  for (size_t i = 0; i < applies.size(); ++i) {
    SCOPED_TRACE(i);
    const ApplyDecision& d = applies[i].first;
    EXPECT_EQ(applies[i].second, expected[i].reason);
    EXPECT_EQ(d.bitrateBps, expected[i].bitrate);
    EXPECT_EQ(d.fps, expected[i].fps);
    EXPECT_EQ(d.fecPercent, expected[i].fec);
    EXPECT_EQ(d.vbvKbits, expected[i].vbv);
    EXPECT_TRUE(d.crfMode);
    EXPECT_GT(d.linkBitrateBps, d.bitrateBps);
  }

  using E = std::pair<StartupState, std::string>;
  EXPECT_EQ(events, (std::vector<E>{{StartupState::ProbeRunning, "probe-start"},
                                    {StartupState::ProfileSelected, "profile-selected"},
                                    {StartupState::WaitingInitialIdr, "initial-probe"},
                                    {StartupState::Settled, "startup-initial-idr"}}));
  EXPECT_EQ(profileNames, (std::vector<std::string>{"WAN-9", "WAN-8", "WAN-6", "WAN-9"}));

  // The log tells the same story, in order.
  const char* story[] = {
      "STARTUP-STATE from=RouteReady to=ProbeRunning",
      "[PROBE-SUMMARY scope=session sid=s1] rtt=20ms",
      "STARTUP-WAN-DECISION sid=s1",
      "WAN tier applied: WAN-9 videoBr=6.0Mbps fec=15% vbv=1200kbit grace=5000ms",
      "DIAG apply: reason=PROFILE_SELECT br=0→6000000 fps=0→60",
      "STARTUP-IDR arm kind=startup-initial delay=100 source=initial-probe",
      "STARTUP-IDR-FIRED state=Settled reason=startup-initial-idr elapsed=",
      "WAN TIER CHANGE: WAN-9 → WAN-8 (WAN_DOWNGRADE_RTT)",
      "WAN RTT FPS-FLOOR preserve=60 tier=WAN-8",
      "DIAG apply: reason=WAN_DOWNGRADE_RTT br=6000000→5000000 fps=60→45",
      "REPROBE-READING-TIER sustained=6.0Mbps",
      "REPROBE-RUNTIME-TIER old=WAN-8 new=WAN-6",
      "REPROBE-RUNTIME-TIER old=WAN-6 new=WAN-9",
      "P-TIER-MOVE old=WAN-6 new=WAN-9 reason=reprobe-runtime",
  };
  int previous = -1;
  for (const char* line : story) {
    SCOPED_TRACE(line);
    const int at = lineOf(line);
    EXPECT_GT(at, previous);
    previous = at;
  }
}

}  // namespace
}  // namespace quendix::host::testing
