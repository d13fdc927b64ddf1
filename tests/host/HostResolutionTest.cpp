// Resolution matching through the server: "viewer-screen" and "restore-resolution" with their
// "resolution-state" replies, the owner's leaving, the server's end and bad sizes, on display
// outputs in memory that the stand-in capture reports.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "host/ViewerScreen.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeDisplayModes.h"

namespace quendix::host {
namespace {

using nlohmann::json;
using testing::FakeCapture;
using testing::FakePeer;
using testing::LogCapture;

// The capture sees what the outputs show.
class OutputsCapture : public FakeCapture {
 public:
  explicit OutputsCapture(platform::FakeDisplayModes& modes) : modes_(modes) {}
  std::vector<DisplayInfo> CaptureListDisplays() override {
    std::vector<DisplayInfo> out;
    for (const auto& o : modes_.outputs) {
      // size() and empty() are read before the push, so the first output gets index 0 and is the
      // primary, the next gets index 1 and is not.
      out.push_back({static_cast<int32_t>(out.size()), static_cast<int32_t>(o.width),
                     static_cast<int32_t>(o.height), o.x, o.y, out.empty(), o.name});
    }
    return out;
  }

 private:
  // A reference, so a committed size change shows in the next listing. The fixture declares
  // `modes` before `capture` for this reason: it is built first and destroyed last.
  platform::FakeDisplayModes& modes_;
};

// Owns the outputs for the server: the server's copy forwards to the test's.
class ForwardingModes : public platform::DisplayModes {
 public:
  explicit ForwardingModes(platform::FakeDisplayModes& to) : to_(to) {}
  std::vector<platform::DisplayOutput> enumerate() override { return to_.enumerate(); }
  int32_t stage(const std::string& o, uint32_t w, uint32_t h) override {
    return to_.stage(o, w, h);
  }
  bool commit() override { return to_.commit(); }

 private:
  // The counters and outputs live in the test's object, so they can still be read after the server
  // has destroyed its forwarder, as the check after server.reset() does.
  platform::FakeDisplayModes& to_;
};

class HostResolutionTest : public ::testing::Test {
 protected:
  HostResolutionTest() : capture(modes) {
    platform::DisplayOutput screen;
    screen.name = "screen";
    screen.width = 1920;
    screen.height = 1080;
    // The sizes the tests work with. 1366x768 leads to 1280x720, the largest that fits inside it;
    // 800x600 is smaller than the smallest one and finds nothing.
    screen.modes = {{1920, 1080}, {1600, 900}, {1280, 720}};
    modes.outputs = {screen};
    HostServerOptions o;
    o.clock = &clock;
    o.env = &env;
    // Sleeps return at once and leave the fake clock where it is.
    o.sleeper = [](int64_t) { return true; };
    server = std::make_unique<HostServer>(capture, std::move(o));
    server->lifecycleOptions.startWorkers = false;
    server->lifecycleOptions.rebuildPauseMs = 0;
    server->lifecycleHooks.autoLockOnDisconnect = [] { return false; };
    server->makeDisplayModes = [this] { return std::make_unique<ForwardingModes>(modes); };
    a = addViewer("a");
    b = addViewer("b");
  }
  ~HostResolutionTest() override { server.reset(); }

  // Both viewers stream the one output, so a size change reaches each of them. The name "viewer-"
  // plus the id is what the other viewer later sees as ownerViewerName.
  std::shared_ptr<FakePeer> addViewer(const std::string& sid) {
    auto peer = std::make_shared<FakePeer>();
    EXPECT_TRUE(server->createSession(sid, peer, {}, "viewer-" + sid));
    server->startStreaming(sid, false);
    return peer;
  }
  // Builds the request through readViewerScreen, as a received message would be, so the tests
  // cover the reader as well. matchRequested is set because the server does nothing without it.
  static ViewerScreenRequest request(int w, int h) {
    return readViewerScreen(json{{"type", "viewer-screen"},
                                 {"width", w},
                                 {"height", h},
                                 {"matchRequested", true},
                                 {"units", "physical-pixels"},
                                 {"viewerScaleFactor", 1.0},
                                 {"viewerPlatform", "linux"}});
  }
  // With no such message this returns a null json. Looking up a key in it gives null, so a missing
  // reply shows as a failed comparison and not as a crash.
  static json lastState(const FakePeer& peer) {
    auto states = peer.ofType("resolution-state");
    return states.empty() ? json() : states.back();
  }
  int width() { return static_cast<int>(modes.outputs[0].width); }

