// Further displays send through the main target's socket, so they must be aimed wherever the
// main target is: the viewer asks for them as soon as it learns the display list, usually before
// its UDP route is verified. Against a fake capture registry on a fake clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

using nlohmann::json;
using testing::FakeCapture;
using testing::FakePeer;

class FurtherDisplayRouteTest : public ::testing::Test {
 protected:
  FurtherDisplayRouteTest() {
    capture.displays = {{0, 1920, 1080, 0, 0, true, "LEFT"},
                        {1, 1920, 1080, 1920, 0, false, "RIGHT"}};
    HostServerOptions o;
    o.clock = &clock;
    o.env = &env;
    o.sleeper = [this](int64_t ms) {
      clock.advanceMs(ms);
      return true;
    };
    o.spinUntil = [this](int64_t untilUs) {  // the route's probe paces on this clock
      const int64_t now = clock.steadyUs();
      if (untilUs > now) clock.advanceUs(untilUs - now);
    };
    server = std::make_unique<HostServer>(capture, std::move(o));
    server->lifecycleOptions.startWorkers = false;
  }
  ~FurtherDisplayRouteTest() override { server.reset(); }

  int32_t primaryCapture() {
    int32_t id = -1;
    server->withSession("v", [&](HostSession& s) { id = s.primaryCaptureId; });
    return id;
  }
  // The further display's fake target, or null.
  FakeCapture::Target* further() {
    int32_t id = -1;
    server->withSession("v", [&](HostSession& s) {
      if (!s.secondaryTargets.empty()) id = s.secondaryTargets[0].captureId;
    });
    std::lock_guard lock(capture.mutex);
    return capture.target(id, "v_d1");
  }

  platform::FakeClock clock;
  platform::FakeEnv env;
  FakeCapture capture;
  std::unique_ptr<HostServer> server;
};

// The user's order: the display list, the multi-monitor request, and only then the route (a
// verified direct route or the relay). The further display must be aimed at it and start from
// a keyframe; before, it stayed without a peer and encoded nothing.
TEST_F(FurtherDisplayRouteTest, ARouteReadyAfterTheStartAimsTheFurtherDisplays) {
  struct Case {
    const char* name;
    bool relay;
  };
  for (const Case& c : {Case{"direct", false}, Case{"relay", true}}) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_shared<FakePeer>();
    ASSERT_TRUE(server->createSession("v", peer, {}, "Ann"));
    server->startStreaming("v", false);
    server->startMultiMonitor("v");
    ASSERT_EQ(peer->ofType("multimonitor-active").size(), 1u);
    ASSERT_NE(further(), nullptr);
    auto sender = capture.CaptureGetTargetSender(primaryCapture(), "v");
    auto second = further()->sender;
    ASSERT_TRUE(sender && second);
    EXPECT_FALSE(second->peerKnown()) << "no route is known yet";
    const int keyframesAtStart = further()->keyframes;

    const json ack{{"address", "127.0.0.1"}, {"port", 47001}};
    ASSERT_TRUE(server->onUdpEndpointAck("v", ack, c.relay));
    if (!c.relay) server->routeProven("v", *platform::SocketAddress::parse("127.0.0.1", 47001));

    ASSERT_TRUE(sender->peerKnown());
    ASSERT_TRUE(second->peerKnown()) << "the further display was left without the route";
    EXPECT_EQ(second->peer(), sender->peer());
    EXPECT_EQ(second->socket(), sender->socket());
    EXPECT_EQ(further()->peerPort, 47001);
    EXPECT_EQ(further()->keyframes, keyframesAtStart + 1);

    // A restart of the further displays with the route known aims them at once.
    server->startMultiMonitor("v");
    ASSERT_NE(further(), nullptr);
    ASSERT_TRUE(further()->sender->peerKnown());
    EXPECT_EQ(further()->sender->peer(), sender->peer());

    server->stopSecondaryTargets("v");
    server->handleSessionDisconnect("v");
    ASSERT_FALSE(server->hasSession("v"));
  }
}

// A viewer's keyframe request for a further display reaches that display's target; the main
// display's index and unknown ones are left to the main display's route.
TEST_F(FurtherDisplayRouteTest, AKeyframeRequestNamingAFurtherDisplayReachesItsTarget) {
  auto peer = std::make_shared<FakePeer>();
  ASSERT_TRUE(server->createSession("v", peer, {}, "Ann"));
  server->startStreaming("v", false);
  server->startMultiMonitor("v");
  ASSERT_NE(further(), nullptr);
  const int before = further()->keyframes;
  const int mainBefore = capture.target(primaryCapture(), "v")->keyframes;

  EXPECT_TRUE(requestFurtherDisplayKeyframe(*server, capture, "v", 1, "topology"));
  EXPECT_EQ(further()->keyframes, before + 1);
  for (const int64_t display : {int64_t{0}, int64_t{2}, int64_t{-1}, int64_t{257}}) {
    EXPECT_FALSE(requestFurtherDisplayKeyframe(*server, capture, "v", display, "topology"))
        << display;
  }
  EXPECT_FALSE(requestFurtherDisplayKeyframe(*server, capture, "other", 1, "topology"));
  EXPECT_EQ(further()->keyframes, before + 1);
  EXPECT_EQ(capture.target(primaryCapture(), "v")->keyframes, mainBefore);
}

}  // namespace
}  // namespace quendix::host
