/*
 * Drives the capture registry through its free functions, which name a capture by id and a target
 * by sid. The fixture installs a scripted backend, starts captures on it and stops them before the
 * backend is taken away. State that the functions do not return is read from the session itself
 * through inspect(), under the lock of the target list. Several tests also count log lines, since
 * an unchanged or unknown request has to stay silent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "host_capture/CaptureInterface.h"
#include "host_capture/CaptureRegistry.h"
#include "host_send/UdpSender.h"
#include "ScriptedCapture.h"

namespace quendix::host {
namespace {

using testing::LogCapture;
using testing::ScriptedBackend;

class CaptureRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { CaptureSetBackend(backend.make()); }
  // Captures stop before the backend is cleared, and both happen while the fixture's backend
  // member is still alive.
  void TearDown() override {
    for (int32_t id : started) CaptureStop(id);
    CaptureSetBackend(nullptr);
  }
  int32_t start(uint32_t fps = 30, uint32_t bitrate = 8000000) {
    CaptureStartParams p;
    p.fps = fps;
    p.bitrateBps = bitrate;
    const int32_t id = CaptureStart(p);
    // A failed start returns -1 and is not recorded, so TearDown stops only ids that were really
    // handed out.
    if (id > 0) started.push_back(id);
    return id;
  }
  template <typename Fn>
  void inspect(int32_t id, Fn&& fn) {
    // The callback runs with targetsMutex held, which keeps the target list still while it looks
    // at it. A failed ASSERT in here leaves only this helper or the callback; the calling test
    // goes on.
    ASSERT_TRUE(withCaptureSession(id, [&](CaptureSession& s) {
      std::lock_guard lock(s.targetsMutex);
      fn(s);
    }));
  }
  ScriptedBackend backend;
  std::vector<int32_t> started;
};

// Runs first in its own process (each test is its own process under ctest).
TEST_F(CaptureRegistryTest, IdsStartAtOneAndAFailedStartConsumesOne) {
  const int32_t first = start();
  EXPECT_EQ(first, 1);
  // The limit is set to the number of opens so far, so one more open exceeds it. The failed start
  // still uses up id 2, and the next capture gets 3. The check for 1 needs a process in which no
  // capture was started before.
  backend.openLimit = backend.opens.load();  // the next start fails
  EXPECT_EQ(start(), -1);
  backend.openLimit = 1000;
  const int32_t third = start();
  EXPECT_EQ(third, first + 2);
}

// Lookups by an unknown id or sid return 0, false or null, and stop and remove simply return.
TEST_F(CaptureRegistryTest, UnknownCaptureGivesNeutralResults) {
  LogCapture log;
  EXPECT_EQ(CaptureAddUdpTarget(424242, "x", 0, 0, 0, 0), 0);
  EXPECT_FALSE(CaptureSetUdpTargetAddress(424242, "x", "127.0.0.1", 5));
  EXPECT_EQ(CaptureGetTargetQueue(424242, "x"), nullptr);
  EXPECT_EQ(CaptureGetTargetSender(424242, "x"), nullptr);
  EXPECT_EQ(CaptureGetTargetSocket(424242, "x"), nullptr);
  EXPECT_EQ(CaptureGetSharedSender(424242), nullptr);
  EXPECT_EQ(CaptureGetTargetPreEncodeSkips(424242, "x"), 0U);
  const CaptureStats st = CaptureGetStats(424242);
  EXPECT_EQ(st.bytesSent, 0U);
  EXPECT_EQ(st.fps, 0.0F);
  CaptureStop(424242);
  CaptureRemoveUdpTarget(424242, "x");
  // The second half uses a live capture with an unknown sid, so the lookup gets past the capture
  // and fails at the target.
  const int32_t id = start();
  CaptureRemoveUdpTarget(id, "nobody");
  EXPECT_FALSE(CaptureSetUdpTargetAddress(id, "nobody", "127.0.0.1", 5));
  // Neither unknown name may turn up in the log, so late calls for something already gone make no
  // noise.
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.find("nobody"), std::string::npos) << l;
    EXPECT_EQ(l.find("424242"), std::string::npos) << l;
  }
}

TEST_F(CaptureRegistryTest, DuplicateSidIsRefusedAndTheFirstTargetKept) {
  const int32_t id = start();
  const uint16_t port = CaptureAddUdpTarget(id, "v1", 0, 2000000, 30, 0);
  ASSERT_NE(port, 0);
  // The refused call asks for 9,000,000 bps and 60 fps. The target must still hold 2,000,000 bps
  // and its first port, which shows that the duplicate was neither merged nor put in place of the
  // first.
  EXPECT_EQ(CaptureAddUdpTarget(id, "v1", 0, 9000000, 60, 0), 0);
  inspect(id, [&](CaptureSession& s) {
    ASSERT_EQ(s.targets.size(), 1U);
    EXPECT_EQ(s.targets[0]->bitrateBps.load(), 2000000U);
    EXPECT_EQ(s.targets[0]->socket->localAddress()->port, port);
  });
}

TEST_F(CaptureRegistryTest, DefaultsForBitrateAndFps) {
  // Session and target both pass 0 for fps and bitrate, so each value checked below comes from a
  // default.
  const int32_t id = start(0, 0);
  ASSERT_GT(id, 0);
  ASSERT_NE(CaptureAddUdpTarget(id, "v1", 0, 0, 0, 0), 0);
  {
    // The encoder list has its own mutex; the block releases it before inspect() takes the
    // session's lock.
    std::lock_guard lock(backend.encoders->mutex);
    ASSERT_EQ(backend.encoders->opened.size(), 1U);
    const TargetEncoderConfig& c = backend.encoders->opened[0];
    // 1,500,000 bps, raised by the stable-regime floor when dual-budget sharpness is on.
    EXPECT_EQ(c.vbvMaxKbit, static_cast<int32_t>(applyDualBudgetBitrateFloor(false, 1500000) / 1000));
    EXPECT_EQ(c.fpsNum, 30U) << "session fps 0 gives 30";
    EXPECT_EQ(c.width % 2, 0U);
  }
  inspect(id, [&](CaptureSession& s) {
    // The session keeps the raw 0 while encoder and sender work with 30, so code that reads the
    // session fps must cope with zero.
    EXPECT_EQ(s.fps.load(), 0U) << "fps 0 leaves the session fps";
    EXPECT_EQ(s.targets[0]->sender->controls().fps.load(), 30U) << "sender fps unchanged";
    EXPECT_TRUE(s.targets[0]->keyframeRequested.load()) << "first frame is an IDR";
  });
}

// The session rate rises from 30 to 60 with the faster target and stays at 60 once that target is
// gone, although the one left asked for 30.
TEST_F(CaptureRegistryTest, FasterTargetRaisesSessionFpsAndRemovalKeepsIt) {
  const int32_t id = start(30);
  ASSERT_NE(CaptureAddUdpTarget(id, "slow", 0, 0, 30, 0), 0);
  ASSERT_NE(CaptureAddUdpTarget(id, "fast", 0, 0, 60, 0), 0);
  inspect(id, [](CaptureSession& s) { EXPECT_EQ(s.fps.load(), 60U); });
  CaptureRemoveUdpTarget(id, "fast");
  inspect(id, [](CaptureSession& s) {
    EXPECT_EQ(s.fps.load(), 60U);
    ASSERT_EQ(s.targets.size(), 1U);
    EXPECT_EQ(s.targets[0]->sid, "slow");
  });
}

TEST_F(CaptureRegistryTest, KeyframeRequestsKeepReasonsAndRespectBootstrap) {
  LogCapture log;
  const int32_t id = start();
  ASSERT_NE(CaptureAddUdpTarget(id, "v1", 0, 0, 0, 0), 0);
  // A new target already has a keyframe requested for its first frame, so the flag is cleared to
  // make the next request visible.
  inspect(id, [](CaptureSession& s) { s.targets[0]->keyframeRequested = false; });
  CaptureRequestKeyframe(id, "v1", "nack-storm");
  // An empty reason still counts as a request but must not wipe out "nack-storm".
  CaptureRequestKeyframe(id, "v1", "");
  inspect(id, [](CaptureSession& s) {
    EXPECT_TRUE(s.targets[0]->keyframeRequested.load());
    EXPECT_EQ(s.targets[0]->keyframeReason, "nack-storm");
    s.targets[0]->keyframeRequested = false;
  });

  // While bootstrap is pending and the target has no address, a request is logged with its epoch
  // and dropped, and the target is switched to encode-only.
  CaptureSetBootstrapPending(id, 7);
  CaptureRequestKeyframe(id, "v1", "bootstrap");
  EXPECT_EQ(log.count("IDR-SKIP target=v1: bootstrap-pending route-not-ready (epoch=7)"), 1U);
  inspect(id, [](CaptureSession& s) {
    EXPECT_FALSE(s.targets[0]->keyframeRequested.load());
    EXPECT_TRUE(s.targets[0]->encodeOnly.load());
  });
  // With an address the route is ready, so the same request now goes through and replaces the
  // older reason.
  ASSERT_TRUE(CaptureSetUdpTargetAddress(id, "v1", "127.0.0.1", 9));
  CaptureRequestKeyframe(id, "v1", "bootstrap");
  inspect(id, [](CaptureSession& s) {
    EXPECT_TRUE(s.targets[0]->keyframeRequested.load());
    EXPECT_EQ(s.targets[0]->keyframeReason, "bootstrap");
  });
}

TEST_F(CaptureRegistryTest, AddressParsing) {
  LogCapture log;
  const int32_t id = start();
  ASSERT_NE(CaptureAddUdpTarget(id, "v1", 0, 0, 0, 0), 0);
  // A refused address must leave the peer unknown, not half set; the valid one afterwards shows
  // that the target can still be used.
  EXPECT_FALSE(CaptureSetUdpTargetAddress(id, "v1", "not-an-ip", 5000));
  EXPECT_EQ(log.count("UDP target addr FAILED: invalid ip=not-an-ip [v1]"), 1U);
  EXPECT_FALSE(CaptureGetTargetSender(id, "v1")->peerKnown());
  EXPECT_TRUE(CaptureSetUdpTargetAddress(id, "v1", "127.0.0.1", 5000));
  EXPECT_TRUE(CaptureGetTargetSender(id, "v1")->peerKnown());
  EXPECT_EQ(CaptureGetTargetSender(id, "v1")->peer()->port, 5000);
}

TEST_F(CaptureRegistryTest, UnchangedSettersLogNothing) {
  LogCapture log;
  const int32_t id = start();
  ASSERT_NE(CaptureAddUdpTarget(id, "v1", 0, 0, 0, 0), 0);
  CaptureSetTargetCadenceFps(id, "v1", 20);
  // The marker shows whether the second call with 20 fps touches the cadence state: it must still
  // read 12345 afterwards.
  inspect(id, [](CaptureSession& s) { s.targets[0]->cadence.lastEncodeNs = 12345; });
  CaptureSetTargetCadenceFps(id, "v1", 20);
  EXPECT_EQ(log.count("CADENCE-FPS target=v1"), 1U);
  inspect(id, [](CaptureSession& s) { EXPECT_EQ(s.targets[0]->cadence.lastEncodeNs, 12345); });

  // A new session is not armed, so disarming it changes nothing and logs nothing.
  CaptureSetCursorSnapshotArmed(id, false);
  EXPECT_EQ(log.count("cursor-bg-snapshot-arm"), 0U);
  CaptureSetCursorSnapshotArmed(id, true);
  CaptureSetCursorSnapshotArmed(id, true);
  EXPECT_EQ(log.count("cursor-bg-snapshot-arm"), 1U);
  // Disarming has a side effect too: it withdraws a pending wish for a background snapshot.
  inspect(id, [](CaptureSession& s) { s.shapeNeedsBackground = true; });
  CaptureSetCursorSnapshotArmed(id, false);
  inspect(id, [](CaptureSession& s) { EXPECT_FALSE(s.shapeNeedsBackground.load()); });
}

// With no target the figures come from the shared sender, 777 bytes. Once a target exists only its
// own are used, so the result is 5 and not the sum 782.
TEST_F(CaptureRegistryTest, StatsUseTheSharedSenderWithoutTargets) {
  const int32_t id = start();
  CaptureGetSharedSender(id)->counters().bytesSent = 777;
  CaptureGetSharedSender(id)->counters().packetsSent = 3;
  CaptureStats st = CaptureGetStats(id);
  EXPECT_EQ(st.bytesSent, 777U);
  EXPECT_EQ(st.packetsSent, 3U);
  ASSERT_NE(CaptureAddUdpTarget(id, "v1", 0, 0, 0, 0), 0);
  CaptureGetTargetSender(id, "v1")->counters().bytesSent = 5;
  st = CaptureGetStats(id);
  EXPECT_EQ(st.bytesSent, 5U);
}

TEST_F(CaptureRegistryTest, StopLogsOneTimingLinePerTargetThenTotal) {
  LogCapture log;
  const int32_t id = start();
  ASSERT_NE(CaptureAddUdpTarget(id, "a", 0, 0, 0, 0), 0);
  ASSERT_NE(CaptureAddUdpTarget(id, "b", 0, 0, 0, 0), 0);
  // The test stops the capture itself, so the id is taken off the list that TearDown works
  // through.
  started.clear();
  CaptureStop(id);
  std::vector<std::string> order;
  for (const auto& l : log.lines()) {
    if (l.find("CaptureStop") != std::string::npos) order.push_back(l);
  }
  // Two targets give 2 + 2 = 4 lines: the join of the capture thread, one per target in the order
  // they were added, then the total.
  ASSERT_EQ(order.size(), 4U);
  EXPECT_NE(order[0].find("captureJoinMs="), std::string::npos);
  EXPECT_NE(order[1].find("target timing [a]"), std::string::npos);
  EXPECT_NE(order[2].find("target timing [b]"), std::string::npos);
  EXPECT_NE(order[3].find("totalMs="), std::string::npos);
  EXPECT_EQ(CaptureGetSharedSender(id), nullptr);
}

TEST_F(CaptureRegistryTest, EncoderFailureKeepsTheTargetWithoutEncoder) {
  // The add call still returns a port when no encoder can be opened; encoderReady is what tells
  // such a target from a working one.
  backend.encoders->failOpen = true;
  const int32_t id = start();
  EXPECT_NE(CaptureAddUdpTarget(id, "v1", 0, 0, 0, 0), 0);
  inspect(id, [](CaptureSession& s) {
    ASSERT_EQ(s.targets.size(), 1U);
    EXPECT_FALSE(s.targets[0]->encoderReady);
  });
}

TEST_F(CaptureRegistryTest, ProtectionAndRecoveryRequestsReachTheTarget) {
  const int32_t id = start();
  ASSERT_NE(CaptureAddUdpTarget(id, "v1", 0, 0, 0, 0), 0);
  // Read before the requests, so each deadline is at least this time plus its duration even if the
  // clock moves in between. For the first window that is 1500 x 1,000,000 ns.
  const int64_t now = backend.clock.steadyNs();
  CaptureOpenProtectionWindow(id, "v1", CaptureProtectionWindow::kStartupIntegrity, 1500);
  CaptureOpenProtectionWindow(id, "v1", CaptureProtectionWindow::kRecoveryProtect, 800);
  CaptureSuppressRecoveryPframes(id, "v1", 400);
  CaptureRequestRecoveryKeyframe(id);
  inspect(id, [&](CaptureSession& s) {
    const UdpTarget& t = *s.targets[0];
    EXPECT_GE(t.startupIntegrity.untilNs, now + 1500 * 1000000LL);
    EXPECT_EQ(t.startupIntegrity.seq, 1U);
    EXPECT_GE(t.recoveryProtect.untilNs, now + 800 * 1000000LL);
    EXPECT_GE(t.recoveryPframeSuppressUntilNs, now + 400 * 1000000LL);
  });
  // An unknown sid has to be ignored without an error.
  CaptureOpenProtectionWindow(id, "nobody", CaptureProtectionWindow::kRecoveryProtect, 800);
}

TEST_F(CaptureRegistryTest, AnExceptionDuringStartFailsTheStart) {
  // Works on a copy of the scripted backend in which only the opening of the source is replaced,
  // so the fixture's own backend keeps its behaviour.
  auto throwing = std::make_shared<CaptureBackend>(*backend.make());
  throwing->openSource = [](const DisplayInfo&, std::string&) -> std::unique_ptr<FrameSource> {
    throw std::runtime_error("no memory");
  };
  CaptureSetBackend(throwing);
  EXPECT_EQ(start(), -1) << "the start must not wait forever";
}

TEST_F(CaptureRegistryTest, AvailabilityFollowsTheDisplays) {
  EXPECT_TRUE(CaptureIsAvailable());
  EXPECT_EQ(CaptureListDisplays().size(), 1U);
  // Availability comes from the display list: the same backend with an empty list counts as
  // unavailable.
  auto none = std::make_shared<CaptureBackend>(*backend.make());
  none->listDisplays = [] { return std::vector<DisplayInfo>{}; };
  CaptureSetBackend(none);
  EXPECT_FALSE(CaptureIsAvailable());
}

}  // namespace
}  // namespace quendix::host
