// The GUI's bridge across a restart of the built quendix-service: while the service is away the
// GUI shows a warning, not "Online", and keeps no session of the service that ended; it reaches
// the restarted service by itself, which takes its own room back at once, and the next approval
// request is answered from the GUI. quendix-signal keeps a lost session resumable for ten minutes,
// so the room comes back only when its owner takes it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/HostControls.h"
#include "app/ServiceBridge.h"
#include "e2e/ServiceSupport.h"
#include "e2e/ServiceViewerSupport.h"
#include "net/WebRtcPeer.h"
#include "net/support/SignalProcess.h"
#include "platform/Clock.h"
#include "platform/NetworkAdapters.h"
#include "platform/draw/RecordingCanvas.h"
#include "ui/FakeWindowHost.h"
#include "ui/Palette.h"
#include "ui/UIRenderer.h"
#include "viewer/ViewerController.h"

namespace quendix::service {
namespace {

namespace fs = std::filesystem;
namespace pal = ui::palette;
using namespace std::chrono_literals;
using nlohmann::json;
using test::LoopbackStun;
using test::serviceEnv;
using test::Statuses;

constexpr std::chrono::milliseconds kWait = 60s;
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// The colour of the first drawing of `text` in a frame of `renderer`; nullopt when not drawn.
std::optional<platform::draw::Colour> drawnColour(ui::UIRenderer& renderer,
                                                  const std::string& text) {
  platform::draw::RecordingCanvas canvas(1000, 800);
  renderer.render(canvas);
  const auto calls = canvas.textCalls(text);
  if (calls.empty()) return std::nullopt;
  return calls.front().colour;
}

class Viewer {
 public:
  Viewer(platform::FakeNetworkAdapters& adapters, uint16_t stunPort) {
    viewer::ViewerControllerDeps deps;
    deps.makePeer = [] {
      net::WebRtcPeerConfig config;
      config.stunServers = {};
      config.localAddresses = {"127.0.0.1"};
      return viewer::createWebRtcPeerLink(config);
    };
    deps.adapters = &adapters;
    deps.udpConfig.stunHost = "127.0.0.1";
    deps.udpConfig.stunPort = stunPort;
    deps.screenSize = [] { return viewer::ScreenSize{kWidth, kHeight}; };
    controller_ = std::make_unique<viewer::ViewerController>(std::move(deps));
    controller_->slots.onStatus = [this](const std::string& s) { statuses.add(s); };
    controller_->slots.onError = [this](const std::string& s) { statuses.add("error:" + s); };
  }
  ~Viewer() { controller_->disconnect(); }
  void connect(const std::string& url, const std::string& code) {
    controller_->connect(url, code, "Ann", SettingsData{}, "", "512340987");
  }
  Statuses statuses;

