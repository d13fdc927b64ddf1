// quendix-service takes the unattended password of the shared settings when the GUI sends
// "update-shared-config": a new one too weak to let anyone in unasked is refused and the one in
// use stays; the weak one the service started with (stored by an earlier version) keeps
// working. The built service on a private Xvfb, quendix-signal and a STUN responder on
// loopback, the GUI's own bridge, and ViewerControllers that send the password's hash.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/ServiceBridge.h"
#include "e2e/ServiceSupport.h"
#include "e2e/ServiceViewerSupport.h"
#include "foundation/ProtectedSettings.h"
#include "foundation/SettingsData.h"
#include "net/ServiceMessages.h"
#include "net/WebRtcPeer.h"
#include "net/support/SignalProcess.h"
#include "platform/NetworkAdapters.h"
#include "viewer/ViewerController.h"

namespace quendix::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::countIn;
using test::LoopbackStun;
using test::serviceEnv;
using test::serviceLog;
using test::Statuses;

constexpr std::chrono::milliseconds kWait = test::kEventCeiling;
using test::kStopWithLeakScan;
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr const char* kRefused = "Unattended password of the shared settings refused (";

class ServicePasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(signal.ok()) << "quendix-signal did not start";
    ASSERT_NE(stun.port(), 0);
    ASSERT_FALSE(home.path().empty());
    settingsDir = fs::path(home.path()) / "config" / "QuendixViewer";
    fs::create_directories(settingsDir);
    runtime = home.path() + "/run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  }

  // What a GUI (this version's or an older one's) writes: the clear text older versions kept
  // reads the same as the protected form.
  void saveSettings(const std::string& password) {
    std::ofstream(settingsDir / "settings.json")
        << json{{"unattendedEnabled", true}, {"unattendedPassword", password}}.dump();
  }

  std::unique_ptr<test::ServiceProcess> startService() {
    std::vector<std::string> env = serviceEnv();
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    auto service = std::make_unique<test::ServiceProcess>(
        QX_SERVICE,
        std::vector<std::string>{"--signal", signal.url(), "--display", xvfb.name(), "--stun",
                                 "127.0.0.1:" + std::to_string(stun.port()), "--local-address",
                                 "127.0.0.1"},
        home.path(), xvfb.name(), env);
    code = service->waitRoom(kWait);
    return service;
  }

  // The GUI's bridge; the service answers each "update-shared-config" with "config-updated".
  void connectGui() {
    app::ServiceBridge::Options options;
    options.post = gui.poster();
    options.socketPath = runtime + "/quendix/QuendixViewer.Broker.Gui.v1";
    options.onMessage = [this](json&& m) {
      if (net::serviceMessageType(m) == "config-updated") ++configUpdated;
    };
    bridge = std::make_unique<app::ServiceBridge>(std::move(options));
    bridge->connect();
    ASSERT_TRUE(bridge->bridgeMode());
    ASSERT_TRUE(gui.pumpUntil([&] { return configUpdated >= 1; }, kWait));
  }
  bool sendSettings(const std::string& password) {
    saveSettings(password);
    const int before = configUpdated;
    EXPECT_TRUE(bridge->send(net::makeServiceMessage(net::service_type::kUpdateSharedConfig)));
    return gui.pumpUntil([&] { return configUpdated > before; }, kWait);
  }

  // "Connected", or the error the viewer ended with.
  std::string connectWith(const std::string& password) {
    Statuses statuses;
    viewer::ViewerControllerDeps deps;
    deps.makePeer = [] {
      net::WebRtcPeerConfig config;
      config.stunServers = {};
      config.localAddresses = {"127.0.0.1"};
      return viewer::createWebRtcPeerLink(config);
    };
    deps.adapters = &adapters;
    deps.udpConfig.stunHost = "127.0.0.1";
    deps.udpConfig.stunPort = stun.port();
    deps.screenSize = [] { return viewer::ScreenSize{kWidth, kHeight}; };
    auto controller = std::make_unique<viewer::ViewerController>(std::move(deps));
    controller->slots.onStatus = [&statuses](const std::string& s) { statuses.add(s); };
    controller->slots.onError = [&statuses](const std::string& s) { statuses.add("error:" + s); };
    controller->setSavedPasswordHash(hashUnattendedPassword(password));
    controller->connect(signal.url(), code, "Ann", SettingsData{}, "", "");
    std::string outcome;
    test::eventually(
        [&] {
          const std::string all = statuses.all();  // "[status] [status] ..."
          if (all.find("[Connected]") != std::string::npos) {
            outcome = "Connected";
          } else if (const size_t e = all.find("[error:"); e != std::string::npos) {
            outcome = all.substr(e + 1, all.find(']', e) - e - 1);
          }
          return !outcome.empty();
        },
        kWait);
    controller->disconnect();
    controller.reset();
    return outcome;
  }

  test::HighXvfb xvfb{kWidth, kHeight};
  quendix::test::SignalProcess signal{{"--resume-grace-ms", "1000"}};
  LoopbackStun stun;
  test::TempDir home;
  platform::FakeNetworkAdapters adapters;
  fs::path settingsDir;
  std::string runtime;
  std::string code;
  test::GuiQueue gui;
  std::atomic<int> configUpdated{0};
  std::unique_ptr<app::ServiceBridge> bridge;
};

