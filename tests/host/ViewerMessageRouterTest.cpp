// The host's dispatch of a viewer's messages: what reaches input injection and what is only
// reported to the host and taken quietly.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "host/ViewerMessageRouter.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"
#include "platform/input/InputInjector.h"

namespace quendix::host {
namespace {

using nlohmann::json;
using testing::FakeCapture;
using testing::FakePeer;
using testing::LogCapture;

// Records what would reach the display.
class RecordingInjector final : public platform::InputInjector {
 public:
  // Calls are kept as short strings in order of arrival, so a test compares a whole sequence at
  // once, for example "move 960,540".
  bool moveTo(int x, int y) override {
    return add("move " + std::to_string(x) + "," + std::to_string(y));
  }
  bool button(int b, bool down) override {
    return add(std::string(down ? "down " : "up ") + std::to_string(b));
  }
  bool wheel(int notches) override { return add("wheel " + std::to_string(notches)); }
  bool key(std::string_view code, bool down) override {
    return add(std::string(down ? "key+ " : "key- ") + std::string(code));
  }
  bool typeText(std::string_view utf8) override { return add("type " + std::string(utf8)); }
  void releaseAll() override { add("release"); }

  std::vector<std::string> calls;

 private:
  // Reports success for each call, so the code under test sees an injector that works.
  bool add(std::string call) {
    calls.push_back(std::move(call));
    return true;
  }
};

class ViewerMessageRouterTest : public ::testing::Test {
 protected:
  // The server gets pointers to the fixture's clock and environment, so both must outlive it. No
  // session exists yet: each test creates "s1" itself.
  ViewerMessageRouterTest() {
    capture.displays = {{0, 1920, 1080, 0, 0, true, ""}};
    HostServerOptions options;
    options.clock = &clock;
    options.env = &env;
    server = std::make_unique<HostServer>(capture, std::move(options));
    // The geometry is 1920x1080 at the origin for whatever display index is asked, so normalised
    // positions turn into pixels the same way each time.
    viewer.input = std::make_unique<HostInput>(injector, [](int) {
      return std::optional<InputGeometry>(InputGeometry{0, 0, 1920, 1080});
    });
    // Allows each log request and leaves the reason string untouched.
    viewer.allowLog = [](const std::string&, std::string&) { return true; };
    // The lookup knows one viewer, session "s1" in generation 1; another pair gives null, so tests
    // must send with exactly these two values.
    router = std::make_unique<ViewerMessageRouter>(
        *server, capture, "", [this](const std::string& sid, uint64_t generation) {
          return sid == "s1" && generation == 1 ? &viewer : nullptr;
        });
  }
  // The router goes first because it was built on the server and its lookup hands out a pointer to
  // the viewer. The input goes before the server here, whereas plain member destruction would end
  // the server first.
  ~ViewerMessageRouterTest() override {
    router.reset();
    viewer.input.reset();
    server.reset();
  }

  platform::FakeClock clock;
  platform::FakeEnv env;
  FakeCapture capture;
  RecordingInjector injector;
  RoutedViewer viewer;
  std::unique_ptr<HostServer> server;
  std::unique_ptr<ViewerMessageRouter> router;
};

TEST_F(ViewerMessageRouterTest, FreezeReportsAreTakenQuietlyAndNeverReachInput) {
  LogCapture log;
  for (const bool inputAllowed : {true, false}) {
    SCOPED_TRACE(inputAllowed ? "input allowed" : "input not allowed");
    ViewerPermissions permissions;
    permissions.allowInput = inputAllowed;
    ASSERT_TRUE(server->createSession("s1", std::make_shared<FakePeer>(), permissions));
    // Baselines are needed because one log spans both passes: the first pass ends with an "Unknown
    // message" line of its own, which must not count against the second.
    const int unknownBefore = log.count("Unknown message");
    const int refusedBefore = log.count("refused");
    // As the viewer sends them: the main display's and a further display's freeze and recovery.
    const std::vector<json> reports = {
        json::parse(R"({"type":"viewer-freeze-enter","source":"FEC","cause":"seq-gap-deliver",)"
                    R"("target":"primary","displayId":-1,"enteredAtMs":1765771200000})"),
        json::parse(R"({"type":"viewer-freeze-exit","target":"primary","displayId":-1,)"
                    R"("recoveredAtMs":1765771200480,"holdMs":480})"),
        json::parse(R"({"type":"viewer-freeze-enter","source":"FEC","cause":"unknown",)"
                    R"("target":"secondary","displayId":1,"enteredAtMs":1765771200000})"),
        json::parse(R"({"type":"viewer-freeze-exit","target":"secondary","displayId":1,)"
                    R"("recoveredAtMs":1765771201000,"holdMs":1000})"),
    };
    for (const json& report : reports) router->onViewerMessage("s1", 1, report);
    EXPECT_EQ(log.count("Unknown message"), unknownBefore) << log.matching("Unknown message");
    EXPECT_EQ(log.count("refused"), refusedBefore) << log.matching("refused");
    EXPECT_TRUE(injector.calls.empty());

    // The same router still sends input on, and reports what it does not know.
    router->onViewerMessage("s1", 1, json{{"type", "mousemove"}, {"normalX", 0.5}, {"normalY", 0.5}});
    // The middle of the display is 0.5 x 1920 = 960 and 0.5 x 1080 = 540. Without the input
    // permission the same message must leave no call.
    EXPECT_EQ(injector.calls, inputAllowed ? std::vector<std::string>{"move 960,540"}
                                           : std::vector<std::string>{});
    // Shares the "viewer-freeze-" prefix with the accepted reports but must still be reported, so
    // a match on the prefix alone would fail here.
    router->onViewerMessage("s1", 1, json{{"type", "viewer-freeze-sideways"}});
    EXPECT_EQ(log.count("Unknown message"), unknownBefore + 1);
    // The next pass creates "s1" again with other permissions, so the session has to end first.
    // The calls are cleared after that, which also drops whatever the disconnect records.
    server->handleSessionDisconnect("s1");
    injector.calls.clear();
  }
}

// A ping is answered even when its seq is missing or is not a number; the answer then carries 0.
TEST_F(ViewerMessageRouterTest, ViewerPingIsAnsweredWithItsSeq) {
  auto peer = std::make_shared<FakePeer>();
  ASSERT_TRUE(server->createSession("s1", peer, ViewerPermissions{}));
  const struct {
    json ping;
    int64_t seq;
  } cases[] = {
      {json{{"type", "rtt-ping"}, {"seq", 7}}, 7},
      {json{{"type", "rtt-ping"}}, 0},                // no seq
      {json{{"type", "rtt-ping"}, {"seq", "x"}}, 0},  // not a number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ping.dump());
    // Drops what the peer got from creating the session or from the case before, so exactly one
    // pong is expected per ping.
    peer->clear();
    router->onViewerMessage("s1", 1, c.ping);
    const std::vector<json> pongs = peer->ofType("rtt-pong");
    ASSERT_EQ(pongs.size(), 1u);
    // Compares the whole object, so an extra field in the pong fails the test too.
    EXPECT_EQ(pongs[0], (json{{"type", "rtt-pong"}, {"seq", c.seq}}));
  }
  server->handleSessionDisconnect("s1");
}

}  // namespace
}  // namespace quendix::host
