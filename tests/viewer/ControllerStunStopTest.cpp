// Closing the viewer while the host's "udp-endpoint" is still in its STUN query: disconnect on
// the GUI thread must not wait out the query.
#include <gtest/gtest.h>

#include <chrono>

#include "net/SilentStun.h"
#include "viewer/ViewerControllerTestSupport.h"

namespace quendix::viewer {
namespace {

using nlohmann::json;

class ControllerStunStopTest : public test::ControllerFixture {
 protected:
  // As makeController, with the STUN server the test runs and a time-out far above the bound.
  std::unique_ptr<ViewerController> controllerWithStun(uint16_t port) {
    ViewerControllerDeps deps;
    deps.clock = &clock;
    deps.makeSignaling = [this](const std::string& url) {
      auto record = std::make_shared<test::SignalingRecord>();
      record->url = url;
      signalings.push_back(record);
      return std::make_unique<test::FakeSignalingLink>(record);
    };
    deps.makePeer = [this] {
      auto record = std::make_shared<test::PeerRecord>();
      peers.push_back(record);
      return std::make_unique<test::FakePeerLink>(record);
    };
    deps.screenSize = [this] { return screen; };
    deps.computerName = [] { return std::string("desk-7"); };
    deps.adapters = &adapters;
    deps.udpConfig.stunHost = "127.0.0.1";
    deps.udpConfig.stunPort = port;
    deps.udpConfig.stunTimeout = std::chrono::milliseconds(10000);
    return std::make_unique<ViewerController>(std::move(deps));
  }
};

TEST_F(ControllerStunStopTest, DisconnectDuringStunDoesNotWaitForTheQuery) {
  net::testing::SilentStun stun;
  controller = controllerWithStun(stun.port());
  test::ViewerLogCapture log;
  openSession();
  peer().events.onControlMessage(
      {{"type", "udp-endpoint"}, {"localAddress", "127.0.0.1"}, {"localPort", 40000}});
  ASSERT_TRUE(stun.waitRequest());  // the control worker is in the STUN wait

  const auto before = std::chrono::steady_clock::now();
  controller->disconnect();
  // Well inside the 10 s time-out: the query was ended, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
  EXPECT_FALSE(controller->anyThreadJoinable());
  EXPECT_TRUE(log.contains("UDP receiver start abandoned: stopped during STUN"));
  EXPECT_EQ(log.count("UDP receiver started"), 0u);
  for (const std::string& sent : peer().sentOn("input")) {
    EXPECT_NE(json::parse(sent)["type"], "udp-endpoint-ack");
  }
}

}  // namespace
}  // namespace quendix::viewer