 private:
  std::unique_ptr<viewer::ViewerController> controller_;
};

TEST(GuiBridgeRestartTest, TheGuiFollowsTheServiceThroughAStopAndAStart) {
  test::HighXvfb xvfb{kWidth, kHeight};
  if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  quendix::test::SignalProcess signal{{"--resume-grace-ms", "600000"}};
  ASSERT_TRUE(signal.ok()) << "quendix-signal did not start";
  LoopbackStun stun;
  ASSERT_NE(stun.port(), 0);
  test::TempDir home;
  ASSERT_FALSE(home.path().empty());
  platform::FakeNetworkAdapters adapters;
  // The GUI's own stores (history) beside the service's.
  const fs::path gui = fs::path(home.path()) / "gui";
  fs::create_directories(gui);
  ::setenv("HOME", gui.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (gui / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (gui / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (gui / "state").c_str(), 1);
  ::setenv("QUENDIX_MACHINE_DATA_DIR", (gui / "machine").c_str(), 1);

  const std::string runtime = home.path() + "/run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  std::vector<std::string> env = serviceEnv();
  env.push_back("XDG_RUNTIME_DIR=" + runtime);
  const std::vector<std::string> args = {
      "--signal",        signal.url(), "--display",
      xvfb.name(),       "--stun",     "127.0.0.1:" + std::to_string(stun.port()),
      "--local-address", "127.0.0.1"};
  std::vector<std::string> autoApproving = args;
  autoApproving.push_back("--auto-approve");
  auto service = std::make_unique<test::ServiceProcess>(QX_SERVICE, autoApproving, home.path(),
                                                        xvfb.name(), env);
  const std::string code = service->waitRoom(kWait);
  ASSERT_EQ(code.size(), 9u);

  // The GUI: its renderer, the bridge with the program's retry period, the host controls.
  test::GuiQueue queue;
  testing::FakeWindowHost host;
  auto renderer = std::make_unique<ui::UIRenderer>(host, platform::systemClock());
  renderer->init(1000, 800);
  renderer->setEnglish(1);
  std::unique_ptr<app::HostControls> controls;
  std::atomic<int> reconnected{0};
  app::ServiceBridge::Options options;
  options.post = queue.poster();
  options.ui = [&] { return renderer.get(); };
  options.socketPath = runtime + "/quendix/QuendixViewer.Broker.Gui.v1";
  options.onMessage = [&](json&& m) {
    if (controls) controls->handleServiceMessage(m);
  };
  options.onLost = [&] {
    if (controls) controls->onBridgeLost();
  };
  options.onReconnected = [&] { ++reconnected; };
  app::ServiceBridge bridge(std::move(options));
  controls = std::make_unique<app::HostControls>(
      bridge, [&] { return renderer.get(); }, host);
  controls->connectSlots(*renderer);
  ui::UIRenderer& ui = *renderer;
  const auto ready = [&] {
    return bridge.bridgeMode() && ui.ownId == code && ui.statusText == "Ready for connection";
  };
  bridge.connect();
  ASSERT_TRUE(queue.pumpUntil(ready, kWait)) << ui.statusText;
  EXPECT_EQ(drawnColour(ui, "Online"), pal::kSuccess);

  // A viewer the service admits on its own: one row on the Dashboard, one "incoming" record.
  auto first = std::make_unique<Viewer>(adapters, stun.port());
  first->connect(signal.url(), code);
  ASSERT_TRUE(first->statuses.waitFor("Connected", kWait)) << first->statuses.all();
  ASSERT_TRUE(queue.pumpUntil([&] { return ui.activeSessions.size() == 1; }, kWait));
  const std::string stamp = ui.activeSessions.front().historyTimestamp;
  const int64_t since = ui.activeSessions.front().connectedAt;
  // The record's duration is whole seconds: the session lasts two of them at least.
  ASSERT_TRUE(
      queue.pumpUntil([&] { return platform::systemClock().wallMs() / 1000 >= since + 2; }, kWait));

  // The service stops: the row goes with a duration in its record, and the loss is a warning.
  std::chrono::milliseconds elapsed{};
  ASSERT_GE(service->terminate(test::kStopWithLeakScan, elapsed), 0) << "the service did not stop";
  ASSERT_TRUE(queue.pumpUntil([&] { return !bridge.bridgeMode() && ui.statusTextWarning; }, kWait))
      << ui.statusText;
  EXPECT_TRUE(ui.activeSessions.empty()) << "a row of a session that ended with the service";
  EXPECT_FALSE(ui.connected);
  EXPECT_TRUE(host.timers.find(ui::UIRenderer::kSessionClockTimer) == host.timers.end())
      << "the session clock still runs";
  bool recorded = false;
  for (const ConnectionRecord& record : ui.connectionHistory.snapshot()) {
    if (record.direction != "incoming" || record.timestamp != stamp) continue;
    recorded = true;
    EXPECT_GE(record.durationSec, 2);
  }
  EXPECT_TRUE(recorded) << "no incoming record of the session";
  EXPECT_EQ(ui.statusText, "Service bridge unavailable");
  EXPECT_EQ(ui.ownId, "");
  EXPECT_EQ(drawnColour(ui, "Service bridge unavailable"), pal::kWarning);
  EXPECT_EQ(drawnColour(ui, "Online"), std::nullopt);
  EXPECT_EQ(drawnColour(ui, "Offline"), pal::kWarning);
  first.reset();

  // Started again, this time asking the GUI's user: the GUI finds it by itself, and it holds its
  // own room again long before the lost session's resume grace ends.
  service = std::make_unique<test::ServiceProcess>(QX_SERVICE, args, home.path(), xvfb.name(), env);
  EXPECT_EQ(service->waitRoom(kWait), code) << "the restarted service has no room";
  ASSERT_TRUE(queue.pumpUntil(ready, kWait)) << ui.statusText;
  EXPECT_GE(reconnected.load(), 1);
  EXPECT_FALSE(ui.statusTextWarning);
  EXPECT_EQ(drawnColour(ui, "Online"), pal::kSuccess);

  // The next request reaches the GUI and the user's answer reaches the service.
  Viewer second(adapters, stun.port());
  second.connect(signal.url(), code);
  ASSERT_TRUE(queue.pumpUntil([&] { return ui.approvalShown; }, kWait)) << second.statuses.all();
  ASSERT_TRUE(ui.onApprove);
  ui.onApprove();
  EXPECT_TRUE(second.statuses.waitFor("Connected", kWait)) << second.statuses.all();
  EXPECT_TRUE(queue.pumpUntil([&] { return ui.activeSessions.size() == 1; }, kWait));
}

}  // namespace
}  // namespace quendix::service
