// The content-class poller: its passes on a fake clock with stand-in statistics (exact lines,
// skips, the diagnostic line's interval, the stale generation) and its thread (start twice,
// stop, restart, a stream that ends, the server's end).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

using testing::eventually;
using testing::FakeCapture;
using testing::FakePeer;
using testing::LogCapture;

class HostContentPollerTest : public ::testing::Test {
 protected:
  HostContentPollerTest() {
    capture.displays = {{0, 1920, 1080, 0, 0, true, ""}};
    clock.advanceMs(100000);
    HostServerOptions o;
    o.clock = &clock;
    o.env = &env;
    server = std::make_unique<HostServer>(capture, std::move(o));
    server->lifecycleOptions.startWorkers = false;
    server->lifecycleOptions.rebuildPauseMs = 0;
    server->lifecycleHooks.captureStats = [this](int32_t id) {
      std::lock_guard lock(mutex);
      ++statsCalls;
      if (advancePerStats) clock.advanceMs(advancePerStats);
      CaptureStats s;
      if (auto it = fractions.find(id); it != fractions.end()) s.dirtyRatio = it->second;
      // A display with a fraction keeps changing unless the test stills it: its capture's
      // content counter moves at every pass.
      if (!still.contains(id)) ++contentSeqs[id];
      s.contentSeq = contentSeqs[id];
      return s;
    };
    EXPECT_TRUE(server->createSession("a", std::make_shared<FakePeer>(), {}, "viewer-a"));
    server->startStreaming("a", false);
    server->withSession("a", [&](HostSession& s) { primary = s.primaryCaptureId; });
  }

  void setFraction(int32_t id, float f) {
    std::lock_guard lock(mutex);
    fractions[id] = f;
  }
  int calls() {
    std::lock_guard lock(mutex);
    return statsCalls;
  }
  // Passes 500 ms apart from `from`; returns the last result.
  bool passes(uint32_t generation, int64_t from, int count) {
    bool ok = true;
    for (int i = 0; i < count; ++i) ok = server->ddaStatsPass("a", generation, from + 500 * i);
    return ok;
  }
  void addFurtherDisplays() {
    server->withSession("a", [](HostSession& s) {
      SecondaryDisplayTarget one;
      one.captureId = 7;
      one.displayIndex = 1;
      one.targetId = "a_d1";
      SecondaryDisplayTarget none;
      none.captureId = -1;
      none.displayIndex = 2;
      none.targetId = "a_d2";
      s.secondaryTargets.push_back(one);
      s.secondaryTargets.push_back(none);
    });
  }

  std::mutex mutex;
  // The screen stopped changing: the capture sends no new images, so its average (the
  // capture's own, over its images) keeps its last value.
  void stillScreen(int32_t id) {
    std::lock_guard lock(mutex);
    still.insert(id);
  }
  std::map<int32_t, float> fractions;
  std::map<int32_t, uint64_t> contentSeqs;
  std::set<int32_t> still;
  int statsCalls = 0;
  int64_t advancePerStats = 0;
  platform::FakeClock clock;
  platform::FakeEnv env;
  FakeCapture capture;
  std::unique_ptr<HostServer> server;
  int32_t primary = -1;
};

TEST_F(HostContentPollerTest, PassesClassifyAndLog) {
  LogCapture log;
  server->ddaStatsThreads = false;
  server->startDdaStatsPoller("a");
  server->startDdaStatsPoller("a");  // runs already
  const uint32_t gen = server->ddaStatsGeneration("a");
  EXPECT_EQ(gen, 1u);
  ASSERT_GE(primary, 0);
  setFraction(primary, 0.02f);

  EXPECT_TRUE(passes(gen, 1000, 2));
  EXPECT_FALSE(log.has("CONTENT-CLASS"));
  EXPECT_TRUE(passes(gen, 2000, 1));
  EXPECT_EQ(log.matching("CONTENT-CLASS"),
            "CONTENT-CLASS sid=a display=0 target=primary old=mixed new=text avgDirty=0.0200 "
            "reason=low-dirty-sustained\n");
  EXPECT_EQ(server->contentClassState("a").contentClass, kContentText);
  uint8_t cls = 0;
  server->withSession("a", [&](HostSession& s) { cls = s.contentClass; });
  EXPECT_EQ(cls, kContentText);
  EXPECT_FALSE(log.has("DIAG content"));  // no further display, never a DIAG line

  // The class survives a stop and a restart of the poller.
  server->stopDdaStatsPoller("a");
  EXPECT_FALSE(server->ddaStatsPass("a", gen, 2500));
  server->startDdaStatsPoller("a");
  EXPECT_EQ(server->ddaStatsGeneration("a"), 2u);
  EXPECT_EQ(server->contentClassState("a").contentClass, kContentText);

  // The old generation logs the stale line and ends.
  EXPECT_FALSE(server->ddaStatsPass("a", gen, 3000));
  EXPECT_EQ(log.count("DDA stats poller [a] gen 1 stale (current 2) — exiting"), 1);
  EXPECT_TRUE(server->ddaStatsPass("a", 2, 3000));
  EXPECT_FALSE(server->ddaStatsPass("gone", 2, 3000));
}

