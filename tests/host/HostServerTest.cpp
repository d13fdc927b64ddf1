// The host objects against a fake capture registry and peer: streaming start and its messages,
// the shared display captures, the endpoint announcement and route learning, probe planning and
// deferral, and the RTT and profile reports.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "net/HostHello.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::FakeCapture;
using testing::FakeDiscovery;
using testing::FakePeer;
using testing::LogCapture;

// A server on a fake clock, with the capture, discovery and peers in memory. A test first adjusts
// the displays or discovery results, then calls make(), adds viewers and starts their streams.
// Work the server does on its own threads is awaited with eventually() or by destroying the
// server.
class HostServerTest : public ::testing::Test {
 protected:
  HostServerTest() {
    // Two displays side by side: the second begins at 1920, the width of the first. Their names
    // are empty, so the server makes up "Screen 1" and "Screen 2".
    capture.displays = {{0, 1920, 1080, 0, 0, true, ""}, {1, 1280, 1024, 1920, 0, false, ""}};
    discovery.result.ok = true;
    discovery.result.ip = "203.0.113.7";
    discovery.result.port = 40001;
  }
  // Tests whose threads use their locals (sleepers, log captures) reset the server first.
  ~HostServerTest() override { server.reset(); }

  // May be called again within a test. The new server is built before the assignment destroys the
  // old one, and both use the same capture, so what the fake recorded earlier is still there.
  HostServer& make(HostTimings timings = {}) {
    HostServerOptions o;
    o.clock = &clock;
    o.env = &env;
    o.discovery = &discovery;
    o.timings = timings;
    // Looks at the `sleeper` member at call time, so a test can install its own after make().
    // Without one a sleep moves the fake clock on by its length and returns at once.
    o.sleeper = [this](int64_t ms) {
      sleeps.fetch_add(1);
      if (sleeper) return sleeper(ms);
      clock.advanceMs(ms);
      return true;
    };
    // A spin wait jumps straight to its target time. A target already past leaves the clock alone,
    // so time does not run backwards.
    o.spinUntil = [this](int64_t untilUs) {
      const int64_t now = clock.steadyUs();
      if (untilUs > now) clock.advanceUs(untilUs - now);
    };
    server = std::make_unique<HostServer>(capture, std::move(o));
    return *server;
  }

  // Only creates the session; nothing is captured until startStreaming. Needs make() to have been
  // called.
  std::shared_ptr<FakePeer> addViewer(const std::string& sid, ViewerPermissions p = {}) {
    auto peer = std::make_shared<FakePeer>();
    EXPECT_TRUE(server->createSession(sid, peer, p, "viewer-" + sid));
    return peer;
  }

  // The capture's keyframe-sent report of the one capture started so far.
  std::function<void(const std::string&, uint32_t, const std::string&)> keyframeSentHook() {
    std::lock_guard lock(capture.mutex);
    EXPECT_EQ(capture.starts.size(), 1u);
    // Returns a copy, so the caller runs the report after the lock is released. With no capture
    // started it is an empty function, which the caller checks before use.
    return capture.starts.empty() ? nullptr : capture.starts[0].onKeyframeSent;
  }
  // Keyframes asked of the encoders of `sid`.
  int keyframesAsked(const std::string& sid) {
    std::lock_guard lock(capture.mutex);
    int n = 0;
    // The targets are keyed by capture id and session id, so this adds up the session's targets
    // over the captures it is on.
    for (const auto& [key, target] : capture.targets) {
      if (key.second == sid) n += target.keyframes;
    }
    return n;
  }
  // The viewer's answer to a probe of `packets` datagrams, all of which arrived.
  void answerProbe(const std::string& sid, int packets, double designedBps, double burstBps,
                   double sustainedBps) {
    // Writes what the server notes when it sends a probe, so a test can hand in an answer without
    // a probe having run. The packet count is the same in both places, which means no loss.
    server->withSession(sid, [&](HostSession& x) {
      x.probeExpectedPackets = packets;
      x.probeDesignedSustainedBps = designedBps;
    });
    server->onProbeResponse(sid, {{"type", "probe-response"},
                                  {"burstBps", burstBps},
                                  {"sustainedBps", sustainedBps},
                                  {"packets", packets}});
  }
  StartupState startupOf(const std::string& sid) {
    // An unknown session reads as Created, since the callback then does not run.
    StartupState state = StartupState::Created;
    server->withSession(sid, [&](HostSession& x) { state = x.congCtrl.startupState(); });
    return state;
  }

  platform::FakeClock clock;
  platform::FakeEnv env;
  FakeCapture capture;
  FakeDiscovery discovery;
  std::atomic<int> sleeps{0};
  std::function<bool(int64_t)> sleeper;
  std::unique_ptr<HostServer> server;
};

