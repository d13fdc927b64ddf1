// quendix-service with an IP whitelist in its settings: a viewer is admitted only from an
// address the host itself observes on the selected candidate pair and finds in the list.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/ServiceSupport.h"
#include "e2e/ServiceViewerSupport.h"
#include "net/WebRtcPeer.h"
#include "net/support/SignalProcess.h"
#include "platform/NetworkAdapters.h"
#include "viewer/ViewerController.h"

namespace quendix::service {
namespace {

using namespace std::chrono_literals;
using test::LoopbackStun;
using test::Statuses;
using test::eventually;
using test::kStopWithLeakScan;
using test::serviceLog;

constexpr std::chrono::milliseconds kWait = test::kEventCeiling;
constexpr int kWidth = 640;
constexpr int kHeight = 480;

class ServiceWhitelistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(signal.ok()) << "quendix-signal did not start";
    ASSERT_NE(stun.port(), 0);
  }
  void writeWhitelist(const std::string& list) {
    const std::filesystem::path dir = std::filesystem::path(home.path()) / "config/QuendixViewer";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "settings.json") << "{\"ipWhitelist\": \"" << list << "\"}\n";
  }
  // A viewer whose only ICE candidate is `address`, a loopback address of its own.
  std::unique_ptr<viewer::ViewerController> makeViewer(Statuses& statuses,
                                                       const std::string& address) {
    viewer::ViewerControllerDeps deps;
    deps.makePeer = [address] {
      net::WebRtcPeerConfig config;
      config.stunServers = {};
      config.localAddresses = {address};
      return viewer::createWebRtcPeerLink(config);
    };
    deps.adapters = &adapters;
    deps.udpConfig.stunHost = "127.0.0.1";
    deps.udpConfig.stunPort = stun.port();
    deps.screenSize = [] { return viewer::ScreenSize{kWidth, kHeight}; };
    auto controller = std::make_unique<viewer::ViewerController>(std::move(deps));
    controller->slots.onStatus = [&statuses](const std::string& s) { statuses.add(s); };
    return controller;
  }
  // The session id of the first log line after `from` that holds `what`; "" when none.
  static std::string sidOfLine(const std::string& log, size_t from, const std::string& what) {
    const size_t at = log.find(what, from);
    if (at == std::string::npos) return {};
    const size_t open = log.rfind("Viewer [", at);
    if (open == std::string::npos) return {};
    const size_t close = log.find(']', open);
    return log.substr(open + 8, close - open - 8);
  }

  test::HighXvfb xvfb{kWidth, kHeight};
  quendix::test::SignalProcess signal{{"--resume-grace-ms", "1000"}};
  LoopbackStun stun;
  test::TempDir home;
  platform::FakeNetworkAdapters adapters;
};

TEST_F(ServiceWhitelistTest, AListedLoopbackAddressIsAdmittedAndAnUnlistedOneRefused) {
  // 127.0.0.2 is covered by neither entry; the IPv6 range only shows a mixed list reads whole.
  writeWhitelist("192.0.2.0/24, 127.0.0.1; fd00::/8");
  const size_t logStart = serviceLog().size();
  test::ServiceProcess service(
      QX_SERVICE,
      {"--signal", signal.url(), "--display", xvfb.name(), "--stun",
       "127.0.0.1:" + std::to_string(stun.port()), "--local-address", "127.0.0.1",
       "--auto-approve"},
      home.path(), xvfb.name(), test::serviceEnv());
  const std::string code = service.waitRoom(kWait);
  ASSERT_EQ(code.size(), 9u);

  {
    Statuses statuses;
    auto listed = makeViewer(statuses, "127.0.0.1");
    listed->connect(signal.url(), code, "Ann", SettingsData{}, "", "");
    ASSERT_TRUE(statuses.waitFor("Connected")) << statuses.all();
    std::string sid;
    ASSERT_TRUE(eventually(
        [&] {
          sid = sidOfLine(serviceLog(), logStart, ": address 127.0.0.1 is in the IP whitelist");
          return !sid.empty();
        },
        kWait))
        << "the listed viewer's address was never checked";
    EXPECT_TRUE(eventually(
        [&] { return serviceLog().find("Viewer [" + sid + "]: streaming", logStart) !=
                     std::string::npos; },
        kWait));
    listed->disconnect();
  }

  Statuses statuses;
  auto unlisted = makeViewer(statuses, "127.0.0.2");
  unlisted->connect(signal.url(), code, "Bob", SettingsData{}, "", "");
  std::string sid;
  ASSERT_TRUE(eventually(
      [&] {
        sid = sidOfLine(serviceLog(), logStart,
                        " refused: its address 127.0.0.2 is not in the IP whitelist");
        return !sid.empty();
      },
      kWait))
      << "a viewer from an unlisted address was not refused; statuses " << statuses.all();
  EXPECT_TRUE(eventually(
      [&] { return serviceLog().find("Session [" + sid + "] ended: ip-not-allowed", logStart) !=
                   std::string::npos; },
      kWait));
  // Nothing of the refused viewer was served.
  EXPECT_EQ(serviceLog().find("Viewer [" + sid + "]: streaming", logStart), std::string::npos);
  unlisted->disconnect();
  unlisted.reset();
  std::chrono::milliseconds elapsed{};
  // Its exit runs the leak scan: seconds on a loaded machine. How fast a stop is, is timed
  // elsewhere without it.
  EXPECT_EQ(service.terminate(kStopWithLeakScan, elapsed), 0)
      << "after " << elapsed.count() << " ms";
  EXPECT_TRUE(net::WebRtcPeer::waitForClosedPeers(kWait));
}

}  // namespace
}  // namespace quendix::service
