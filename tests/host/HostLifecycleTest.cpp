// Session stop, disconnect, rebuild and shutdown, and the heartbeat and diagnostics workers,
// against a fake capture registry, fake peers and a fake session lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "platform/Env.h"
#include "platform/SessionLock.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeSessionLock.h"

namespace quendix::host {

// Sets and reads members of HostServer directly. Every access takes sessionsMutex_, since the
// server's own threads may use the same fields. It stays outside the unnamed namespace so that it
// is the quendix::host type other code can name, for example in a friend declaration.
struct LifecycleTestAccess {
  // Makes owner the viewer whose resolution is in force without any display mode change, so that
  // its disconnect takes the host-wide restore path. allowed comes back as canControlResolution in
  // the messages to the other viewers.
  static void setResolution(HostServer& s, const std::string& owner, bool allowed) {
    std::lock_guard lock(s.sessionsMutex_);
    s.resolutionApplied_ = true;
    s.resolutionOwnerSid_ = owner;
    s.resolutionPolicyAllowed_ = allowed;
  }
  static bool resolutionApplied(HostServer& s) {
    std::lock_guard lock(s.sessionsMutex_);
    return s.resolutionApplied_;
  }
  // Pretends a recording was chosen for display. With the fixture's captureIsRecording hook
  // answering true, a preserve stop that ends that display's capture then detaches it.
  static void decideRecording(HostServer& s, int32_t display) {
    std::lock_guard lock(s.sessionsMutex_);
    s.recordingDecided_ = true;
    s.recordingDisplay_ = display;
  }
  static bool recordingPending(HostServer& s) {
    std::lock_guard lock(s.sessionsMutex_);
    return s.pendingRecording_ != nullptr;
  }
};

namespace {

using nlohmann::json;
using testing::eventually;
using testing::FakeCapture;
using testing::FakeDiscovery;
using testing::FakePeer;
using testing::LogCapture;

// Records the order of the hooks' and the capture's calls.
struct Events {
  // Locked because hooks may run on the server's worker threads while the test reads; get hands
  // out a copy, so callers can search it without the lock.
  void add(std::string e) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return list;
  }
  std::mutex mutex;
  std::vector<std::string> list;
};

// Notes a call before passing it on to FakeCapture, so the list holds the capture's calls and the
// hooks' calls in one order.
class RecordingCapture : public FakeCapture {
 public:
  explicit RecordingCapture(Events& events) : events_(events) {}
  void CaptureStop(int32_t id) override {
    events_.add("CaptureStop " + std::to_string(id));
    FakeCapture::CaptureStop(id);
  }
  void CaptureRemoveUdpTarget(int32_t id, const std::string& sid) override {
    events_.add("CaptureRemoveUdpTarget " + std::to_string(id) + " " + sid);
    FakeCapture::CaptureRemoveUdpTarget(id, sid);
  }

 private:
  Events& events_;
};

// Runs a real HostServer on fake parts: clock, environment, discovery, capture and session lock.
// make() builds the server and points its hooks at the event list; addViewer then creates
// sessions, and startStreaming gives them a capture. Tests judge the result from three records:
// events for the order of calls, the log for the stages of a stop, and the peers for the messages
// sent.
class HostLifecycleTest : public ::testing::Test {
 protected:
  HostLifecycleTest() : capture(events) {
    capture.displays = {{0, 1920, 1080, 0, 0, true, ""}, {1, 1280, 1024, 1920, 0, false, ""}};
    discovery.result.ok = true;
    discovery.result.ip = "203.0.113.7";
    discovery.result.port = 40001;
  }
  // Ends the server and its threads while the fakes and the event list that its hooks use still
  // exist.
  ~HostLifecycleTest() override { server.reset(); }

  // Returns a reference that lasts until server is reset or make() runs again. The fakes are kept
  // between servers, so capture ids go on counting and events stay unless a test clears them.
  HostServer& make() {
    HostServerOptions o;
    o.clock = &clock;
    o.env = &env;
    o.discovery = &discovery;
    // Each endpoint is announced once, so a test can expect exactly one udp-endpoint message per
    // rebuild.
    o.timings.endpointResends = 0;
    o.sleeper = [this](int64_t ms) {
      clock.advanceMs(ms);
      return true;
    };
    server = std::make_unique<HostServer>(capture, std::move(o));
    server->lifecycleOptions.rebuildPauseMs = 0;
    // Without this, startStreaming would start the heartbeat and diagnostics threads; the tests
    // start them by hand or call diagPass on their own thread.
    server->lifecycleOptions.startWorkers = false;
    LifecycleHooks& h = server->lifecycleHooks;
    h.sessionLock = &sessionLock;
    h.autoLockOnDisconnect = [this] { return autoLock.load(); };
    h.restoreAllResolutions = [this] { events.add("restoreAll"); };
    h.stopSecondaryTargets = [this](const std::string& sid) { events.add("stopSecondary " + sid); };
    h.stopSharedAudio = [this] { events.add("stopSharedAudio"); };
    h.stopSessionAudio = [this](const std::string& sid) { events.add("stopAudio " + sid); };
    h.detachSessionAudio = [this](const std::string& sid) { events.add("detachAudio " + sid); };
    h.stopInputBlockThread = [this] { events.add("stopInputBlock"); };
    h.disableBlankScreen = [this] { events.add("disableBlank"); };
    h.stopRecording = [this] { events.add("stopRecording"); };
    // Every capture claims to be recording, so whether a recording is detached depends on what
    // decideRecording set.
    h.captureIsRecording = [](int32_t) { return true; };
    // The handle must not be null, since recordingPending tells a pending recording from none by
    // that.
    h.captureDetachRecording = [this](int32_t cap) {
      events.add("detachRecording " + std::to_string(cap));
      return std::make_shared<int>(cap);
    };
    h.captureAttachRecording = [this](int32_t cap, PendingRecordingHandle) {
      events.add("attachRecording " + std::to_string(cap));
      return true;
    };
    h.finalizeRecording = [this](PendingRecordingHandle) { events.add("finalizeRecording"); };
    return *server;
  }

