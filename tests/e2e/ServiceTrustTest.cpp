// quendix-service against a viewer that sends what no viewer should: messages nested far past
// any real one. They are dropped before any handler sees them, and the session goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ServiceSupport.h"
#include "e2e/ServiceViewerSupport.h"
#include "net/WebRtcPeer.h"
#include "net/support/SignalProcess.h"
#include "platform/NetworkAdapters.h"
#include "platform/UdpSocket.h"
#include "viewer/ViewerController.h"

namespace quendix::service {
namespace {

using namespace std::chrono_literals;
using test::LoopbackStun;
using test::Statuses;
using test::countIn;
using test::eventually;
using test::kStopWithLeakScan;
using test::serviceEnv;
using test::serviceLog;
using nlohmann::json;

constexpr std::chrono::milliseconds kWait = test::kEventCeiling;
constexpr int kWidth = 640;
constexpr int kHeight = 480;

net::WebRtcPeerConfig loopbackPeerConfig() {
  net::WebRtcPeerConfig config;
  config.stunServers = {};
  config.localAddresses = {"127.0.0.1"};
  return config;
}

json nested(int depth) {
  json value = 1;
  for (int i = 0; i < depth; ++i) value = json::array({std::move(value)});
  return value;
}

class ServiceTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(signal.ok()) << "quendix-signal did not start";
    ASSERT_NE(stun.port(), 0);
  }
  std::unique_ptr<viewer::ViewerController> makeViewer(Statuses& statuses) {
    viewer::ViewerControllerDeps deps;
    deps.makePeer = [] { return viewer::createWebRtcPeerLink(loopbackPeerConfig()); };
    deps.adapters = &adapters;
    deps.udpConfig.stunHost = "127.0.0.1";
    deps.udpConfig.stunPort = stun.port();
    deps.screenSize = [] { return viewer::ScreenSize{kWidth, kHeight}; };
    auto controller = std::make_unique<viewer::ViewerController>(std::move(deps));
    controller->slots.onStatus = [&statuses](const std::string& s) { statuses.add(s); };
    return controller;
  }

  test::HighXvfb xvfb{kWidth, kHeight};
  quendix::test::SignalProcess signal{{"--resume-grace-ms", "1000"}};
  LoopbackStun stun;
  test::TempDir home;
  platform::FakeNetworkAdapters adapters;
};

TEST_F(ServiceTrustTest, DeepMessagesAreDroppedBeforeAnyHandlerAndTheSessionGoesOn) {
  test::ServiceProcess service(
      QX_SERVICE,
      {"--signal", signal.url(), "--display", xvfb.name(), "--stun",
       "127.0.0.1:" + std::to_string(stun.port()), "--local-address", "127.0.0.1",
       "--auto-approve"},
      home.path(), xvfb.name(), serviceEnv());
  const std::string code = service.waitRoom(kWait);
  ASSERT_EQ(code.size(), 9u);
  Statuses statuses;
  auto controller = makeViewer(statuses);
  controller->connect(signal.url(), code, "Ann", SettingsData{}, "", "");
  ASSERT_TRUE(statuses.waitFor("Connected")) << statuses.all();

  const std::string before = serviceLog();
  const size_t deepBefore = countIn(before, "nested over 64 levels");
  // Deep on the input channel: as a mouse move, and as a whole text that is only nesting.
  controller->sendJson(json{{"type", "mousemove"}, {"normalX", nested(300)}, {"normalY", 0.5}});
  controller->sendJson(nested(600));
  EXPECT_TRUE(eventually(
      [&] { return countIn(serviceLog(), "nested over 64 levels") >= deepBefore + 1; }, kWait))
      << "a deep message reached the host's handlers";

  // The session goes on: a keyframe request is still served. Its line comes once a second at
  // most and the viewer asks for keyframes itself (more often on a loaded machine), so the
  // request is repeated past the line's limit until one shows.
  const size_t keyframes = countIn(serviceLog(), "Keyframe requested by");
  auto lastAsked = std::chrono::steady_clock::now() - 2s;
  EXPECT_TRUE(eventually(
      [&] {
        if (std::chrono::steady_clock::now() - lastAsked > 1100ms) {
          controller->sendJson(json{{"type", "request-keyframe"}, {"reason", "trust-test"}});
          lastAsked = std::chrono::steady_clock::now();
        }
        return countIn(serviceLog(), "Keyframe requested by") > keyframes;
      },
      kWait));
  controller->disconnect();
  controller.reset();
  std::chrono::milliseconds elapsed{};
  // Its exit runs the leak scan: seconds on a loaded machine. How fast a stop is, is timed
  // elsewhere without it.
  EXPECT_EQ(service.terminate(kStopWithLeakScan, elapsed), 0)
      << "after " << elapsed.count() << " ms";
  EXPECT_TRUE(net::WebRtcPeer::waitForClosedPeers(kWait));
}

}  // namespace
}  // namespace quendix::service