TEST_F(HostServerTest, FirstStartSendsTheStartMessagesExactly) {
  LogCapture log;
  HostServer& s = make();
  auto peer = addViewer("s1");
  s.startStreaming("s1", false);

  // A copy of the messages so far. The order is part of what is tested, and the JSON library sorts
  // object keys, so whole texts can be compared.
  const std::vector<json> sent = peer->sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].dump(),
            R"({"codec":"h264","height":1080,"type":"use-encoded-video","width":1920})");
  EXPECT_EQ(
      sent[1].dump(),
      R"({"height":1080,"platform":"win","scaleFactor":1,"type":"screen-info","width":1920})");
  EXPECT_EQ(
      sent[2].dump(),
      R"({"activeIndex":0,"displays":[)"
      R"({"height":1080,"index":0,"isPrimary":true,"left":0,"name":"Screen 1","primary":true,"top":0,"width":1920},)"
      R"({"height":1024,"index":1,"isPrimary":false,"left":1920,"name":"Screen 2","primary":false,"top":0,"width":1280}],)"
      R"("type":"display-list"})");
  // File transfer is announced only after the capability that makes the viewer honour it.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[3].dump(),
            R"({"capabilities":{"initialPermissionBurst":true},"type":"host-capabilities"})");
  EXPECT_EQ(sent[4].dump(), R"({"enabled":true,"type":"file-transfer-permission"})");
  EXPECT_EQ(sent[5].dump(), R"({"granted":true,"type":"input-control"})");

  // The target starts with the governor's values, the capture with the best tier's.
  ASSERT_EQ(capture.starts.size(), 1u);
  // 15 Mbit/s, at 30 frames a second.
  EXPECT_EQ(capture.starts[0].bitrateBps, 15000000u);
  EXPECT_EQ(capture.starts[0].fps, 30);
  EXPECT_EQ(capture.starts[0].preset, "veryfast");
  EXPECT_EQ(capture.starts[0].tune, "zerolatency");
  EXPECT_TRUE(log.has("Capture created (instance 1, display=0, 1920x1080)"));
  EXPECT_TRUE(log.has("Viewer joined shared capture [s1]"));
  EXPECT_EQ(s.inputGeometry().width, 1920);
  EXPECT_EQ(s.hostCaptureId(), 1);
}

TEST_F(HostServerTest, TwoViewersShareOneCaptureUntilTheLastLeaves) {
  LogCapture log;
  HostServer& s = make();
  addViewer("a");
  addViewer("b", {false, true, true, true, false});
  s.startStreaming("a", false);
  s.startStreaming("b", false);

  // One capture start but two targets: the viewers share the capture, and each has a target of its
  // own.
  EXPECT_EQ(capture.starts.size(), 1u);
  EXPECT_EQ(s.registryLookup(0).entry.refCount, 2);
  EXPECT_TRUE(log.has("[registry] reuse display=0 id=1 refCount=2"));
  EXPECT_EQ(log.count("Capture created"), 1);
  EXPECT_EQ(capture.targets.size(), 2u);

  s.handleSessionDisconnect("a");
  EXPECT_EQ(s.registryLookup(0).entry.refCount, 1);
  // With b still counted, the capture must go on. Only the step from 1 to 0 stops it and removes
  // the entry.
  EXPECT_TRUE(capture.stopped.empty());
  s.handleSessionDisconnect("b");
  EXPECT_FALSE(s.registryLookup(0).found);
  EXPECT_EQ(capture.stopped, std::vector<int32_t>{1});
  EXPECT_TRUE(capture.targets.empty());
}

TEST_F(HostServerTest, AMissingDisplayFallsBackToThePrimaryAndTellsTheViewer) {
  LogCapture log;
  // The primary is display 1 here, so falling back to the primary can be told from falling back to
  // index 0.
  capture.displays = {{0, 1920, 1080, 0, 0, false, ""}, {1, 2560, 1440, 1920, 0, true, ""}};
  HostServer& s = make();
  auto peer = addViewer("s1");
  // With two displays the valid indexes are 0 and 1, so 2 is the first that is missing.
  s.withSession("s1", [](HostSession& x) { x.displayIndex = 2; });
  s.startStreaming("s1", false);

  EXPECT_TRUE(log.has(
      "[FALLBACK] session [s1] pinned display 2 no longer exists — reassigning to display 1"));
  int32_t index = -1;
  s.withSession("s1", [&](HostSession& x) { index = x.displayIndex; });
  EXPECT_EQ(index, 1);
  const std::vector<json> sent = peer->sent();
  ASSERT_GE(sent.size(), 5u);
  // The display list already names the new index, while the switch message that follows carries
  // the old one as previousIndex.
  EXPECT_EQ(sent[2]["activeIndex"], 1);
  EXPECT_EQ(
      sent[3].dump(),
      R"({"activeIndex":1,"previousIndex":2,"reason":"primary-display-missing","type":"screen-switched"})");
  EXPECT_EQ(sent[4]["type"], "resolution-state");
  EXPECT_EQ(sent[4]["reason"], "primary-display-missing-fallback");
  EXPECT_EQ(sent[4]["currentWidth"], 2560);
  EXPECT_EQ(sent[4]["hostPlatform"], "win");
  EXPECT_EQ(sent[4].size(), 17u);  // "type" and its 16 keys
  EXPECT_TRUE(log.has("[FALLBACK] session [s1] reassignment broadcast sent (display 2 -> 1)"));
}