  std::shared_ptr<FakePeer> addViewer(const std::string& sid) {
    auto peer = std::make_shared<FakePeer>();
    EXPECT_TRUE(server->createSession(sid, peer, {}, "viewer-" + sid));
    return peer;
  }

  uint32_t epochOf(const std::string& sid) {
    uint32_t epoch = 0;
    server->withSession(sid, [&](HostSession& s) { epoch = s.transportEpoch; });
    return epoch;
  }

  bool has(const std::string& e) {
    for (const auto& x : events.get()) {
      if (x == e) return true;
    }
    return false;
  }

  // The stage names of the stop-detail lines of `sid`, in order.
  static std::vector<std::string> stages(const LogCapture& log, const std::string& sid) {
    std::vector<std::string> out;
    // The space after the id keeps sid a from also matching an id that merely begins with a.
    const std::string text = log.matching("[Managed-XITION] stop-detail sid=" + sid + " ");
    size_t at = 0;
    while ((at = text.find("stage=", at)) != std::string::npos) {
      // Skips the 6 characters of "stage="; the name then runs to the next space, so "stage=audio
      // ms=0" gives audio.
      at += 6;
      out.push_back(text.substr(at, text.find(' ', at) - at));
    }
    return out;
  }

  // Declaration order matters: events is built before capture, which keeps a reference to it, and
  // server comes last so that it is destroyed before what it uses.
  Events events;
  platform::FakeClock clock;
  platform::FakeEnv env;
  RecordingCapture capture;
  FakeDiscovery discovery;
  platform::FakeSessionLock sessionLock;
  std::atomic<bool> autoLock{false};
  std::unique_ptr<HostServer> server;
};

// The stages of a full stop of a streaming viewer, in the order they are logged. A viewer without
// a stream ends after the first two.
const std::vector<std::string> kAllStages = {
    "multiMonitor", "audio", "phaseA", "removeTarget", "lastFlags", "recording", "releaseDisplay"};

TEST_F(HostLifecycleTest, AViewerThatNeverStreamedIsRemovedWithoutAPhaseALine) {
  LogCapture log;
  HostServer& s = make();
  auto peer = addViewer("a");
  std::vector<std::string> removed;
  s.callbacks.onSessionRemoved = [&](const std::string& sid) { removed.push_back(sid); };
  s.handleSessionDisconnect("a");
  EXPECT_EQ(stages(log, "a"), (std::vector<std::string>{"multiMonitor", "audio"}));
  EXPECT_EQ(removed, std::vector<std::string>{"a"});
  EXPECT_TRUE(log.has("Session disconnected"));
  EXPECT_TRUE(log.has("Session removed"));
  EXPECT_FALSE(s.hasSession("a"));
  EXPECT_TRUE(peer->closed);
  EXPECT_TRUE(capture.removed.empty());
}

TEST_F(HostLifecycleTest, ASharedDisplayKeepsItsCaptureWhenOneViewerLeaves) {
  LogCapture log;
  HostServer& s = make();
  addViewer("a");
  addViewer("b");
  // Both viewers share display 0 and thus capture 1, which then counts two users; the disconnect
  // takes the count to 1, so the capture runs on and the host-wide restore waits.
  s.startStreaming("a", false);
  s.startStreaming("b", false);
  s.handleSessionDisconnect("a");

  EXPECT_EQ(stages(log, "a"), kAllStages);
  EXPECT_TRUE(log.has("Viewer left shared capture [a]"));
  // Durations read 0 because they come from the fake clock, which does not move during the stop.
  EXPECT_TRUE(log.has("stage=lastFlags ms=0 lastOnDisplay=0 lastOverall=0"));
  EXPECT_TRUE(log.has("stage=removeTarget ms=0 capture=1"));
  EXPECT_TRUE(log.has("Resolution restore skipped [a] — 1 viewers remain"));
  EXPECT_EQ(s.registryLookup(0).entry.refCount, 1);
  EXPECT_TRUE(capture.stopped.empty());
  EXPECT_FALSE(has("restoreAll"));
  // These two belong to the session rather than to the shared capture, so they end even though
  // another viewer stays.
  EXPECT_TRUE(has("stopSecondary a"));
  EXPECT_TRUE(has("stopAudio a"));
}

TEST_F(HostLifecycleTest, TheLastViewerLeavingUnblocksLocksAndRestores) {
  struct Case {
    bool autoLock;
    bool lockWorks;
    int locks;
    const char* line;
  };
  // A lock that fails is only logged: the third row must still unblock the input, clear the blank
  // screen and restore the resolution.
  const Case cases[] = {
      {false, true, 0, nullptr},
      {true, true, 1, "Workstation locked"},
      {true, false, 1, "Workstation lock failed: fake lock refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.autoLock ? (c.lockWorks ? "lock" : "lock fails") : "no lock");
    LogCapture log;
    // The fixture serves all three rows, so the events and the lock count of the row before must
    // go first.
    events.list.clear();
    HostServer& s = make();
    autoLock = c.autoLock;
    sessionLock.locks = 0;
    sessionLock.succeed = c.lockWorks;
    addViewer("a");
    s.startStreaming("a", false);
    s.hostInputBlocked = true;
    s.blankScreenOn = true;
    s.handleSessionDisconnect("a");
    EXPECT_EQ(sessionLock.locks.load(), c.locks);
    EXPECT_EQ(log.has("Auto-locking workstation (all viewers disconnected)"), c.autoLock);
    if (c.line) {
      EXPECT_TRUE(log.has(c.line));
    }
    EXPECT_TRUE(log.has("Shared capture stopped (no viewers left)"));
    EXPECT_EQ(log.count("Host physical input unblocked"), 1);
    EXPECT_EQ(log.count("Blank screen disabled"), 1);
    EXPECT_TRUE(has("stopInputBlock"));
    EXPECT_TRUE(has("disableBlank"));
    EXPECT_TRUE(has("restoreAll"));
    EXPECT_TRUE(has("stopRecording"));
    // nextId is one past the newest capture. Capture ids are not reused between rows, so the first
    // row stops 1 and the second 2.
    EXPECT_EQ(capture.stopped.back(), capture.nextId - 1);
    server.reset();
  }
}

TEST_F(HostLifecycleTest, TheResolutionOwnerLeavingResetsAndRebuildsTheOthers) {
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    LogCapture log;
    HostServer& s = make();
    auto owner = addViewer("a");
    auto b = addViewer("b");
    auto c = addViewer("c");
    for (const char* id : {"a", "b", "c"}) s.startStreaming(id, false);
    // Gives b a route and a high epoch, so the test can see the rebuild drop the route and raise
    // the epoch from 7 to 8 rather than start over. c is left at its defaults and goes from 0 to
    // 1.
    s.withSession("b", [](HostSession& x) {
      x.transportEpoch = 7;
      x.viewerUdpAddress = "127.0.0.1";
      x.viewerUdpPort = 41000;
      x.routeReady = true;
      x.stun = true;
    });
    LifecycleTestAccess::setResolution(s, "a", allowed);
    // Drops what was sent while streaming started, so that front() below is the first message
    // caused by the disconnect.
    b->clear();
    c->clear();

    s.handleSessionDisconnect("a");

    EXPECT_TRUE(log.has("Resolution owner disconnected [a] — restoring host-wide"));
    for (auto* peer : {b.get(), c.get()}) {
      const std::vector<json> sent = peer->sent();
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.front().dump(), R"({"type":"pipeline-reset"})");
      const std::vector<json> states = peer->ofType("resolution-state");
      ASSERT_EQ(states.size(), 1u);
      // nlohmann::json keeps object keys sorted, so dump() can be compared as text whatever order
      // the server filled them in.
      EXPECT_EQ(
          states[0].dump(),
          std::string(R"({"applied":false,"canControlResolution":)") +
              (allowed ? "true" : "false") +
              R"(,"canRestoreResolution":false,"currentHeight":1080,"currentUnits":"physical-pixels",)"
              R"("currentWidth":1920,"enabled":false,"error":"","hostPlatform":"win",)"
              R"("ownerSession":false,"ownerViewerName":"","reason":")" +
              (allowed ? "restored" : "host-policy-disabled") +
              R"(","requestedHeight":0,"requestedUnits":"","requestedWidth":0,)"
              R"("restorable":false,"type":"resolution-state"})");
      // The rebuilt pipeline is announced before the resolution state.
      ASSERT_TRUE(eventually([&] { return peer->ofType("udp-endpoint").size() == 1; }));
    }
    EXPECT_EQ(epochOf("b"), 8u);
    EXPECT_EQ(epochOf("c"), 1u);
    EXPECT_EQ(b->ofType("udp-endpoint")[0]["transportEpoch"], 8);
    bool reset = false;
    s.withSession("b", [&](HostSession& x) {
      reset = x.viewerUdpAddress.empty() && x.viewerUdpPort == 0 && !x.routeReady;
    });
    EXPECT_TRUE(reset);
    bool streaming = false;
    s.withSession("c", [&](HostSession& x) { streaming = x.streaming; });
    EXPECT_TRUE(streaming);
    EXPECT_FALSE(s.hasSession("a"));
    EXPECT_FALSE(LifecycleTestAccess::resolutionApplied(s));
    // The owner: a preserve stop with its seven stages, then a final stop that ends at phaseA.
    EXPECT_EQ(stages(log, "a"), (std::vector<std::string>{
                                    "multiMonitor", "audio", "phaseA", "removeTarget", "lastFlags",
                                    "recording", "releaseDisplay", "multiMonitor", "audio"}));
    EXPECT_TRUE(log.has("stop-detail sid=a stage=multiMonitor ms=0 preserve=1"));
    EXPECT_TRUE(log.has("stop-detail sid=a stage=multiMonitor ms=0 preserve=0"));
    EXPECT_EQ(stages(log, "b"), kAllStages);
    EXPECT_TRUE(has("detachAudio a"));
    EXPECT_TRUE(has("restoreAll"));
    server.reset();
  }
}