TEST_F(ServicePasswordTest, ANewWeakPasswordIsRefusedAndTheOneInUseStays) {
  saveSettings("Old-strong-1");
  auto service = startService();
  ASSERT_EQ(code.size(), 9u);
  connectGui();

  // The services of parallel tests share one log file: each line is counted by its reason.
  const std::string tooShort = std::string(kRefused) + "too short)";
  const std::string deviceId = std::string(kRefused) + "the device ID)";
  const size_t tooShortBefore = countIn(serviceLog(), tooShort);
  const size_t deviceIdBefore = countIn(serviceLog(), deviceId);
  ASSERT_TRUE(sendSettings("1234"));
  EXPECT_GT(countIn(serviceLog(), tooShort), tooShortBefore);
  EXPECT_EQ(connectWith("Old-strong-1"), "Connected");
  EXPECT_EQ(connectWith("1234"), "error:Access denied \u2014 wrong password");

  // The device's own ID, which every viewer sees, is refused as well; a strong one is taken.
  ASSERT_TRUE(sendSettings(code));
  EXPECT_GT(countIn(serviceLog(), deviceId), deviceIdBefore);
  ASSERT_TRUE(sendSettings("New-strong-2"));
  EXPECT_EQ(connectWith("New-strong-2"), "Connected");

  bridge.reset();
  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(service->terminate(kStopWithLeakScan, elapsed), 0);
}

// An earlier version stored a weak password: the service starts with it, and the GUI's saves
// (which keep it unchanged) do not take it away.
TEST_F(ServicePasswordTest, TheWeakPasswordTheServiceStartedWithKeepsWorking) {
  saveSettings("1234");
  auto service = startService();
  ASSERT_EQ(code.size(), 9u);
  connectGui();
  ASSERT_TRUE(sendSettings("1234"));
  EXPECT_EQ(connectWith("1234"), "Connected");

  bridge.reset();
  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(service->terminate(kStopWithLeakScan, elapsed), 0);
}

// A password given by --password-file passes the same check as the settings' one: a weak one
// stops the start with a clear error, a strong one starts the service.
TEST_F(ServicePasswordTest, AWeakPasswordFileStopsTheStart) {
  struct Case {
    const char* password;
    bool starts;
  };
  for (const Case& c : {Case{"password", false}, Case{"12345678", false}, Case{"abababab", false},
                        Case{"correct horse 42", true}}) {
    SCOPED_TRACE(c.password);
    const std::string file = home.path() + "/password";
    std::ofstream(file) << c.password << "\n";
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    test::ServiceProcess service(QX_SERVICE,
                                 {"--signal", signal.url(), "--display", xvfb.name(), "--stun",
                                  "127.0.0.1:" + std::to_string(stun.port()), "--local-address",
                                  "127.0.0.1", "--password-file", file},
                                 home.path(), xvfb.name(), serviceEnv());
    if (!c.starts) {
      EXPECT_EQ(service.waitExit(kWait), 2) << serviceLog();
      EXPECT_NE(serviceLog().find("Password file refused: its password is too weak ("),
                std::string::npos)
          << serviceLog();
      continue;
    }
    EXPECT_EQ(service.waitRoom(kWait).size(), 9u) << serviceLog();
    std::chrono::milliseconds elapsed{};
    EXPECT_EQ(service.terminate(kStopWithLeakScan, elapsed), 0);
  }
}

}  // namespace
}  // namespace quendix::service