TEST_F(HostServerTest, NoDisplaysEndAFirstStartAndOnlyReportARestart) {
  struct Case {
    bool restart;
    int32_t displayIndex;
    const char* line;
    bool sessionError;
    bool hostError;
    bool removed;
  };
  // On a first start the session is told of the error and removed; on a restart it stays. A
  // restart without a pinned display (-1) reports to the host, and a pinned one leaves only the
  // log line.
  const Case cases[] = {
      {false, -1, "No displays on initial start for session s1 — disconnecting", true, false, true},
      {true, -1, "No displays found [s1]!", false, true, false},
      {false, 3, "pinned to display 3 but inventory is empty — aborting start", true, false, true},
      {true, 3, "pinned to display 3 but inventory is empty — aborting start", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    capture.displays.clear();
    HostServer& s = make();
    std::string sessionError, hostError;
    s.callbacks.onSessionError = [&](const std::string&, const std::string& r) {
      sessionError = r;
    };
    s.callbacks.onHostError = [&](const std::string& t) { hostError = t; };
    addViewer("s1");
    s.withSession("s1", [&](HostSession& x) { x.displayIndex = c.displayIndex; });
    s.startStreaming("s1", c.restart);
    EXPECT_TRUE(log.has(c.line));
    EXPECT_EQ(sessionError, c.sessionError ? "no-displays" : "");
    EXPECT_EQ(hostError, c.hostError ? "No displays available" : "");
    EXPECT_EQ(s.hasSession("s1"), !c.removed);
    EXPECT_TRUE(capture.starts.empty());
  }
}

TEST_F(HostServerTest, FailedAcquireOrAttachUnwindsTheRegistry) {
  {
    capture.failStart = true;
    HostServer& s = make();
    std::string reason;
    s.callbacks.onSessionError = [&](const std::string&, const std::string& r) { reason = r; };
    addViewer("s1");
    s.startStreaming("s1", false);
    EXPECT_EQ(reason, "capture-start-failed");
    EXPECT_FALSE(s.hasSession("s1"));
  }
  {
    // The capture belongs to the fixture and outlives the first server, so its failure switch has
    // to be turned back. Now the capture starts and the step after it fails.
    capture.failStart = false;
    capture.failAddTarget = true;
    LogCapture log;
    HostServer& s = make();
    auto peer = addViewer("s1");
    s.startStreaming("s1", false);
    EXPECT_TRUE(log.has("[start] CaptureAddUdpTarget failed [s1] — unwinding acquire"));
    // The acquire is undone: the entry is gone and the started capture was stopped once. The
    // viewer got no message, since the start messages are sent only after the target is attached.
    EXPECT_FALSE(s.registryLookup(0).found);
    EXPECT_EQ(capture.stopped.size(), 1u);
    EXPECT_TRUE(peer->sent().empty());
  }
}

TEST_F(HostServerTest, StartingTwiceTouchesTheRegistryOnce) {
  HostServer& s = make();
  addViewer("s1");
  s.startStreaming("s1", false);
  // A second count would keep the capture alive after its only viewer had left, because one
  // release would bring it from 2 to 1.
  s.startStreaming("s1", false);
  EXPECT_EQ(capture.starts.size(), 1u);
  EXPECT_EQ(s.registryLookup(0).entry.refCount, 1);
}

TEST_F(HostServerTest, ASessionLeavingDuringTheAttachReleasesEverything) {
  HostServer& s = make();
  auto peer = addViewer("s1");
  // Runs inside the server's attach call, so the session ends after the capture was acquired but
  // before the start is done. The start must then release what it holds.
  capture.onAddTarget = [&] {
    capture.onAddTarget = nullptr;
    s.handleSessionDisconnect("s1");
  };
  s.startStreaming("s1", false);
  EXPECT_FALSE(s.registryLookup(0).found);
  EXPECT_EQ(capture.stopped, std::vector<int32_t>{1});
  EXPECT_TRUE(capture.targets.empty());
  // Reports a message that was sent by its full text, which says more than a wrong count would.
  for (const auto& m : peer->sent()) ADD_FAILURE() << m.dump();
}

TEST_F(HostServerTest, RecordingIsDecidedOnlyWithAFolder) {
  {
    LogCapture log;
    HostServer& s = make();
    s.recordingEnabled = true;
    addViewer("s1");
    s.startStreaming("s1", false);
    // Enabled but without a path: nothing is recorded, and nothing is logged about it either.
    EXPECT_TRUE(capture.recordings.empty());
    EXPECT_FALSE(log.has("Recording"));
  }
  {
    LogCapture log;
    HostServer& s = make();
    s.recordingEnabled = true;
    s.recordingPath = "/tmp/rec";
    addViewer("s1");
    s.startStreaming("s1", false);
    ASSERT_EQ(capture.recordings.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // file name is left open.
    EXPECT_EQ(capture.recordings[0].second.rfind("/tmp/rec/quendix_", 0), 0u);
    EXPECT_EQ(s.recordingCaptureId(), capture.recordings[0].first);
    EXPECT_TRUE(log.has("Recording started (display 0 == viewer display"));
  }
}

TEST_F(HostServerTest, RegistryEdgeCases) {
  LogCapture log;
  HostServer& s = make();
  EXPECT_EQ(s.registryAcquire(2).captureId, -1);  // two displays: 2 is out of range
  EXPECT_TRUE(log.has("[registry] acquire: display 2 out of range (count=2)"));

  // Acquired without a session, so the count is 1 and a single release stops the capture. A
  // further release finds no entry and only logs.
  const DisplayAcquireResult first = s.registryAcquire(1);
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.left, 1920);
  s.registryRelease(1);
  EXPECT_EQ(capture.stopped, std::vector<int32_t>{first.captureId});
  s.registryRelease(1);
  EXPECT_TRUE(log.has("[registry] release: display 1 not in registry"));

  // A shared secondary is promoted once, and never over an existing entry.
  const DisplayAcquireResult held = s.registryAcquire(0);
  // The ids 77 and 78 are made up here and do not come from the fake capture. Display 0 already
  // has an entry, so 77 is not promoted; display 1 has none, and 78 becomes its entry.
  s.addSharedSecondary(0, 77);
  EXPECT_FALSE(s.registryPromoteSecondary(capture.displays[0]));
  s.addSharedSecondary(1, 78);
  EXPECT_TRUE(s.registryPromoteSecondary(capture.displays[1]));
  EXPECT_EQ(s.registryLookup(1).entry.captureId, 78);

  // The id guards against a late caller: one that does not match the entry leaves it in place, and
  // the matching id below removes it.
  s.registryForget(0, held.captureId + 100);
  EXPECT_TRUE(log.has("has newer captureId"));
  EXPECT_TRUE(s.registryLookup(0).found);
  s.registryForget(0, held.captureId);
  EXPECT_FALSE(s.registryLookup(0).found);

  s.registryDrain();
  // Display 0 was forgotten just above, so display 1 with the promoted id 78 is what remains to be
  // stopped.
  EXPECT_TRUE(log.has("[registry] drain stop display=1 id=78"));
  const int drained = log.count("drained");
  s.registryDrain();  // empty: silent
  EXPECT_EQ(log.count("drained"), drained);
}

// --- endpoint announcement

TEST_F(HostServerTest, TheEndpointCarriesTheTargetPortAndTheStunResult) {
  HostTimings t;
  t.endpointResends = 0;
  HostServer& s = make(t);
  auto peer = addViewer("s1");
  s.withSession("s1", [](HostSession& x) { x.transportEpoch = 4; });
  s.startStreaming("s1", false);
  s.startUdpEndpointThread("s1");
  ASSERT_TRUE(eventually([&] { return peer->ofType("udp-endpoint").size() == 1; }));
  json m = peer->ofType("udp-endpoint")[0];
  // The announced local port must be that of the target's own socket, since the stream leaves from
  // there.
  const int32_t port = capture.targets.begin()->second.port;
  // A fresh random secret for the host's UDP hellos.
  ASSERT_TRUE(m.contains("helloSecret") && m["helloSecret"].is_string());
  EXPECT_TRUE(net::hostHelloSecretFromHex(m["helloSecret"].get<std::string>()).has_value());
  // The secret differs from run to run. With it taken out, the rest can be compared as a whole,
  // which also catches an unexpected extra key.
  m.erase("helloSecret");
  EXPECT_EQ(m, (json{{"type", "udp-endpoint"},
                     {"localAddress", "192.168.1.20"},
                     {"localPort", port},
                     {"address", "203.0.113.7"},
                     {"port", 40001},
                     {"transportEpoch", 4}}));
  bool stun = false;
  s.withSession("s1", [&](HostSession& x) { stun = x.stun && x.publicPort == 40001; });
  EXPECT_TRUE(stun);
  server.reset();  // its threads end before this test's locals
}

TEST_F(HostServerTest, AnnouncementVariants) {
  struct Case {
    const char* name;
    bool stunOk;
    std::string local;
    bool streaming;
    bool expectMessage;
    std::string address;
  };
  // One known address is enough for a message, and the unknown one is left empty. With neither
  // there is nothing to say, and a session that is not streaming announces nothing though both are
  // known.
  const Case cases[] = {
      {"stun-failed", false, "192.168.1.20", true, true, ""},
      {"only-public", true, "", true, true, "203.0.113.7"},
      {"nothing-known", false, "", true, false, ""},
      {"not-streaming", true, "192.168.1.20", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    discovery.result.ok = c.stunOk;
    discovery.result.error = "timeout";
    discovery.local = c.local;
    HostTimings t;
    t.endpointResends = 0;
    HostServer& s = make(t);
    auto peer = addViewer("s1");
    s.startStreaming("s1", false);
    if (!c.streaming) s.withSession("s1", [](HostSession& x) { x.streaming = false; });
    s.startUdpEndpointThread("s1");
    // Joining the thread first is what makes a count of zero mean something: after this no message
    // can arrive late.
    server.reset();  // waits for the announcement thread
    const auto sent = peer->ofType("udp-endpoint");
    ASSERT_EQ(sent.size(), c.expectMessage ? 1u : 0u);
    if (c.expectMessage) {
      EXPECT_EQ(sent[0]["address"], c.address);
      EXPECT_EQ(sent[0]["port"], c.stunOk ? 40001 : 0);
      EXPECT_EQ(sent[0]["localAddress"], c.local);
      EXPECT_GT(sent[0]["localPort"].get<int>(), 0);
    }
    if (!c.stunOk) {
      EXPECT_TRUE(log.has("STUN failed: timeout"));
    }
  }
}

TEST_F(HostServerTest, AStunResultForARestartedPipelineIsDiscarded) {
  LogCapture log;
  HostTimings t;
  t.endpointResends = 0;
  HostServer& s = make(t);
  auto peer = addViewer("s1");
  s.startStreaming("s1", false);
  // Runs while the STUN query is under way and changes the capture id from 1 to 9, as a restart of
  // the pipeline would. The result then belongs to a socket the session no longer uses.
  discovery.during = [&] { s.withSession("s1", [](HostSession& x) { x.primaryCaptureId = 9; }); };
  s.startUdpEndpointThread("s1");
  ASSERT_TRUE(eventually([&] { return log.has("discarding stale result"); }));
  EXPECT_TRUE(
      log.has("[STUN s1]: session primaryCaptureId changed during STUN (was 1, now 9) — discarding "
              "stale result"));
  server.reset();
  EXPECT_TRUE(peer->ofType("udp-endpoint").empty());
}

TEST_F(HostServerTest, AStopWaitsForTheStunQueryOnTheTargetSocket) {
  HostTimings t;
  t.endpointResends = 0;
  HostServer& s = make(t);
  auto peer = addViewer("s1");
  s.startStreaming("s1", false);
  // A handshake with the thread in the query: inStun says it has got there, and release lets it go
  // on. Both are read and written under m.
  std::mutex m;
  std::condition_variable cv;
  bool inStun = false, release = false;
  discovery.during = [&] {
    std::unique_lock lock(m);
    inStun = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  s.startUdpEndpointThread("s1");
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return inStun; });
  }
  // On a thread of its own, because the disconnect blocks until the query ends, and this test is
  // what ends it.
  std::thread stopper([&] { s.handleSessionDisconnect("s1"); });
  // Gives a stop that does not wait the time to remove the target. If the stopper is slow to
  // start, the check below still holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(capture.mutex);
    EXPECT_TRUE(capture.removed.empty());  // the socket is still in use
  }
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_EQ(capture.removed, std::vector<std::string>{"s1"});
  EXPECT_FALSE(s.hasSession("s1"));
  server.reset();  // its threads end before this test's locals
  EXPECT_TRUE(peer->ofType("udp-endpoint").empty());
}