// The owner was the only streamer: the rebuild has nothing to restart, yet the recording it
// detached is finalised instead of staying pending until shutdown.
TEST_F(HostLifecycleTest, ARecordingDetachedByAnEmptyRebuildIsFinalised) {
  LogCapture log;
  HostServer& s = make();
  addViewer("a");
  // This viewer keeps the session list from being empty after a leaves but has no stream, so the
  // rebuild has nothing that could bring a capture back.
  addViewer("idle");
  s.startStreaming("a", false);
  LifecycleTestAccess::decideRecording(s, 0);
  LifecycleTestAccess::setResolution(s, "a", true);
  s.handleSessionDisconnect("a");
  EXPECT_TRUE(log.has("Recording detached to pending (session stop w/ preserve)"));
  EXPECT_TRUE(log.has("[REBUILD] Recording target display 0 not re-acquired — finalizing"));
  EXPECT_TRUE(has("finalizeRecording"));
  EXPECT_FALSE(LifecycleTestAccess::recordingPending(s));
  EXPECT_EQ(s.recordingCaptureId(), -1);
}

TEST_F(HostLifecycleTest, ARebuildReattachesAPendingRecording) {
  LogCapture log;
  HostServer& s = make();
  addViewer("a");
  addViewer("b");
  s.startStreaming("a", false);
  s.startStreaming("b", false);
  LifecycleTestAccess::decideRecording(s, 0);
  LifecycleTestAccess::setResolution(s, "a", true);
  // Capture 1 serves both viewers. The owner's stop leaves b on it, b's stop for the rebuild is
  // the last and detaches the recording, and b's restart opens capture 2, which takes it over.
  s.handleSessionDisconnect("a");
  // b's preserve stop was the last on display 0: its recording comes back on the new capture.
  EXPECT_TRUE(has("detachRecording 1"));
  EXPECT_TRUE(has("attachRecording 2"));
  EXPECT_TRUE(log.has("[REBUILD] Recording re-attached on capture 2 (display 0)"));
  EXPECT_EQ(s.recordingCaptureId(), 2);
}