TEST_F(HostContentPollerTest, FurtherDisplaysAndTheDiagnosticLine) {
  LogCapture log;
  server->ddaStatsThreads = false;
  server->startDdaStatsPoller("a");
  addFurtherDisplays();
  setFraction(primary, 0.02f);
  setFraction(7, 0.9f);
  // A display classed as motion hands its encoder motion evidence, pass after pass.
  std::vector<std::pair<int32_t, std::string>> hints;
  server->lifecycleHooks.holdMotionHint = [&](int32_t id, const std::string& sid, int64_t ms) {
    EXPECT_GE(ms, 1000);  // outlasts the gap to the next pass
    hints.emplace_back(id, sid);
  };

  const int64_t start = 100000;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(server->ddaStatsPass("a", 1, start + 500 * i));
  ASSERT_GE(hints.size(), 15u);
  for (const auto& [id, sid] : hints) {
    EXPECT_EQ(id, 7);
    EXPECT_EQ(sid, "a_d1");
  }
  EXPECT_EQ(log.count("target=secondary"), 1);
  EXPECT_TRUE(
      log.has("CONTENT-CLASS sid=a display=1 target=secondary old=mixed new=motion "
              "avgDirty=0.9000 reason=high-dirty-sustained"));
  // 10 s of passes: a line at the first pass and one 5 s later; display 2 has no capture.
  EXPECT_EQ(log.count("DIAG content multi-display"), 2);
  EXPECT_TRUE(
      log.has("DIAG content multi-display sid=a primary[d=0 frac=0.0200] [d=1 frac=0.9000]"));
  EXPECT_FALSE(log.has("[d=2"));
  uint8_t cls = 0;
  server->withSession("a", [&](HostSession& s) { cls = s.secondaryTargets[0].contentClass; });
  EXPECT_EQ(cls, kContentMotion);

  // Without a main capture nothing is classified, not even the further displays, and the
  // poller stays.
  server->withSession("a", [](HostSession& s) { s.primaryCaptureId = -1; });
  const int before = calls();
  setFraction(7, 0.0f);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(server->ddaStatsPass("a", 1, start + 20000 + 500 * i));
  EXPECT_EQ(calls(), before);
  EXPECT_EQ(log.count("CONTENT-CLASS"), 2);
  EXPECT_EQ(log.count("DIAG content multi-display"), 2);
}

// A screen that played a video and then stopped: the capture's average stands at its last
// value, yet the class follows the screen back to still and the motion hints end.
TEST_F(HostContentPollerTest, AStillScreenLeavesMotion) {
  LogCapture log;
  server->ddaStatsThreads = false;
  server->startDdaStatsPoller("a");
  int hints = 0;
  server->lifecycleHooks.holdMotionHint = [&](int32_t, const std::string&, int64_t) { ++hints; };
  setFraction(primary, 0.9f);
  const int64_t start = 100000;
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(server->ddaStatsPass("a", 1, start + 500 * i));
  ASSERT_EQ(server->contentClassState("a").contentClass, kContentMotion);
  ASSERT_GT(hints, 0);

  stillScreen(primary);
  int64_t t = start + 3000;
  for (int i = 0; i < 20 && server->contentClassState("a").contentClass != kContentText; ++i) {
    EXPECT_TRUE(server->ddaStatsPass("a", 1, t));
    t += 500;
  }
  EXPECT_EQ(server->contentClassState("a").contentClass, kContentText);
  EXPECT_LE(t - (start + 3000), 5000) << "the class took too long to follow the still screen";
  EXPECT_TRUE(log.has("new=text"));
  const int before = hints;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(server->ddaStatsPass("a", 1, t + 500 * i));
  EXPECT_EQ(hints, before) << "a still screen must not renew the encoder's motion regime";

  // New content on the display counts again.
  {
    std::lock_guard lock(mutex);
    still.erase(primary);
  }
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(server->ddaStatsPass("a", 1, t + 5000 + 500 * i));
  EXPECT_EQ(server->contentClassState("a").contentClass, kContentMotion);
}

TEST_F(HostContentPollerTest, ThreadStartStopRestartAndEnd) {
  LogCapture log;
  server->ddaStatsPeriodMs = 5;
  advancePerStats = 500;  // each pass moves the fake clock by one period
  setFraction(primary, 0.02f);
  server->startDdaStatsPoller("a");
  server->startDdaStatsPoller("a");
  EXPECT_EQ(server->ddaStatsGeneration("a"), 1u);
  ASSERT_TRUE(eventually([&] { return log.has("new=text"); }));

  server->stopDdaStatsPoller("a");  // joined on return
  const int stopped = calls();
  server->startDdaStatsPoller("a");
  EXPECT_EQ(server->ddaStatsGeneration("a"), 2u);
  ASSERT_TRUE(eventually([&] { return calls() > stopped + 3; }));
  EXPECT_FALSE(log.has("stale"));

  // A stopped stream's poller is joined; the restarted stream gets a new generation.
  server->stopSession("a", StopMode::kPreserve);
  const uint32_t before = server->ddaStatsGeneration("a");
  server->startStreaming("a", true);
  ASSERT_TRUE(eventually([&] {
    server->startDdaStatsPoller("a");
    return server->ddaStatsGeneration("a") > before;
  }));
  const int restarted = calls();
  ASSERT_TRUE(eventually([&] { return calls() > restarted + 3; }));
  // The server's end joins a running poller.
  server.reset();
}

}  // namespace
}  // namespace quendix::host