TEST_F(HostServerTest, TheAnnouncementWaitsForTheTargetAndRepeatsUntilAcknowledged) {
  HostTimings t;
  // Up to three repeats, so four messages if no acknowledgement came.
  t.endpointResends = 3;
  HostServer& s = make(t);
  auto peer = addViewer("s1");
  // Not attached yet: the thread retries every 20 ms.
  std::vector<int64_t> waits;
  int resendSleeps = 0;
  sleeper = [&](int64_t ms) {
    waits.push_back(ms);
    // The fifteenth wait attaches the target, so the next try finds it and no further 20 ms wait
    // follows. That gives the exact count of 15 below.
    if (waits.size() == 15) s.startStreaming("s1", false);
    // The order is message, wait, repeat, wait. The acknowledgement comes during the second wait,
    // so the third message is not sent.
    if (ms == t.endpointResendMs && ++resendSleeps == 2) {
      json ack = {{"type", "udp-endpoint-ack"},
                  {"address", "198.51.100.9"},
                  {"port", 5000},
                  {"transportEpoch", 0}};
      s.onUdpEndpointAck("s1", ack);
    }
    clock.advanceMs(ms);
    return true;
  };
  s.startUdpEndpointThread("s1");
  ASSERT_TRUE(eventually([&] { return resendSleeps >= 2; }));
  server.reset();
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 20), 15);
  const auto sent = peer->ofType("udp-endpoint");
  ASSERT_EQ(sent.size(), 2u);  // the first and one repeat; the ack stopped the rest
  // The repeat is the same message, hello secret included, not a newly made one.
  EXPECT_EQ(sent[0], sent[1]);
}