// Further-display captures and the shared audio capture would keep feeding targets and queues
// that the drain destroys: both stop before any target or capture is released.
TEST_F(HostLifecycleTest, ShutdownStopsFurtherDisplaysAndAudioBeforeTheCaptures) {
  HostServer& s = make();
  addViewer("a");
  addViewer("b");
  s.startStreaming("a", false);
  s.startStreaming("b", true);
  s.hostInputBlocked = true;
  s.blankScreenOn = true;
  // Leaves only what the shutdown itself does, so the positions below are those of one stop.
  events.list.clear();
  s.stopAllSessions();
  const std::vector<std::string> e = events.get();
  // Gives the place of an event, or e.size() if it is absent. An absent event would thus pass as
  // coming after everything, which is why the ASSERT_LT lines check presence before the order is
  // compared.
  const auto at = [&](const std::string& x) {
    return std::find(e.begin(), e.end(), x) - e.begin();
  };
  ASSERT_LT(at("stopSecondary a"), static_cast<long>(e.size()));
  ASSERT_LT(at("stopSecondary b"), static_cast<long>(e.size()));
  ASSERT_LT(at("stopSharedAudio"), static_cast<long>(e.size()));
  ASSERT_LT(at("CaptureStop 1"), static_cast<long>(e.size()));
  EXPECT_LT(at("stopSecondary a"), at("CaptureStop 1"));
  EXPECT_LT(at("stopSecondary b"), at("CaptureStop 1"));
  EXPECT_LT(at("stopSharedAudio"), at("CaptureStop 1"));
  // The host process's input block and blank screen end once the captures are gone, before
  // the resolution is restored.
  ASSERT_LT(at("disableBlank"), static_cast<long>(e.size()));
  EXPECT_LT(at("CaptureStop 1"), at("stopInputBlock"));
  EXPECT_LT(at("stopInputBlock"), at("disableBlank"));
  EXPECT_LT(at("disableBlank"), at("restoreAll"));
  EXPECT_EQ(s.sessionCount(), 0u);
  EXPECT_FALSE(s.registryLookup(0).found);
}

TEST_F(HostLifecycleTest, StopAllWithoutSessionsStillDrainsAndRestores) {
  HostServer& s = make();
  s.hostInputBlocked = true;
  // With no viewer to end, the host-wide part must still run: an input block left on would shut
  // out the person at the computer.
  s.stopAllSessions();
  EXPECT_TRUE(has("restoreAll"));
  EXPECT_TRUE(has("stopInputBlock"));
  EXPECT_FALSE(s.hostInputBlocked);
}

TEST_F(HostLifecycleTest, ASwitchScreenRebuildsOnTheNewDisplayWithANewRoute) {
  LogCapture log;
  HostServer& s = make();
  auto peer = addViewer("a");
  s.startStreaming("a", false);
  s.withSession("a", [](HostSession& x) {
    x.viewerUdpAddress = "127.0.0.1";
    x.viewerUdpPort = 41000;
    x.routeReady = true;
  });
  EXPECT_FALSE(s.switchScreen("a", 0));  // already there
  EXPECT_FALSE(s.switchScreen("a", 5));  // no such display
  EXPECT_TRUE(s.switchScreen("a", 1));
  int32_t display = -1;
  bool routeReady = true;
  int8_t ticks = 0;
  s.withSession("a", [&](HostSession& x) {
    display = x.displayIndex;
    routeReady = x.routeReady;
    ticks = x.workers.switchTicks;
  });
  EXPECT_EQ(display, 1);
  EXPECT_FALSE(routeReady);
  EXPECT_EQ(ticks, 5);
  // Starts at 0 and rises once: the two refused switches above must not change the epoch.
  EXPECT_EQ(epochOf("a"), 1u);
  ASSERT_TRUE(eventually([&] { return peer->ofType("udp-endpoint").size() == 1; }));
  EXPECT_EQ(peer->ofType("udp-endpoint")[0]["transportEpoch"], 1);
  // The old display's capture is gone, the new one runs.
  EXPECT_FALSE(s.registryLookup(0).found);
  EXPECT_TRUE(s.registryLookup(1).found);
  EXPECT_EQ(capture.starts.back().display, 1);
}