  platform::FakeDisplayModes modes;
  OutputsCapture capture;
  platform::FakeClock clock;
  platform::FakeEnv env;
  std::unique_ptr<HostServer> server;
  std::shared_ptr<FakePeer> a;
  std::shared_ptr<FakePeer> b;
};

TEST_F(HostResolutionTest, RefusalsChangeNothing) {
  // Policy off.
  server->onViewerScreen("a", request(1366, 768));
  json state = lastState(*a);
  EXPECT_EQ(state["reason"], "host-policy-disabled");
  EXPECT_EQ(state["canControlResolution"], false);
  EXPECT_EQ(state["requestedWidth"], 1366);
  EXPECT_EQ(state["requestedUnits"], "physical-pixels");
  // The policy is checked before the outputs are touched: not even an enumeration has happened,
  // though the reply still repeats the requested size.
  EXPECT_EQ(modes.enumerateCalls + modes.stageCalls, 0);
  EXPECT_TRUE(b->ofType("resolution-state").empty());

  server->setResolutionPolicy(true);
  // Same size: nothing staged, nobody owns it, nothing rebuilt.
  a->clear();
  server->onViewerScreen("a", request(1920, 1080));
  EXPECT_EQ(lastState(*a)["reason"], "already-matching");
  EXPECT_EQ(lastState(*a)["applied"], false);
  EXPECT_EQ(modes.stageCalls, 0);
  EXPECT_TRUE(a->ofType("pipeline-reset").empty());
  // Nothing offered fits.
  server->onViewerScreen("a", request(800, 600));
  // The smallest mode, 1280x720, is wider and taller than 800x600, so the request is refused and
  // the output keeps its size.
  EXPECT_EQ(lastState(*a)["reason"], "unsupported");
  EXPECT_EQ(lastState(*a)["error"], "no suitable mode");
  EXPECT_EQ(width(), 1920);
}

TEST_F(HostResolutionTest, ChangeRestoreAndOwnership) {
  LogCapture log;
  server->setResolutionPolicy(true);
  server->onViewerScreen("a", request(1366, 768));
  // 1600x900 is too large for 1366x768, so the next mode down is taken. The request need not match
  // a mode exactly.
  EXPECT_EQ(width(), 1280);
  EXPECT_EQ(a->ofType("pipeline-reset").size(), 1u);
  EXPECT_EQ(b->ofType("pipeline-reset").size(), 1u);
  json mine = lastState(*a);
  EXPECT_EQ(mine["reason"], "applied");
  EXPECT_EQ(mine["applied"], true);
  EXPECT_EQ(mine["ownerSession"], true);
  EXPECT_EQ(mine["canRestoreResolution"], true);
  EXPECT_EQ(mine["canControlResolution"], true);
  EXPECT_EQ(mine["currentWidth"], 1280);  // the rebuilt stream's size
  EXPECT_EQ(mine["currentHeight"], 720);
  EXPECT_EQ(mine["requestedWidth"], 1366);
  EXPECT_EQ(mine["hostPlatform"], "win");
  json theirs = lastState(*b);
  EXPECT_EQ(theirs["ownerSession"], false);
  EXPECT_EQ(theirs["canControlResolution"], false);
  EXPECT_EQ(theirs["ownerViewerName"], "viewer-a");
  // b has asked for nothing, so its copy of the state carries 0 and not a's 1366.
  EXPECT_EQ(theirs["requestedWidth"], 0);

  // Another viewer cannot take it over, nor restore it.
  const int stages = modes.stageCalls;
  // 1600x900 is an offered mode, so ownership is the only ground for refusing it. The unchanged
  // stage count below shows that neither of b's attempts reached the outputs.
  server->onViewerScreen("b", request(1600, 900));
  EXPECT_EQ(lastState(*b)["reason"], "owned-by-other-viewer");
  server->onRestoreResolution("b");
  EXPECT_TRUE(log.has("restore-resolution [b] ignored: not the resolution owner"));
  EXPECT_EQ(modes.stageCalls, stages);
  EXPECT_EQ(width(), 1280);

  // The owner may change it again; the restore goes back to the size before the first change.
  server->onViewerScreen("a", request(1600, 900));
  EXPECT_EQ(width(), 1600);
  // Cleared so that the single pipeline-reset counted below is the restore's and not one of the
  // two earlier changes'.
  a->clear();
  b->clear();
  server->onRestoreResolution("a");
  // The path was 1920, 1280, 1600. Going back to 1920 shows that the second change did not
  // overwrite the remembered size with 1280.
  EXPECT_EQ(width(), 1920);
  for (const auto& peer : {a, b}) {
    json state = lastState(*peer);
    EXPECT_EQ(state["reason"], "restored");
    EXPECT_EQ(state["applied"], false);
    EXPECT_EQ(state["canControlResolution"], true);
    EXPECT_EQ(state["currentWidth"], 1920);
    EXPECT_EQ(peer->ofType("pipeline-reset").size(), 1u);
  }
  // Free again: b may now change it.
  server->onViewerScreen("b", request(1280, 720));
  EXPECT_EQ(width(), 1280);
}

TEST_F(HostResolutionTest, OwnerLeavingAndServerEndRestore) {
  server->setResolutionPolicy(true);
  server->onViewerScreen("a", request(1280, 720));
  ASSERT_EQ(width(), 1280);
  // Dropped so that b's last state can only come from a's leaving.
  b->clear();
  server->handleSessionDisconnect("a");
  EXPECT_EQ(width(), 1920);
  EXPECT_EQ(lastState(*b)["reason"], "restored");

  // b can take the ownership because a's leaving ended it. This time the server's destruction has
  // to put the size back.
  server->onViewerScreen("b", request(1600, 900));
  ASSERT_EQ(width(), 1600);
  server.reset();
  EXPECT_EQ(width(), 1920);
}

TEST_F(HostResolutionTest, BadSizesAreLoggedAndIgnored) {
  LogCapture log;
  server->setResolutionPolicy(true);
  // Sizes that must not get through by sign, type or range. The largest 64-bit value would become
  // -1 if it were narrowed to a signed number, and 16385 is one above the largest size taken,
  // 16384.
  const std::vector<json> bad = {
      {{"width", -1280}, {"height", 720}},
      {{"width", 1280}, {"height", 0}},
      {{"width", 1000000}, {"height", 720}},
      {{"width", 18446744073709551615ull}, {"height", 720}},
      {{"width", 1280.5}, {"height", 720}},
      {{"width", "1280"}, {"height", 720}},
      {{"width", 1280}},
      {{"width", 16385}, {"height", 16384}},
  };
  int lines = 0;
  // Iterates by copy, since the body adds fields to the message.
  for (json m : bad) {
    SCOPED_TRACE(m.dump());
    m["type"] = "viewer-screen";
    m["matchRequested"] = true;
    const ViewerScreenRequest r = readViewerScreen(m);
    EXPECT_FALSE(r.valid);
    server->onViewerScreen("a", r);
    // The running count asks for exactly one line more per bad message, so neither silence nor a
    // double report passes.
    EXPECT_EQ(log.count("viewer-screen [a] ignored:"), ++lines);
  }
  EXPECT_EQ(modes.enumerateCalls + modes.stageCalls + modes.commitCalls, 0);
  EXPECT_TRUE(a->ofType("resolution-state").empty());

  // Without matchRequested nothing happens at all.
  server->onViewerScreen("a", readViewerScreen(json{{"width", 1280}, {"height", 720}}));
  EXPECT_TRUE(a->ofType("resolution-state").empty());
  EXPECT_EQ(width(), 1920);

  // The reader's edges: whole floats are taken, long texts are cut.
  const ViewerScreenRequest edge = readViewerScreen(json{{"width", 16384.0},
                                                         {"height", 1},
                                                         {"matchRequested", true},
                                                         {"units", std::string(100, 'u')}});
  // 16384.0 is accepted because it has no fraction, where 1280.5 above was not; 16384 and 1 are
  // themselves still in range.
  EXPECT_TRUE(edge.valid);
  EXPECT_EQ(edge.width, 16384u);
  EXPECT_EQ(edge.units.size(), 32u);
  // A message that is not an object is reported as invalid and does not throw.
  EXPECT_FALSE(readViewerScreen(json::array()).valid);
}

}  // namespace
}  // namespace quendix::host
