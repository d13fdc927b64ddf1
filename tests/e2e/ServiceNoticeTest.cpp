// What the host refuses or fails to do after a session is said to the people concerned: a
// viewer refused by the IP whitelist learns why, and so does the host's user who accepted it;
// a computer that cannot be locked when the last viewer leaves is said to the host's user.
// The built service on a private Xvfb, quendix-signal and a STUN responder on loopback, the
// GUI's own bridge, and ViewerControllers from two loopback addresses.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/HostControls.h"
#include "app/MainWindow.h"
#include "app/ServiceBridge.h"
#include "e2e/ServiceSupport.h"
#include "e2e/ServiceViewerSupport.h"
#include "foundation/SettingsData.h"
#include "net/ServiceMessages.h"
#include "net/WebRtcPeer.h"
#include "net/support/SignalProcess.h"
#include "platform/NetworkAdapters.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/MessageBox.h"
#include "platform/gui/Window.h"
#include "viewer/ViewerController.h"

namespace quendix::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::LoopbackStun;
using test::Statuses;

constexpr std::chrono::milliseconds kWait = test::kEventCeiling;
using test::kStopWithLeakScan;
constexpr int kWidth = 320;
constexpr int kHeight = 240;

class ServiceNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(signal.ok()) << "quendix-signal did not start";
    ASSERT_NE(stun.port(), 0);
    ASSERT_FALSE(home.path().empty());
    const fs::path settings = fs::path(home.path()) / "config" / "QuendixViewer";
    fs::create_directories(settings);
    std::ofstream(settings / "settings.json")
        << json{{"ipWhitelist", "127.0.0.1"}, {"autoLockOnDisconnect", true}}.dump();
    // No session manager's tool on the service's path: the lock cannot be asked for.
    fs::create_directories(fs::path(home.path()) / "nobin");
  }

  void startService() {
    std::vector<std::string> env = test::serviceEnv();
    env.push_back("PATH=" + home.path() + "/nobin");
    service = std::make_unique<test::ServiceProcess>(
        QX_SERVICE,
        std::vector<std::string>{"--signal", signal.url(), "--display", xvfb.name(), "--stun",
                                 "127.0.0.1:" + std::to_string(stun.port()), "--local-address",
                                 "127.0.0.1", "--auto-approve"},
        home.path(), xvfb.name(), env);
    code = service->waitRoom(kWait);
  }

  void connectGui() {
    app::ServiceBridge::Options options;
    options.post = gui.poster();
    options.socketPath = home.path() + "/run/quendix/QuendixViewer.Broker.Gui.v1";
    options.onMessage = [this](json&& m) {
      if (net::serviceMessageType(m) == net::service_type::kHostNotice) notices.push_back(m);
      if (net::serviceMessageType(m) == net::service_type::kState) ++states;
    };
    bridge = std::make_unique<app::ServiceBridge>(std::move(options));
    bridge->connect();
    ASSERT_TRUE(bridge->bridgeMode());
    ASSERT_TRUE(gui.pumpUntil([&] { return states >= 1; }, kWait));
  }

  // The first notice of `kind` the GUI got; null when none.
  const json* notice(const char* kind) const {
    for (const json& n : notices) {
      if (net::readHostNotice(n).notice == kind) return &n;
    }
    return nullptr;
  }

  struct Viewer {
    Statuses statuses;
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::string reason;  // endReason() as onDisconnected saw it
    std::unique_ptr<viewer::ViewerController> controller;
  };
  void connectViewer(Viewer& v, const std::string& address, const std::string& name) {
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
    v.controller = std::make_unique<viewer::ViewerController>(std::move(deps));
    v.controller->slots.onStatus = [&v](const std::string& s) { v.statuses.add(s); };
    viewer::ViewerController* controller = v.controller.get();
    v.controller->slots.onDisconnected = [&v, controller] {
      std::lock_guard lock(v.mutex);
      v.reason = controller->endReason();
      v.ended = true;
    };
    v.controller->connect(signal.url(), code, name, SettingsData{}, "", "");
  }

  test::HighXvfb xvfb{kWidth, kHeight};
  quendix::test::SignalProcess signal{{"--resume-grace-ms", "1000"}};
  LoopbackStun stun;
  test::TempDir home;
  platform::FakeNetworkAdapters adapters;
  std::unique_ptr<test::ServiceProcess> service;
  std::string code;
  test::GuiQueue gui;
  std::vector<json> notices;
  int states = 0;
  std::unique_ptr<app::ServiceBridge> bridge;
};