// --- heartbeat and diagnostics

TEST(HostLifecycleSwitchTest, TheFiveSecondVariableDecidesWhenSet) {
  struct Case {
    const char* five;  // nullptr: unset
    const char* one;
    bool on;
  };
  // The 1S variable counts only when the 5S one is unset: {"1", "0"} stays on, {nullptr, "0"} is
  // off, and with neither set the switch is on. Of the values, 0 and 00 turn it off, but the word
  // off does not.
  const Case cases[] = {{nullptr, nullptr, true}, {"0", nullptr, false}, {"1", "0", true},
                        {nullptr, "0", false},    {"", "0", true},       {"00", nullptr, false},
                        {"off", nullptr, true},   {nullptr, "1", true}};
  for (const Case& c : cases) {
    platform::FakeEnv env;
    if (c.five) {
      env.set("QUENDIX_PIPELINE_DEBUG_5S", c.five);
      env.set("QUENDIX_SENDER_BUSY_DEBUG_5S", c.five);
    }
    if (c.one) {
      env.set("QUENDIX_PIPELINE_DEBUG_1S", c.one);
      env.set("QUENDIX_SENDER_BUSY_DEBUG_1S", c.one);
    }
    SCOPED_TRACE(std::string(c.five ? c.five : "(unset)") + "/" + (c.one ? c.one : "(unset)"));
    EXPECT_EQ(pipelineDebugEnabled(env), c.on);
    EXPECT_EQ(senderBusyDebugEnabled(env), c.on);
  }
  EXPECT_STREQ(healthName(0), "HEALTHY");
  EXPECT_STREQ(healthName(1), "STRESSED");
  EXPECT_STREQ(healthName(2), "CONGESTED");
  // A value outside the known ones reads as the worst state instead of a healthy one.
  EXPECT_STREQ(healthName(-1), "CONGESTED");
}

// The session id from the environment reaches loginctl as one argument, and only when it looks
// like one: nothing is spawned for these.
TEST(HostLifecycleSessionLockTest, AnImplausibleSessionIdIsRefusedWithoutRunningAnything) {
  const char* old = std::getenv("XDG_SESSION_ID");
  // Copied at once, because setenv may overwrite the memory that getenv's pointer refers to.
  const std::string saved = old ? old : "";
  auto lock = platform::createLogindSessionLock();
  // Each holds a character that no plain session id has, such as a space, a slash or a dollar
  // sign, and each is turned down with the same error.
  for (const char* id : {"1; loginctl terminate-user 0", "../2", "a b", "$(id)"}) {
    SCOPED_TRACE(id);
    setenv("XDG_SESSION_ID", id, 1);
    std::string error;
    EXPECT_FALSE(lock->lock(error));
    EXPECT_EQ(error, "no graphical login session");
  }
  // Puts the variable back for later tests in this process; one that was unset is removed again
  // rather than left empty.
  if (old) {
    setenv("XDG_SESSION_ID", saved.c_str(), 1);
  } else {
    unsetenv("XDG_SESSION_ID");
  }
}

TEST_F(HostLifecycleTest, WorkersStartOncePerStartAndEndWithTheStop) {
  HostServer& s = make();
  // Beats every 5 ms so that several pass quickly, while the ten-minute poller stays in its wait
  // and only its start and end are seen.
  s.lifecycleOptions.heartbeatIntervalMs = 5;
  s.lifecycleOptions.diagIntervalMs = 600000;
  std::atomic<int> beats{0};
  s.lifecycleHooks.applyDisplayCadence = [&](const std::string&, const char* trigger) {
    if (std::string(trigger) == "heartbeat") ++beats;
  };
  addViewer("a");
  s.startStreaming("a", false);
  s.startHeartbeatThread("a");
  s.startDiagPoller("a");
  uint32_t hb = 0, diag = 0;
  s.withSession("a", [&](HostSession& x) {
    hb = x.workers.heartbeatGeneration;
    diag = x.workers.diagGeneration;
  });
  s.startHeartbeatThread("a");  // running: nothing happens
  s.startDiagPoller("a");
  s.withSession("a", [&](HostSession& x) {
    EXPECT_EQ(x.workers.heartbeatGeneration, hb);
    EXPECT_EQ(x.workers.diagGeneration, diag);
  });
  ASSERT_TRUE(eventually([&] { return beats.load() >= 3; }));

  s.stopSession("a", StopMode::kPreserve);
  bool joinable = true;
  s.withSession("a", [&](HostSession& x) {
    joinable = x.workers.heartbeatWorker.joinable() || x.workers.diagWorker.joinable() ||
               x.workers.heartbeatRunning || x.workers.diagRunning;
  });
  EXPECT_FALSE(joinable);
  const int after = beats.load();
  s.startStreaming("a", true);
  s.startHeartbeatThread("a");
  s.startDiagPoller("a");
  s.withSession("a", [&](HostSession& x) {
    // The generation goes up by one for each start that makes a thread; the repeated start above
    // did not raise it.
    EXPECT_EQ(x.workers.heartbeatGeneration, hb + 1);
    EXPECT_EQ(x.workers.diagGeneration, diag + 1);
  });
  ASSERT_TRUE(eventually([&] { return beats.load() > after; }));
}