// --- route learning

TEST_F(HostServerTest, AnAckNamingNoUsableRouteIsRefused) {
  HostTimings t;
  t.probeInitialIdrGuardMs = 0;
  HostServer& s = make(t);
  auto peer = addViewer("s1");
  s.startStreaming("s1", false);
  // Unspecified, multicast and broadcast addresses, port 0, and a text that is no address. The
  // last entry names a usable route, so its epoch is the only reason to refuse it.
  const json refused[] = {
      {{"address", "0.0.0.0"}, {"port", 5000}},
      {{"address", "224.0.0.1"}, {"port", 5000}},
      {{"address", "255.255.255.255"}, {"port", 5000}},
      {{"address", "198.51.100.9"}, {"port", 0}},
      {{"address", "not-an-ip"}, {"port", 5000}},
      {{"address", "198.51.100.9"}, {"port", 5000}, {"transportEpoch", 7}},
  };
  for (const json& ack : refused) {
    SCOPED_TRACE(ack.dump());
    EXPECT_FALSE(s.onUdpEndpointAck("s1", ack));
  }
  server.reset();  // its threads end before this test's locals
}
// How a claimed route is proven: RouteConsentTrustTest.

// --- probing

TEST(ProbePlanTest, SizesAndSplits) {
  struct Case {
    int32_t phase;
    double rtt;
    bool minCapacity;
    int32_t bytes, total, burst, sustained;
    double designed;
    int64_t intervalUs;
  };
  // The rows work out as total = bytes / 1200 rounded up, burst = a fifth of that rounded down,
  // sustained = the rest. 512000 gives 427, 85 and 342. The rate is the sustained packets of 1232
  // bytes over 0.2 s: 342 * 1232 * 8 / 0.2 = 16853760. The interval is 200000 us / 342 = 584,
  // rounded down. In phase 1 a longer RTT gives a smaller probe; phase 3 keeps the large one at
  // 150 ms.
  const Case cases[] = {
      {0, 20, false, 512000, 427, 85, 342, 16853760, 584},
      {0, 20, true, 786432, 656, 131, 525, 25872000, 380},
      {1, 150, true, 102400, 86, 17, 69, 3400320, 2898},
      {3, 150, true, 786432, 656, 131, 525, 25872000, 380},
      {1, 50, true, 204800, 171, 34, 137, 6751360, 1459},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.phase << "/" << c.rtt << "/" << c.minCapacity);
    const ProbePlan p = planProbe(c.phase, c.rtt, c.minCapacity);
    EXPECT_EQ(p.bytes, c.bytes);
    EXPECT_EQ(p.total, c.total);
    EXPECT_EQ(p.burst, c.burst);
    EXPECT_EQ(p.sustained, c.sustained);
    EXPECT_DOUBLE_EQ(p.designedSustainedBps, c.designed);
    EXPECT_EQ(p.sustainIntervalUs, c.intervalUs);
  }
  std::array<uint8_t, ProbePacket::kBytes> d{};
  ProbePacket::write(d, 2, 300, 656, 131);
  EXPECT_EQ(d[0], 0xFE);
  EXPECT_EQ(d[1], 2);
  // The fields are little-endian: 300 is 0x012C, so d[2] is 0x2C and d[3] is 0x01. The shift binds
  // tighter than the or, so no parentheses are needed.
  EXPECT_EQ(d[2] | d[3] << 8, 300);
  EXPECT_EQ(d[4] | d[5] << 8, 656);
  EXPECT_EQ(d[6] | d[7] << 8, 131);
  // The filler begins right after the eight header bytes and reaches index 1231.
  EXPECT_EQ(d[8], 0xAA);
  EXPECT_EQ(d[1231], 0xAA);
}

