// The governor's inputs that the session writes: the path family and the start-up settings at
// the streaming start, the sender's pressure and the NACKs it answered at every feedback sample,
// and what a settled session's governor holds that must still reach the target (a sender or
// congestion ceiling, the adaptive frame deadline).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

using nlohmann::json;
using testing::FakeCapture;
using testing::FakePeer;
using testing::LogCapture;

class HostGovernorInputsTest : public ::testing::Test {
 protected:
  HostGovernorInputsTest() {
    capture.displays = {{0, 1280, 720, 0, 0, true, ""}};
    clock.advanceMs(100000);
    HostServerOptions o;
    o.clock = &clock;
    o.env = &env;
    server = std::make_unique<HostServer>(capture, std::move(o));
    server->lifecycleOptions.startWorkers = false;
    server->lifecycleHooks.preEncodeSkips = [this](int32_t, const std::string&) { return skips; };
    EXPECT_TRUE(server->createSession("a", std::make_shared<FakePeer>(), {}, "viewer-a"));
    server->startStreaming("a", false);
    target = capture.target(1, "a");
  }
  ~HostGovernorInputsTest() override { server.reset(); }

  // The start-up probe found a short, wide path: the best tier, settled without a keyframe.
  void settleOnTheBestTier() {
    server->withSession("a", [](HostSession& s) {
      s.congCtrl.setMedianRtt(10);
      s.congCtrl.markProbeRunning();
      s.probeExpectedPackets = 656;
      s.probeDesignedSustainedBps = 25872000;
    });
    server->onProbeResponse("a", {{"type", "probe-response"},
                                  {"burstBps", 40000000.0},
                                  {"sustainedBps", 25000000.0},
                                  {"packets", 656}});
  }
  // One clean report of the viewer, half a second after the last.
  void feedback(int framesOk = 15) {
    clock.advanceMs(500);
    server->onCongestionFeedback(
        "a", {{"type", "congestion-feedback"}, {"framesOK", framesOk}, {"totalPackets", 0}});
  }
  template <typename T>
  T governor(T (CongCtrl::*get)() const) {
    T v{};
    server->withSession("a", [&](HostSession& s) { v = (s.congCtrl.*get)(); });
    return v;
  }
  void pFrame() {
    const uint8_t bytes[64] = {};
    target->queue->enqueue(bytes, sizeof bytes, {});
  }

  platform::FakeClock clock;
  platform::FakeEnv env;
  FakeCapture capture;
  std::unique_ptr<HostServer> server;
  FakeCapture::Target* target = nullptr;
  uint32_t skips = 0;
};

TEST_F(HostGovernorInputsTest, TheSessionIsGovernedAsAWanPath) {
  LogCapture log;
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(governor(&CongCtrl::pathFamily), 1);
  // The cadence policy reads the grant of a WAN path.
  server->withSession("a", [](HostSession& s) { s.congCtrl.applyDecision("TEST"); });
  bool lan = true;
  server->withSession("a", [&](HostSession& s) { lan = s.sessionGrant.isLan; });
  EXPECT_FALSE(lan);

  // The start-up equivalence test runs: the best tier of a WAN path needs no start-up keyframe.
  const int before = target->keyframes;
  settleOnTheBestTier();
  EXPECT_EQ(governor(&CongCtrl::getTierIndex), 0);
  EXPECT_TRUE(log.has("STARTUP-EQUIVALENCE fresh-fixed-quality-p10 → SKIP-IDR"));
  EXPECT_EQ(governor(&CongCtrl::startupState), StartupState::Settled);
  EXPECT_EQ(target->keyframes, before);
}

TEST_F(HostGovernorInputsTest, EverySampleCarriesTheSendersPressureAndItsNacks) {
  ASSERT_NE(target, nullptr);
  feedback();  // the counters' starting points
  EXPECT_FALSE(governor(&CongCtrl::isSenderLimited));
  EXPECT_FALSE(governor(&CongCtrl::nackActive));

  // Half a second of a struggling sender: skips at the gate, two frames waiting, a socket that
  // refuses sends, and a NACK answered.
  skips += 3;
  pFrame();
  pFrame();
  target->sender->counters().wouldBlockStreak = 2;
  target->queue->pushRepairs({std::vector<uint8_t>(40, 1), std::vector<uint8_t>(40, 2)},
                             SenderQueue::RepairLane::kNack);
  feedback();
  EXPECT_TRUE(governor(&CongCtrl::isSenderLimited));
  EXPECT_EQ(governor(&CongCtrl::getQueueDepthInput), 2u);
  EXPECT_TRUE(governor(&CongCtrl::nackActive));
  EXPECT_EQ(governor(&CongCtrl::nackCountLocked), 1);

  // The next quiet sample: no new skip or NACK.
  target->sender->counters().wouldBlockStreak = 0;
  feedback();
  EXPECT_FALSE(governor(&CongCtrl::isSenderLimited));
  EXPECT_EQ(governor(&CongCtrl::nackCountLocked), 0);
}