// The cadence policy run by the heartbeat may end its own session's stream: the stop cannot
// join the thread it runs on, and must neither throw nor hang.
TEST_F(HostLifecycleTest, AHeartbeatThatStopsItsOwnSessionIsNotJoinedByItself) {
  LogCapture log;
  HostServer& s = make();
  s.lifecycleOptions.heartbeatIntervalMs = 1;
  s.lifecycleOptions.diagIntervalMs = 600000;
  std::atomic<bool> stopped{false};
  s.lifecycleHooks.applyDisplayCadence = [&](const std::string& sid, const char*) {
    // exchange lets only the first beat stop the session; without it the heartbeat of the
    // restarted stream would stop that one as well.
    if (!stopped.exchange(true)) s.stopSession(sid, StopMode::kPreserve);
  };
  addViewer("a");
  s.startStreaming("a", false);
  s.startHeartbeatThread("a");
  ASSERT_TRUE(eventually([&] { return log.has("stop-detail sid=a stage=releaseDisplay"); }));
  bool running = true;
  s.withSession("a", [&](HostSession& x) { running = x.workers.heartbeatRunning; });
  EXPECT_FALSE(running);
  // The next start joins the ended thread from here and runs a new one.
  s.startStreaming("a", true);
  s.startHeartbeatThread("a");
  uint32_t generation = 0;
  s.withSession("a", [&](HostSession& x) {
    running = x.workers.heartbeatRunning;
    generation = x.workers.heartbeatGeneration;
  });
  EXPECT_TRUE(running);
  EXPECT_EQ(generation, 2u);
}

TEST_F(HostLifecycleTest, AnOldGenerationPassEndsWithTheStaleLine) {
  LogCapture log;
  HostServer& s = make();
  addViewer("a");
  // Sets the worker fields without a thread, so that diagPass can be called here directly with a
  // chosen generation.
  s.withSession("a", [](HostSession& x) {
    x.workers.diagRunning = true;
    x.workers.diagGeneration = 3;
  });
  // Without a capture the poller writes nothing and stays.
  EXPECT_TRUE(s.diagPass("a", 3));
  EXPECT_FALSE(log.has("[Diag"));
  // false tells the poller to end. Generation 2 is older than the 3 stored in the session, so a
  // thread left from an earlier start cannot go on beside the new one.
  EXPECT_FALSE(s.diagPass("a", 2));
  EXPECT_EQ(log.count("Diag log poller [a] gen 2 stale (current 3) — exiting"), 1);
  EXPECT_FALSE(s.diagPass("gone", 3));
  // No thread stands behind the flag, so it is cleared before the server is torn down.
  s.withSession("a", [](HostSession& x) { x.workers.diagRunning = false; });
}

