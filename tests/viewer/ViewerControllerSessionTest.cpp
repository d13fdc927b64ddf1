// The input-channel open, the session menu's operations, the control queue and the session's
// lifetime: sends in order, thread starts and joins, repeated teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "viewer/ViewerControllerTestSupport.h"

namespace quendix::viewer::test {
namespace {

using ViewerControllerSessionTest = ControllerFixture;

// Opens and closes a session twice on the same controller, with the options off and then on, which
// also shows that a disconnected controller can be started again.
TEST_F(ViewerControllerSessionTest, InputOpenSendsTheAnnouncementsAndStartsWorkers) {
  struct Case {
    bool all;
    std::vector<std::string> sent;
  };
  // The strings are compared whole. nlohmann::json writes object keys in alphabetical order, so
  // the text does not depend on the order in which the controller sets the fields, but a new field
  // in any of these messages changes it.
  const std::vector<Case> cases = {
      {false,
       {R"({"height":1440,"matchRequested":false,"type":"viewer-screen","units":"physical-pixels","viewerPlatform":"win","viewerScaleFactor":1.0,"width":2560})",
        R"({"mode":"auto","type":"quality-mode"})"}},
      {true,
       {R"({"height":1440,"matchRequested":true,"type":"viewer-screen","units":"physical-pixels","viewerPlatform":"win","viewerScaleFactor":1.0,"width":2560})",
        R"({"mode":"auto","type":"quality-mode"})", R"({"enable":true,"type":"block-input"})",
        R"({"enable":true,"type":"blank-screen"})", R"({"type":"request-audio"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.all ? "all on" : "all off");
    // The controller and the fixture's records are shared by both rounds, so the statuses and the
    // connect count are reset before each.
    statuses.clear();
    SettingsData settings;
    settings.matchRemoteResolution = c.all;
    settings.blockRemoteInput = c.all;
    settings.blankScreenDuringSession = c.all;
    settings.audioStreaming = c.all;
    connectedFired = 0;
    openSession(settings);
    EXPECT_EQ(peer().sentOn("input"), c.sent);
    EXPECT_EQ(connectedFired, 1);
    EXPECT_EQ(statuses.back(), "Connected");
    EXPECT_TRUE(controller->connected());
    EXPECT_EQ(controller->matchResolutionOn(), c.all);
    EXPECT_TRUE(controller->controlWorkerRunning());
    EXPECT_TRUE(controller->feedbackRunning());
    EXPECT_TRUE(controller->diagRunning());
    controller->disconnect();
    // The workers have to be stopped when disconnect returns, not some time later; the next round
    // starts new ones.
    EXPECT_FALSE(controller->controlWorkerRunning());
    EXPECT_FALSE(controller->feedbackRunning());
    EXPECT_FALSE(controller->diagRunning());
    EXPECT_FALSE(controller->anyThreadJoinable());
  }
}

// A repeated open event must find the running control worker, diagnostics and decode thread and
// leave them alone. Assigning to a std::thread that is still joinable would end the process.
TEST_F(ViewerControllerSessionTest, SecondInputOpenStartsNoSecondWorkers) {
  ViewerLogCapture log;
  openSession();
  peer().events.onInputOpen();
  EXPECT_TRUE(controller->controlWorkerRunning());
  EXPECT_TRUE(controller->diagRunning());
  // Only the feedback restarts, and each start says so once.
  EXPECT_EQ(log.count("Congestion feedback started (interval=500ms)"), 2u);
  EXPECT_EQ(log.count("Decode thread started"), 1u);
  controller->disconnect();
  EXPECT_FALSE(controller->anyThreadJoinable());
}

// An open event that was already on its way can arrive after the teardown. It must neither start
// threads that nobody would join nor send the announcements.
TEST_F(ViewerControllerSessionTest, InputOpenAfterDisconnectStartsNothing) {
  connect();
  sig().fire("offer", {{"sdp", "v=0"}});
  // Keeps the peer's record alive past disconnect, so its registered callback can still be fired.
  auto record = peers.back();
  controller->disconnect();
  record->events.onInputOpen();
  EXPECT_FALSE(controller->controlWorkerRunning());
  EXPECT_FALSE(controller->anyThreadJoinable());
  EXPECT_TRUE(record->sentOn("input").empty());
}

// The first call comes before any connect and must not log a teardown. Of the two after the
// session, only one does the work, seen in the single log line and the single signaling
// disconnect.
TEST_F(ViewerControllerSessionTest, DisconnectTwiceAndNeverConnectedAreNoOps) {
  ViewerLogCapture log;
  controller->disconnect();
  EXPECT_EQ(log.count("Disconnecting"), 0u);
  openSession();
  controller->disconnect();
  controller->disconnect();
  EXPECT_EQ(log.count("Disconnecting"), 1u);
  EXPECT_EQ(sig().disconnects, 1);
  EXPECT_TRUE(statuses.back() == "Connected");  // disconnect fires no slot
  EXPECT_EQ(disconnectedFired, 0);
}

// The destructor has to do what disconnect does when the owner did not call it, since destroying a
// joinable std::thread calls std::terminate.
TEST_F(ViewerControllerSessionTest, DestructorJoinsTheSessionThreads) {
  openSession();
  ASSERT_TRUE(controller->anyThreadJoinable());
  controller.reset();  // a joinable thread left behind would end the process here
  SUCCEED();
}

// The offer gives the controller a peer, but the input channel has not opened. Having a peer is
// therefore not enough for an operation to send.
TEST_F(ViewerControllerSessionTest, OperationsSendNothingBeforeTheSessionIsUp) {
  connect();
  sig().fire("offer", {{"sdp", "v=0"}});
  controller->switchScreen(1);
  controller->setMatchResolution(true);
  controller->requestMultiMonitor();
  controller->cancelMultiMonitor();
  controller->sendJson({{"type", "stop-audio"}});
  controller->requestKeyframe(-1, "manual");
  controller->resetPipeline();
  controller->setShowCursor(true);
  controller->setBlankScreen(true);
  EXPECT_TRUE(peer().sent.empty());
  // Unlike the blank-screen and cursor settings, the match request is not remembered while the
  // session is down.
  EXPECT_FALSE(controller->matchResolutionOn());
  // The settings changed anyway: the next channel open asks for the blank screen.
  peer().events.onInputOpen();
  const auto input = peer().sentOn("input");
  // Without the stored setting there would be two messages, viewer-screen and quality-mode;
  // blank-screen comes third.
  ASSERT_EQ(input.size(), 3u);
  EXPECT_EQ(input[2], R"({"enable":true,"type":"blank-screen"})");
  EXPECT_TRUE(controller->sessionSettings().showRemoteCursor);
}

// Calls each operation on an open session and compares the channel and the whole JSON text, so a
// message moved to the other channel fails as well.
TEST_F(ViewerControllerSessionTest, OperationsWhileConnected) {
  openSession();
  peer().clearSent();
  controller->switchScreen(2);
  // The order matters: the receive state is reset and a keyframe asked for on the recovery channel
  // before the host is told to switch.
  EXPECT_EQ(peer().types(),
            (std::vector<std::string>{"control-recovery:pipeline-reset",
                                      "control-recovery:request-keyframe", "input:switch-screen"}));
  EXPECT_EQ(peer().sentOn("control-recovery")[1],
            R"({"reason":"local-pipeline-reset","type":"request-keyframe"})");
  EXPECT_EQ(peer().sentOn("input")[0], R"({"displayIndex":2,"type":"switch-screen"})");

  struct Case {
    std::function<void()> call;
    std::string channel;
    std::string json;
  };
  // Changed after the session opened, so the viewer-screen message below shows that the size is
  // read again at each send and not kept from the first announcement.
  screen = {3840, 2160};
  // The cases share one session and run in order: matching is switched on before it is switched
  // off, which leaves it off for the last check. An empty or null keyframe reason leaves the field
  // out, and so does a display of -1.
  const std::vector<Case> cases = {
      {[&] { controller->setBlankScreen(false); }, "input", R"({"enable":false,"type":"blank-screen"})"},
      {[&] { controller->setShowCursor(false); }, "control-recovery", R"({"show":false,"type":"toggle-cursor"})"},
      {[&] { controller->setMatchResolution(true); }, "input",
       R"({"height":2160,"matchRequested":true,"type":"viewer-screen","units":"physical-pixels","viewerPlatform":"win","viewerScaleFactor":1.0,"width":3840})"},
      {[&] { controller->setMatchResolution(false); }, "input", R"({"type":"restore-resolution"})"},
      {[&] { controller->requestMultiMonitor(); }, "input", R"({"type":"request-multimonitor"})"},
      {[&] { controller->cancelMultiMonitor(); }, "input", R"({"type":"cancel-multimonitor"})"},
      {[&] { controller->sendJson({{"type", "request-audio"}, {"deviceId", "d1"}}); }, "input",
       R"({"deviceId":"d1","type":"request-audio"})"},
      {[&] { controller->requestKeyframe(3, ""); }, "control-recovery", R"({"displayIndex":3,"type":"request-keyframe"})"},
      {[&] { controller->requestKeyframe(-1, nullptr); }, "control-recovery", R"({"type":"request-keyframe"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    peer().clearSent();
    c.call();
    // Exactly one message per call; the records are cleared first, so nothing left from the case
    // before can hide an extra send.
    ASSERT_EQ(peer().sent.size(), 1u);
    EXPECT_EQ(peer().sent[0].first, c.channel);
    EXPECT_EQ(peer().sent[0].second, c.json);
  }
  EXPECT_FALSE(controller->matchResolutionOn());
}

// Gives every counter a value other than zero, so a cleared one can be told from one that was
// never touched. frameDrops has to keep its 4 across the reset.
TEST_F(ViewerControllerSessionTest, ResetPipelineClearsReceiveCountersButNotDrops) {
  openSession();
  auto& counters = controller->counters();
  counters.framesOK = 5;
  counters.fecFails = 2;
  counters.totalPackets = 90;
  counters.frameDrops = 4;
  {
    std::lock_guard lock(controller->receivePipeline().mutex);
    // Slot 1 showing display 2. The two numbers differ, so the mask tells which of them it is
    // built from.
    controller->receivePipeline().runtimes[1] = SubDisplayRuntime{1, 2, true};
    controller->recovery().updateSubAkfMask(controller->receivePipeline().runtimes);
  }
  // Bit 2 is set, 1 << 2 = 4, so the mask is indexed by the physical display; by slot it would
  // have been 2.
  ASSERT_EQ(controller->recovery().subAkfMask(), 0x0004);
  controller->resetPipeline();
  EXPECT_EQ(counters.framesOK.load(), 0u);
  EXPECT_EQ(counters.fecFails.load(), 0u);
  EXPECT_EQ(counters.totalPackets.load(), 0u);
  EXPECT_EQ(counters.frameDrops.load(), 4u);
  EXPECT_TRUE(controller->receivePipeline().runtimes.empty());
  // The mask is derived from the runtimes, so clearing them without updating it would leave a bit
  // for a display that has no runtime.
  EXPECT_EQ(controller->recovery().subAkfMask(), 0);
}

// No session is opened, so no worker drains the queue and its size stays under the test's control.
TEST_F(ViewerControllerSessionTest, ControlQueueDropsOldestAndLogsOncePerSecond) {
  ViewerLogCapture log;
  const size_t limit = ViewerController::kControlQueueLimit;
  for (size_t i = 0; i < limit; ++i) controller->enqueueControlMessage({{"n", i}});
  EXPECT_EQ(controller->controlQueueSize(), limit);
  EXPECT_EQ(log.count("Control queue full"), 0u);

  // Each push into a full queue drops one message, so the size holds at the limit. The first of
  // the five writes the log line and the other four fall within the same second.
  for (int i = 0; i < 5; ++i) controller->enqueueControlMessage({{"n", "more"}});
  EXPECT_EQ(controller->controlQueueSize(), limit);
  EXPECT_EQ(controller->controlMessagesDropped(), 5u);
  EXPECT_EQ(log.count("Control queue full"), 1u);

  // One millisecond short of a second the drop is still counted silently; at exactly 1000 ms the
  // next line is due.
  clock.advanceMs(999);
  controller->enqueueControlMessage({{"n", "late"}});
  EXPECT_EQ(log.count("Control queue full"), 1u);
  clock.advanceMs(1);
  controller->enqueueControlMessage({{"n", "later"}});
  EXPECT_EQ(log.count("Control queue full"), 2u);
  // The line reports the drops since the line before it: four silent ones from the loop, the one
  // at 999 ms and this one make six. The first drop had its own line, so it is not counted again.
  EXPECT_TRUE(log.contains("Control queue full (10000): dropped 6 oldest message(s)"));
}

// The sequence is 2^32, one past the largest unsigned 32-bit value, and the host time is larger
// still. Narrowing either of them on the way would change the echoed number.
TEST_F(ViewerControllerSessionTest, ControlWorkerAnswersAQueuedPingAtFullWidth) {
  openSession();
  peer().clearSent();
  controller->enqueueControlMessage(
      {{"type", "rtt-ping"}, {"seq", 4294967296LL}, {"hostTime", 123456789012345LL}});
  const std::string expected = R"({"hostTime":123456789012345,"seq":4294967296,"type":"rtt-pong"})";
  bool answered = false;
  // The answer comes from the control worker's thread, so the test polls for it: 400 tries 5 ms
  // apart, about two seconds at most, ending as soon as the pong is seen.
  for (int i = 0; i < 400 && !answered; ++i) {
    const auto input = peer().sentOn("input");
    answered = std::find(input.begin(), input.end(), expected) != input.end();
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(controller->controlQueueSize(), 0u);
}

// Hands the message straight to the handler, past the queue, so the effects can be checked without
// waiting for the worker.
TEST_F(ViewerControllerSessionTest, HostPipelineResetReachesReceiversAndRecovery) {
  openSession();
  {
    std::lock_guard lock(controller->receivePipeline().mutex);
    controller->receivePipeline().runtimes[1] = SubDisplayRuntime{1, 1, true};
  }
  peer().clearSent();
  controller->controlMessages().handle({{"type", "pipeline-reset"}});
  EXPECT_TRUE(controller->recovery().awaitingKeyframe());
  EXPECT_TRUE(controller->receivePipeline().runtimes.empty());
  const auto control = peer().sentOn("control-recovery");
  ASSERT_FALSE(control.empty());
  // The reason tells the two resets apart: "pipeline-reset" when the host asked for it,
  // "local-pipeline-reset" when the viewer started it, as in the switch-screen test.
  EXPECT_EQ(control.back(), R"({"reason":"pipeline-reset","type":"request-keyframe"})");
}

}  // namespace
}  // namespace quendix::viewer::test