TEST_F(HostServerTest, AStartupProbeWaitsForTheInitialKeyframeGuard) {
  LogCapture log;
  HostServer& s = make();
  auto peer = addViewer("s1");
  s.startStreaming("s1", false);
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // Holds the deferred probe in its sleep until the test opens the gate, so the second startProbe
  // surely meets one that is still pending.
  sleeper = [&](int64_t ms) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
    clock.advanceMs(ms);
    return true;
  };
  // The route has been ready for 600 ms, and the logged delay is the remaining 900 ms of a 1500 ms
  // guard.
  s.withSession("s1", [&](HostSession& x) { x.routeReadyMs = clock.steadyMs() - 600; });
  EXPECT_TRUE(s.startProbe("s1", 0));
  EXPECT_TRUE(
      log.has("STARTUP-PROBE-DEFER sid=s1 phase=startup delayMs=900 routeAgeMs=600 "
              "reason=initial-idr-guard"));
  // Answers true although no second probe is queued: one is already pending, and the log says it
  // was skipped.
  EXPECT_TRUE(s.startProbe("s1", 0));
  EXPECT_TRUE(log.has("STARTUP-PROBE-DEFER sid=s1 phase=startup skip=pending routeAgeMs=600"));
  EXPECT_TRUE(peer->ofType("rtt-ping").empty());
  {
    std::lock_guard lock(m);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(
      eventually([&] { return log.has("STARTUP-PROBE-RESUME sid=s1 phase=startup delayMs=900"); }));
  // No route: the pings go out, then the probe resolves as a fallback.
  ASSERT_TRUE(eventually([&] { return log.has("[ACTION-SUMMARY sid=s1 src=probe-fallback]"); }));
  // Three pings with seq 0 to 2. None had gone out while the probe was deferred.
  const auto pings = peer->ofType("rtt-ping");
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_EQ(pings[2]["seq"], 2);
  EXPECT_TRUE(log.has("STARTUP-STATE from=RouteReady to=ProbeRunning"));
  // The fallback's decision reaches the target (after its summary line).
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(capture.mutex);
    return !capture.target(1, "s1")->policies.empty();
  }));
  server.reset();  // its threads end before this test's locals
}

// A session whose route is known and verified, for the probe paths.
void routeTo(HostServer& s, const std::string& sid, uint16_t port) {
  // Writes the session's fields directly, in place of an endpoint acknowledgement and a route
  // check. The target's sender is not told.
  s.withSession(sid, [&](HostSession& x) {
    x.viewerUdpAddress = "127.0.0.1";
    x.viewerUdpPort = port;
    x.routeReady = true;
  });
}

TEST_F(HostServerTest, PongsGiveTheMedianAndALateBurstLeavesTheSendersToTheNewerOne) {
  LogCapture log;
  HostTimings t;
  t.probeSustainDelayMs = 51;  // told apart from the 50 ms ping spacing below
  HostServer& s = make(t);
  auto peer = addViewer("s1");
  s.startStreaming("s1", false);
  // A real loopback socket, so the probe's datagrams have somewhere to go.
  auto viewer = platform::UdpSocket::open();
  ASSERT_TRUE(viewer->bind(*platform::SocketAddress::parse("127.0.0.1", 0)));
  routeTo(s, "s1", viewer->localAddress()->port);
  // The viewer answers each ping after 30, 40 and 90 ms: the median is the middle one.
  std::atomic<int> pongs{0};
  peer->onSend = [&](const json& m) {
    if (m.value("type", "") != "rtt-ping") return;
    const int64_t delays[] = {30, 40, 90};
    // The pong moves the ping's send time back by the delay, so no real wait is needed. Of 30, 40
    // and 90 the median is 40, where the mean would be about 53. The modulo gives the second probe
    // the same three.
    json pong = {{"type", "rtt-pong"},
                 {"hostTime", m["hostTime"].get<int64_t>() - delays[pongs++ % 3]}};
    s.onRttPong("s1", pong);
  };
  // The first probe's sustained train waits until a second probe has paused the senders again.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> sustainWaits{0};
  sleeper = [&](int64_t ms) {
    // Only the first sleep of 51 ms blocks. The second probe passes the same point freely and
    // finishes before the first one.
    if (ms == 51 && sustainWaits++ == 0) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
    }
    clock.advanceMs(ms);
    return true;
  };
  ASSERT_TRUE(s.startProbe("s1", 1));
  ASSERT_TRUE(eventually([&] { return sustainWaits.load() >= 1; }));
  EXPECT_TRUE(log.has("PROBE-SEND sid=s1 phase=reprobe medianRtt=40ms selectedBytes=204800"))
      << log.matching("Probe");
  ASSERT_TRUE(s.startProbe("s1", 1));
  ASSERT_TRUE(eventually([&] { return sustainWaits.load() >= 2; }));
  auto* target = capture.target(1, "s1");
  // The second probe has ended and let the senders go, while the first is still held in its sleep.
  ASSERT_TRUE(eventually([&] { return !target->sender->controls().probePaused.load(); }));
  // Paused again by hand. If the first probe cleaned up on its way out it would clear this flag,
  // and the check after its exit would see that.
  target->sender->controls().probePaused = true;  // a third owner, as far as the old one knows
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually(
      [&] { return log.has("PROBE-EXIT generation mismatch (expected=1) — skip cleanup"); }));
  EXPECT_TRUE(target->sender->controls().probePaused.load());
  target->sender->controls().probePaused = false;
  server.reset();  // its threads end before this test's locals
}