TEST_F(HostLifecycleTest, OneDiagnosticsPassFromScriptedCounters) {
  LogCapture log;
  HostServer& s = make();
  // The byte differences are divided by this interval, not by measured time, which is why the test
  // can run two passes back to back and still read 5 s rates.
  s.lifecycleOptions.diagIntervalMs = 5000;
  CaptureStats stats;
  stats.fps = 29.6f;
  stats.encodeAvgMs = 4.25f;
  stats.dirtyRatio = 0.125f;
  s.lifecycleHooks.captureStats = [&](int32_t) { return stats; };
  // 7 in the first pass and 12 in the second give the 5 in dEncSkip, preEncSkip and dPreEncSkip.
  uint32_t skips = 7;
  s.lifecycleHooks.preEncodeSkips = [&](int32_t, const std::string&) { return skips; };
  addViewer("a");
  s.startStreaming("a", false);
  FakeCapture::Target* t = capture.target(1, "a");
  ASSERT_NE(t, nullptr);
  SenderCounters& c = t->sender->counters();
  s.withSession("a", [](HostSession& x) {
    x.workers.diagRunning = true;
    x.workers.diagGeneration = 1;
    // While ticks are left, each pass logs one POST-PROBE-TICK line, numbered from 1, so the
    // second pass writes TICK2.
    x.workers.postProbeTicks = 5;
    x.transportEpoch = 2;
  });
  ASSERT_TRUE(s.diagPass("a", 1));  // the first pass takes the counters' starting points
  c.dataBytesSent += 6250000;       // 10 Mbit/s over 5 s
  c.parityBytesSent += 625000;      // 1 Mbit/s
  c.repairBytesSent += 62500;       // 100 kbit/s
  c.repairPacketsSent = 40;
  c.sendErrors += 3;
  c.windowPeakBytes = 2000000;  // 16 Mbit in its best second
  skips = 12;
  ASSERT_TRUE(s.diagPass("a", 1));

  // The second pass, line by line (the governor has applied no tier yet: "prof=" is empty).
  const std::string all = log.matching("");
  // The last such line begins the second pass; searching from the front would find the first pass,
  // with its zero rates.
  const size_t second = all.rfind("[Diag scope=target sid=a] HEALTHY");
  ASSERT_NE(second, std::string::npos);
  const std::string pass = all.substr(second);
  // The wire rate is the sum 10.0 + 1.0 + 0.1 = 11.1 Mbit/s. The 9% is parity over a total that
  // includes it (1.0 of about 11), since over the video alone it would be 10%. The 29.6 fps of the
  // capture shows as 30 in the session line, and 4.25 and 0.125 lose their last digit in rounding.
  const std::string expected =
      "[Diag scope=target sid=a] HEALTHY prof= targetVidBr=15.0Mbps targetLinkBr=17.2Mbps | "
      "actualVid=10.0Mbps actualFec=1.0Mbps actualRetx=100Kbps actualWire=11.1Mbps\n"
      "[Diag scope=session sid=a] FPS[target=30 congCap=30 encCap=30 actualEnc=30(cap)] fec=15% "
      "rtt=80ms ceil=8.0Mbps probedBW=0.0Mbps\n"
      "[Diag scope=capture] DDA[fps=29.6 enc=4.2ms dirty=0.12]\n"
      "[Diag scope=target sid=a] WIRE[video=10.0Mbps fec=1.0Mbps(9%) retx=100Kbps(n=40) err=3 "
      "wbStreak=0 pacCancel=0 skipOversz=0]\n"
      "[Diag scope=target sid=a] SEND[frameSend=0.0/0.0ms cancelBurst=0/0(n=0) peak1s=16.0Mbps]\n"
      "[SENDER-SUMMARY scope=target sid=a disp=primary] vPend=0 aPend=0 nPend=0 dDrops=0 "
      "dProbeBlk=0 dEncSkip=5 dSlowSend=0 ema=0us peakUs=0 peakWbStreak=0 wire=11.1Mbps "
      "dErrors=3 strictCancelsIgnored=0 nackDrainEvents=0 nackDrainPkts=0 nackDrainUsTotal=0 "
      "peakDrainUs=0 peakQueueAgeMs=0 avgQueueAgeMs=0\n"
      "[PIPELINE-STATE event=POST-PROBE-TICK2 sid=a disp=0 capId=1 transportEpoch=2 "
      "routeReady=0 stun=0 wan=0 ppRefresh=0 inFlight=0 pendDepth=0 emaUs=0 peakUs=0 wbStreak=0 "
      "queueAgeMs=0 targetFps=30 linkMbps=15.00 probedMbps=0.00 probing=0 dPreEncSkip=5 "
      "dSendErr=3]\n"
      "[PIPELINE-5S sid=a disp=0 state=HEALTHY schedCap=30 effCap=30 encFps=29.6 preEncSkip=5 "
      "sendQAgePeakMs=0 sendUsPeak=0 sendUsEma=0 pendDepth=0 inFlight=0 wirePeak=16.0Mbps "
      "dErrors=3]\n"
      "[SENDER-BUSY-5S sid=a disp=primary admRej=0 r1=0 r2=0 r3=0 r4=0 sendFrames=0 idrFrames=0 "
      "pFrames=0 sendBuckets=[0/0/0/0] emaUs=0 peakUs=0 wbStreak=0 peakDrainUs=0 inFlight=0]\n"
      "[GOVERNOR-SUMMARY scope=session sid=a] req[vidBr=0.0 linkBr=0.0 fps=0] grant[vidBr=0.0 "
      "linkBr=0.0 fps=0] ceil[prof=0.0 probe=0.0 sender=0.0 cong=0.0] clamp=profile senderOK=1 "
      "nackQ=0\n"
      "[SYNC-SUMMARY scope=session sid=a] dEncSkip=5 audioQ=0\n";
  EXPECT_EQ(pass, expected);
  EXPECT_EQ(log.count("POST-PROBE-TICK"), 2);
  // With the debug switches off the two optional lines go.
  env.set("QUENDIX_PIPELINE_DEBUG_5S", "0");
  // The 5S variable for this line is unset, so the 1S one decides. The switches are read on each
  // pass: the third adds a governor line but neither of these two.
  env.set("QUENDIX_SENDER_BUSY_DEBUG_1S", "0");
  ASSERT_TRUE(s.diagPass("a", 1));
  EXPECT_EQ(log.count("[PIPELINE-5S"), 2);
  EXPECT_EQ(log.count("[SENDER-BUSY-5S"), 2);
  EXPECT_EQ(log.count("[GOVERNOR-SUMMARY"), 3);
  // Nothing sent in the first pass: the parity share reads 0 %.
  EXPECT_TRUE(log.has("WIRE[video=0.0Mbps fec=0.0Mbps(0%)"));
  s.withSession("a", [](HostSession& x) { x.workers.diagRunning = false; });
}