TEST_F(HostGovernorInputsTest, DeadlinePacingEngagesOnACleanWanPathAndStandsDownOnANack) {
  LogCapture log;
  ASSERT_NE(target, nullptr);
  settleOnTheBestTier();
  ASSERT_EQ(governor(&CongCtrl::startupState), StartupState::Settled);
  SenderControls& c = target->sender->controls();
  for (int i = 0; i < 12 && c.deadlineMode.load() != 1; ++i) feedback();
  EXPECT_EQ(c.deadlineMode.load(), 1);
  EXPECT_EQ(c.deadlineRatioPercent.load(), 50u);
  EXPECT_TRUE(log.has("WAN-DEADLINE-PACING profile=WAN-10 enabled=1 ratio=50 class=1"));

  // A repair in flight is critical pressure: the deadline stands down at the next sample.
  target->queue->pushRepairs({std::vector<uint8_t>(40, 1)}, SenderQueue::RepairLane::kNack);
  feedback();
  EXPECT_EQ(c.deadlineMode.load(), -1);
  EXPECT_EQ(c.deadlineRatioPercent.load(), 0u);
}

TEST_F(HostGovernorInputsTest, ASettledSessionsCeilingsLowerTheEncodersRateAndLiftAgain) {
  LogCapture log;
  ASSERT_NE(target, nullptr);
  settleOnTheBestTier();
  ASSERT_EQ(governor(&CongCtrl::startupState), StartupState::Settled);
  const ApplyDecision applied = governor(&CongCtrl::lastDecision);
  ASSERT_EQ(applied.bitrateBps, 15000000u);
  auto lastPolicy = [&] {
    std::lock_guard lock(capture.mutex);
    return target->policies.empty() ? ApplyDecision{} : target->policies.back();
  };

  // The sender falls behind (pre-encode skips): that is no path signal, so the encoder keeps the
  // tier's rate and is told nothing, sample after sample.
  feedback();
  for (int i = 0; i < 4; ++i) {
    skips += 5;
    feedback();
    ASSERT_TRUE(governor(&CongCtrl::isSenderLimited));
    feedback();
  }
  EXPECT_EQ(lastPolicy().bitrateBps, 15000000u);
  EXPECT_FALSE(log.has("CEILING-FORWARD"));

  // A congestion ceiling below the tier's rate, as the path adaptation sets it.
  server->withSession("a", [&](HostSession& s) {
    CongestionInputs in;
    in.congestionCeilingBps = 3000000;
    s.congCtrl.onCongestionFeedback(in);
    forwardGovernedLimits(capture, s, "a");
  });
  EXPECT_EQ(lastPolicy().bitrateBps, 3000000u);
  EXPECT_TRUE(log.has("CEILING-FORWARD sid=a clamp=congestion br=15000000->3000000"));
  server->withSession("a", [&](HostSession& s) {
    s.congCtrl.onCongestionFeedback({});
    forwardGovernedLimits(capture, s, "a");
  });
  EXPECT_EQ(lastPolicy().bitrateBps, 15000000u);
  EXPECT_EQ(lastPolicy().linkBitrateBps, applied.linkBitrateBps);
}

// Frames refused while the start-up probe owned the link made the sender look limited: the
// profile is applied at the tier's own rate all the same, and no ceiling is forwarded after it.
TEST_F(HostGovernorInputsTest, AProfileAppliedWhileTheSenderIsLimitedCarriesTheTiersRate) {
  LogCapture log;
  ASSERT_NE(target, nullptr);
  feedback();
  skips += 5;
  feedback();
  ASSERT_TRUE(governor(&CongCtrl::isSenderLimited));
  settleOnTheBestTier();
  ASSERT_EQ(governor(&CongCtrl::startupState), StartupState::Settled);
  EXPECT_EQ(governor(&CongCtrl::lastDecision).bitrateBps, 15000000u);
  feedback();
  EXPECT_FALSE(log.has("CEILING-FORWARD"));
}

}  // namespace
}  // namespace quendix::host