TEST_F(HostServerTest, ARestartReattachesAKnownRouteWithAKeyframe) {
  LogCapture log;
  HostServer& s = make();
  auto peer = addViewer("s1");
  // The route is known before the stream starts, so the restart itself has to give it to the new
  // target.
  routeTo(s, "s1", 45000);
  s.startStreaming("s1", true);
  auto* target = capture.target(1, "s1");
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->peerPort, 45000);
  // A decoder cannot begin in the middle of a stream, so the re-attached viewer needs a keyframe,
  // and one is enough.
  EXPECT_EQ(target->keyframes, 1);
  EXPECT_TRUE(
      log.has("Restart: re-attaching known UDP target 127.0.0.1:45000 and forcing IDR [s1]"));
  EXPECT_TRUE(log.has("RTT echo recv thread started [s1]"));
  server.reset();  // its threads end before this test's locals
}

// The capture's keyframe-sent report reaches the session's governor: the startup IDR that a
// first probe result armed settles the startup stage only once it was really sent.
TEST_F(HostServerTest, TheConfirmedStartupKeyframeSettlesTheStartup) {
  LogCapture log;
  HostServer& s = make();
  auto peer = addViewer("s1");
  s.startStreaming("s1", false);
  // Calling this plays the capture's part, so the test decides when a keyframe counts as sent, how
  // large it was and for what reason.
  const auto keyframeSent = keyframeSentHook();
  ASSERT_TRUE(keyframeSent);
  auto startup = [&] { return startupOf("s1"); };
  // Counted beforehand, so that keyframes asked for by the start itself do not matter.
  const int askedBefore = keyframesAsked("s1");
  answerProbe("s1", 86, 20e6, 30e6, 12e6);
  // The armed startup keyframe is asked of the viewer's encoder at once.
  EXPECT_EQ(keyframesAsked("s1"), askedBefore + 1);
  ASSERT_TRUE(log.has("[ACTION-SUMMARY sid=s1 src=probe-response] apply=1"))
      << log.matching("STARTUP");
  EXPECT_TRUE(log.has("STARTUP-IDR arm kind=startup-initial delay=100 source=initial-probe"));
  ASSERT_EQ(startup(), StartupState::WaitingInitialIdr);

  // Neither another session's keyframe nor one made for another reason settles it.
  keyframeSent("nobody", 9000, "startup-initial-idr");
  // The session is right but the reason is not: the keyframe is logged as confirmed, and the
  // startup goes on waiting.
  keyframeSent("s1", 30000, "fec");
  EXPECT_EQ(startup(), StartupState::WaitingInitialIdr);
  EXPECT_FALSE(log.has("IDR confirmed [nobody]"));
  EXPECT_TRUE(log.has("IDR confirmed [s1] display=0: 30000 bytes reason=fec"));
  EXPECT_TRUE(log.has("SELF-HEAL-EPISODE open reason=fec"));

  keyframeSent("s1", 48000, "startup-initial-idr");
  EXPECT_EQ(startup(), StartupState::Settled);
  EXPECT_TRUE(log.has("IDR confirmed [s1] display=0: 48000 bytes reason=startup-initial-idr"));
  EXPECT_TRUE(log.has("STARTUP-IDR-FIRED state=Settled reason=startup-initial-idr"));
  // The settled state is reported once, although two keyframes of this session have been confirmed
  // by now.
  EXPECT_EQ(log.count("STARTUP-IDR-FIRED"), 1);

  keyframeSent("s1", 20000, "bounded-integrity-refresh");
  EXPECT_TRUE(log.has("INTEGRITY-REFRESH-FIRED sid=s1 target=primary display=0 bytes=20000"));
  server.reset();  // its threads end before this test's locals
}