// Each further display gets its own three lines after the main target's, from its own queue,
// sender and previous values; a restarted further target counts from 0 again instead of
// wrapping its differences.
TEST_F(HostLifecycleTest, ADiagnosticsPassReportsEachFurtherDisplay) {
  LogCapture log;
  HostServer& s = make();
  s.lifecycleOptions.diagIntervalMs = 5000;
  s.setTargetCadence = [](int32_t, const std::string&, uint32_t) {};
  // Replaces the fixture's hook, which only notes the call, with the server's own method, so
  // further targets are really released.
  s.lifecycleHooks.stopSecondaryTargets = [&s](const std::string& sid) {
    s.stopSecondaryTargets(sid);
  };
  std::map<std::string, uint32_t> skips;
  // Keyed by target, so the main one, which has no entry, reads 0 and cannot be mixed up with
  // a_d1.
  s.lifecycleHooks.preEncodeSkips = [&](int32_t, const std::string& target) {
    return skips[target];
  };
  addViewer("a");
  s.startStreaming("a", false);
  s.startMultiMonitor("a");
  int32_t further = -1;
  s.withSession("a", [&](HostSession& x) {
    ASSERT_EQ(x.secondaryTargets.size(), 1u);
    further = x.secondaryTargets[0].captureId;
    x.workers.diagRunning = true;
    x.workers.diagGeneration = 1;
  });
  FakeCapture::Target* t = capture.target(further, "a_d1");
  ASSERT_NE(t, nullptr);
  skips["a_d1"] = 4;
  ASSERT_TRUE(s.diagPass("a", 1));
  // 1250000 bytes are 10 Mbit, or 2.0 Mbit/s over 5 s; the skips go from 4 to 9, giving
  // dEncSkip=5.
  t->sender->counters().dataBytesSent += 1250000;  // 2 Mbit/s over 5 s
  t->sender->counters().sendErrors += 1;
  skips["a_d1"] = 9;
  ASSERT_TRUE(s.diagPass("a", 1));

  const std::string all = log.matching("");
  const size_t second = all.rfind("[SENDER-BUSY-5S sid=a disp=primary");
  ASSERT_NE(second, std::string::npos);
  // Starts after the main target's last line, so the expected text also fixes where the further
  // display's lines come: before the governor line.
  const std::string after = all.substr(all.find('\n', second) + 1);
  const std::string expected =
      "[SENDER-SUMMARY scope=target sid=a disp=1] vPend=0 nPend=0 dDrops=0 dProbeBlk=0 "
      "dEncSkip=5 dSlowSend=0 ema=0us peakUs=0 peakWbStreak=0 wire=2.0Mbps dErrors=1 "
      "strictCancelsIgnored=0 nackDrainEvents=0 nackDrainPkts=0 nackDrainUsTotal=0 "
      "peakDrainUs=0 peakQueueAgeMs=0 avgQueueAgeMs=0\n"
      "[PIPELINE-5S sid=a disp=1 state=HEALTHY schedCap=30 effCap=30 preEncSkip=5 "
      "sendQAgePeakMs=0 sendUsPeak=0 sendUsEma=0 pendDepth=0 inFlight=0 wirePeakSecMbps=2.0 "
      "dErrors=1]\n"
      "[SENDER-BUSY-5S sid=a disp=1 admRej=0 r1=0 r2=0 r3=0 r4=0 sendFrames=0 idrFrames=0 "
      "pFrames=0 sendBuckets=[0/0/0/0] emaUs=0 peakUs=0 wbStreak=0 peakDrainUs=0 inFlight=0]\n"
      "[GOVERNOR-SUMMARY scope=session sid=a]";
  EXPECT_EQ(after.substr(0, expected.size()), expected);
  EXPECT_EQ(log.count("[SENDER-SUMMARY scope=target sid=a disp=1]"), 2);

  // Restarted: the new target's counters start below the old ones.
  s.startMultiMonitor("a");
  // Below the 9 of the last pass: an unsigned 2 - 9 would wrap to 4294967289, while counting from
  // 0 gives dEncSkip=2.
  skips["a_d1"] = 2;
  ASSERT_TRUE(s.diagPass("a", 1));
  const std::string last = log.matching("[SENDER-SUMMARY scope=target sid=a disp=1]");
  EXPECT_NE(last.rfind("dEncSkip=2 dSlowSend=0 ema=0us peakUs=0 peakWbStreak=0 wire=0.0Mbps "
                       "dErrors=0 "),
            std::string::npos)
      << last;

  // The switches silence the optional two; a released display is no longer reported.
  env.set("QUENDIX_PIPELINE_DEBUG_5S", "0");
  env.set("QUENDIX_SENDER_BUSY_DEBUG_5S", "0");
  ASSERT_TRUE(s.diagPass("a", 1));
  // Four passes have reported the display; the optional lines stay at 3 because the last pass ran
  // with both switches off.
  EXPECT_EQ(log.count("[SENDER-SUMMARY scope=target sid=a disp=1]"), 4);
  EXPECT_EQ(log.count("[PIPELINE-5S sid=a disp=1 "), 3);
  EXPECT_EQ(log.count("[SENDER-BUSY-5S sid=a disp=1 "), 3);
  s.stopSecondaryTargets("a");
  ASSERT_TRUE(s.diagPass("a", 1));
  EXPECT_EQ(log.count("[SENDER-SUMMARY scope=target sid=a disp=1]"), 4);
  s.withSession("a", [](HostSession& x) {
    EXPECT_TRUE(x.workers.furtherDiagPrev.empty());
    x.workers.diagRunning = false;
  });
}

// The destructor wakes every wait instead of sitting it out: a poller between passes, a
// heartbeat between beats, and a rebuild in its pause on another thread.
TEST_F(HostLifecycleTest, DestroyingTheServerCutsEveryWaitShort) {
  HostServer& s = make();
  s.lifecycleOptions.startWorkers = true;
  // Each wait lasts ten minutes, so a single one that is sat out would miss the 30 s limit below.
  s.lifecycleOptions.heartbeatIntervalMs = 600000;
  s.lifecycleOptions.diagIntervalMs = 600000;
  s.lifecycleOptions.rebuildPauseMs = 600000;
  addViewer("a");
  addViewer("b");
  s.startStreaming("a", false);
  s.startStreaming("b", false);
  bool running = false;
  s.withSession(
      "a", [&](HostSession& x) { running = x.workers.heartbeatRunning && x.workers.diagRunning; });
  ASSERT_TRUE(running);
  std::atomic<bool> rebuilding{false};
  std::thread rebuild([&] {
    rebuilding = true;
    s.rebuildPipelines({"b"}, {});
  });
  // Waits until b's stream has stopped, which shows the rebuild is past that step and on its way
  // into the pause or in it.
  ASSERT_TRUE(eventually([&] {
    bool stopped = false;
    s.withSession("b", [&](HostSession& x) { stopped = !x.streaming; });
    return rebuilding && stopped;
  }));
  // Runs on another thread so that the wait can be timed here: a destructor that hangs fails the
  // expectation instead of giving no result.
  auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  destroyed.wait();
  rebuild.join();
}

}  // namespace
}  // namespace quendix::host