TEST_F(ServiceNoticeTest, AWhitelistRefusalAndAFailedLockAreSaidToBothSides) {
  startService();
  ASSERT_EQ(code.size(), 9u);
  connectGui();

  // A listed viewer comes and goes: the lock asked for then fails, and the host's user is told.
  {
    Viewer ann;
    connectViewer(ann, "127.0.0.1", "Ann");
    ASSERT_TRUE(ann.statuses.waitFor("Connected")) << ann.statuses.all();
    ann.controller->disconnect();
  }
  ASSERT_TRUE(gui.pumpUntil([&] { return notice(net::kNoticeWorkstationLockFailed); }, kWait))
      << "the failed lock was never told to the GUI";
  const auto lockBox =
      app::HostControls::hostNoticeText(*notice(net::kNoticeWorkstationLockFailed), true);
  ASSERT_TRUE(lockBox);
  EXPECT_EQ(lockBox->first, "Cannot lock the computer");
  EXPECT_NE(lockBox->second.find("loginctl"), std::string::npos) << lockBox->second;

  // An unlisted viewer: it learns why it was disconnected, and so does the host's user.
  Viewer bob;
  connectViewer(bob, "127.0.0.2", "Bob");
  ASSERT_TRUE(test::eventually([&] { return bob.ended.load(); }, kWait))
      << "the refused viewer was not disconnected; statuses " << bob.statuses.all();
  {
    std::lock_guard lock(bob.mutex);
    EXPECT_EQ(bob.reason, "ip-not-allowed");
  }
  ASSERT_TRUE(gui.pumpUntil([&] { return notice(net::kNoticeViewerAddressRefused); }, kWait))
      << "the refusal was never told to the GUI";
  const net::HostNoticeMessage refused =
      net::readHostNotice(*notice(net::kNoticeViewerAddressRefused));
  EXPECT_EQ(refused.viewerName, "Bob");
  EXPECT_EQ(refused.detail, "127.0.0.2");
  for (const bool english : {true, false}) {
    const auto box =
        app::HostControls::hostNoticeText(*notice(net::kNoticeViewerAddressRefused), english);
    ASSERT_TRUE(box);
    EXPECT_NE(box->second.find("\"Bob\""), std::string::npos) << box->second;
    EXPECT_NE(box->second.find("127.0.0.2"), std::string::npos) << box->second;
    EXPECT_NE(box->second.find(english ? "IP whitelist" : "IP beyaz listesi"), std::string::npos)
        << box->second;
  }
  bob.controller->disconnect();
  bob.controller.reset();

  bridge.reset();
  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(service->terminate(kStopWithLeakScan, elapsed), 0);
  EXPECT_TRUE(net::WebRtcPeer::waitForClosedPeers(kWait));
}

// The same news as the host's user meets it: boxes over the real main window, which reaches
// the service through its own bridge.
TEST_F(ServiceNoticeTest, TheHostsUserSeesBothAsBoxes) {
  startService();
  ASSERT_EQ(code.size(), 9u);
  // The window's user folders are the service's: the same settings and bridge socket.
  const std::string root = home.path();
  ::setenv("DISPLAY", xvfb.name().c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  ::setenv("QUENDIX_MACHINE_DATA_DIR", (root + "/machine").c_str(), 1);
  // Mesa keeps allocations for the life of the process; pinned so LeakSanitizer can name them.
  for (const char* library :
       {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
  auto loop = platform::gui::EventLoop::create();
  ASSERT_NE(loop, nullptr);
  app::MainWindow::Options options;
  options.captureAvailable = true;
  auto window = app::MainWindow::create(*loop, options);
  ASSERT_NE(window, nullptr);
  window->show();
  constexpr platform::gui::EventLoop::TimerId kPump = 0x7E570003;
  auto pumpUntil = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    loop->setTimer(kPump, std::chrono::milliseconds(5), [&] {
      if (done() || std::chrono::steady_clock::now() > deadline) loop->quit(0);
    });
    loop->run();
    loop->killTimer(kPump);
    return done();
  };
  // The next box that comes up: its title, read and closed (by its close button) while it is
  // up, from inside the loop it runs.
  auto takeBox = [&](int shownBefore) -> std::string {
    std::string title;
    const bool closed = pumpUntil([&] {
      if (title.empty() && window->noticesShown() > shownBefore) {
        if (const auto box = platform::gui::openMessageBox()) {
          title = box->window->title();
          box->window->requestClose();
        }
      }
      return !title.empty() && !window->noticeUp();
    });
    EXPECT_TRUE(closed) << "box \"" << title << "\" not closed";
    return title.empty() ? "(no box)" : title;
  };

  int shown = window->noticesShown();
  {
    Viewer ann;
    connectViewer(ann, "127.0.0.1", "Ann");
    ASSERT_TRUE(pumpUntil([&] {
      return ann.statuses.all().find("[Connected]") != std::string::npos;
    })) << ann.statuses.all();
    ann.controller->disconnect();
  }
  EXPECT_EQ(takeBox(shown), "Cannot lock the computer");

  shown = window->noticesShown();
  Viewer bob;
  connectViewer(bob, "127.0.0.2", "Bob");
  EXPECT_EQ(takeBox(shown), "Connection refused");
  bob.controller->disconnect();
  bob.controller.reset();

  window.reset();
  loop.reset();
  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(service->terminate(kStopWithLeakScan, elapsed), 0);
  EXPECT_TRUE(net::WebRtcPeer::waitForClosedPeers(kWait));
}

}  // namespace
}  // namespace quendix::service