// A path with a short RTT starts at the best tier before the probe; a probe that then picks
// the same settings applies nothing new, and its armed keyframe must still go out, or the
// session waits for its start-up keyframe for good.
// The fast start already runs the best tier of a WAN path; a probe that keeps it is equivalent
// to what the encoder runs, so the session settles without a start-up keyframe.
TEST_F(HostServerTest, AProbeThatKeepsTheBestTierSettlesWithoutAStartupKeyframe) {
  LogCapture log;
  HostServer& s = make();
  auto peer = addViewer("s1");
  s.startStreaming("s1", false);
  // Eight samples of 4 ms, 100 ms apart, bring the governor to its fast start before a probe
  // result exists.
  for (int i = 0; i < 8; ++i) {
    s.onRttSample("s1", static_cast<uint64_t>(clock.wallMs() - 4), 0);
    clock.advanceMs(100);
  }
  ASSERT_TRUE(log.has("LOW-RTT FAST-START")) << log.matching("RTT");
  // Taken after the fast start, so only a keyframe caused by the probe's answer would raise the
  // count.
  const int askedBefore = keyframesAsked("s1");
  // The sustained rate equals the designed one, 26 Mbit/s, so the answer gives no reason to leave
  // the best tier.
  answerProbe("s1", 656, 26e6, 50e6, 26e6);
  EXPECT_TRUE(log.has("STARTUP-EQUIVALENCE fresh-fixed-quality-p10 → SKIP-IDR tier=WAN-10"));
  EXPECT_FALSE(log.has("STARTUP-IDR arm kind=startup-initial"));
  EXPECT_EQ(keyframesAsked("s1"), askedBefore) << log.matching("APPLY");
  EXPECT_EQ(startupOf("s1"), StartupState::Settled);
  server.reset();  // its threads end before this test's locals
}

TEST_F(HostServerTest, AProbeNeedsASessionWithAPeer) {
  HostServer& s = make();
  EXPECT_FALSE(s.startProbe("nobody", 0));
  // The session exists but has no peer, so there is nobody to send the pings to.
  s.createSession("s1", nullptr, {});
  EXPECT_FALSE(s.startProbe("s1", 0));
}

// --- RTT and profile reports

TEST_F(HostServerTest, EchoRepliesReportRttAndProfileOnChange) {
  HostServer& s = make();
  auto peer = addViewer("s1");
  std::vector<int32_t> reported;
  s.callbacks.onProfileInfo = [&](const std::string&, const std::string&, int32_t, double,
                                  int32_t rtt) { reported.push_back(rtt); };
  s.startStreaming("s1", false);
  peer->clear();
  // Plays an echo that was sent rawMs ago by the fake wall clock.
  auto sample = [&](int64_t rawMs) {
    s.onRttSample("s1", static_cast<uint64_t>(clock.wallMs() - rawMs), 0);
  };
  // The trend takes 0.3 of each new sample: 0.7 * 42 + 0.3 * 52 = 45, then 0.7 * 45 + 0.3 * 67 =
  // 51.6. Each of the three samples sends an rtt-update, but only the first and the third send a
  // profile-info.
  sample(42);  // trend 42: first RTT, reported
  clock.advanceMs(500);
  sample(52);  // trend 45: moved 3, not reported
  clock.advanceMs(500);
  sample(67);  // trend 51.6 -> 52, a second after the report: reported
  const auto updates = peer->ofType("rtt-update");
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].dump(), R"({"rtt":42,"type":"rtt-update"})");
  EXPECT_EQ(updates[1]["rtt"], 45);
  const auto profiles = peer->ofType("profile-info");
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0]["rttMs"], 42);
  EXPECT_EQ(profiles[1]["rttMs"], 52);
  EXPECT_EQ(reported, (std::vector<int32_t>{42, 52}));
  // No tier yet: tier 0, not WAN, the governor's own name.
  EXPECT_EQ(profiles[0]["profileTier"], 0);
  EXPECT_EQ(profiles[0]["isWan"], false);
  // With true as the last argument the report goes out even though nothing has changed.
  s.sendProfileInfo("s1", "forced", true);
  EXPECT_EQ(peer->ofType("profile-info").size(), 3u);
  s.onRttSample("gone", 1, 0);  // an unknown session sends nothing
  EXPECT_EQ(peer->ofType("rtt-update").size(), 3u);
}

TEST_F(HostServerTest, ATierIsReportedByItsRowName) {
  HostServer& s = make();
  auto peer = addViewer("s1");
  s.startStreaming("s1", false);
  peer->clear();
  // The governor names its new tier; the report follows.
  s.withSession("s1", [](HostSession& x) { x.congCtrl.applyStructuralProfile(2, 8e6); });
  const auto profiles = peer->ofType("profile-info");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0]["profileName"], "WAN-8");
  EXPECT_EQ(profiles[0]["profileTier"], 8);
  EXPECT_EQ(profiles[0]["signalLevel"], 8);
  EXPECT_EQ(profiles[0]["isWan"], true);
  // With false the report is compared with the last one and held back, so the count stays at 1.
  s.sendProfileInfo("s1", "test", false);  // nothing changed
  EXPECT_EQ(peer->ofType("profile-info").size(), 1u);
}

TEST_F(HostServerTest, ADestroyedServerWaitsForItsThreads) {
  HostTimings t;
  t.endpointResends = 5;
  // Waited out, the five repeats would take five minutes, so a destructor that does not wake the
  // thread fails the time limit clearly.
  t.endpointResendMs = 60000;
  HostServerOptions o;
  o.discovery = &discovery;
  o.timings = t;  // real, interruptible sleeps
  // Built here and not with make(), which would install the fake clock and a sleeper that returns
  // at once.
  auto s = std::make_unique<HostServer>(capture, std::move(o));
  auto peer = std::make_shared<FakePeer>();
  s->createSession("s1", peer, {});
  s->startStreaming("s1", false);
  s->startUdpEndpointThread("s1");
  ASSERT_TRUE(eventually([&] { return peer->ofType("udp-endpoint").size() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  s.reset();  // the thread sleeps a minute before its repeat: woken, not waited out
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quendix::host
