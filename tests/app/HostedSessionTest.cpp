// The program's viewer sessions against the built quendix-service: the sessions of a real
// ViewerSessions on an X server of their own (its controllers made by the program's factory,
// their peers on loopback), the service hosting another X server and admitting them by itself,
// quendix-signal and a STUN responder on loopback. What the host sees of "Match Display
// Resolution", and what the viewer's main window says when the host's user ends the session.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "PrivateXvfb.h"
#include "app/ServiceBridge.h"
#include "app/ViewerSessions.h"
#include "e2e/ServiceSupport.h"
#include "e2e/ServiceViewerSupport.h"
#include "net/ServiceMessages.h"
#include "net/WebRtcPeer.h"
#include "net/support/SignalProcess.h"
#include "platform/NetworkAdapters.h"
#include "platform/draw/RecordingCanvas.h"
#include "platform/gui/EventLoop.h"
#include "ui/FakeWindowHost.h"
#include "ui/Palette.h"
#include "ui/UIRenderer.h"
#include "viewer_windows/SessionMenu.h"

namespace quendix::app {
namespace {

namespace fs = std::filesystem;
namespace pal = ui::palette;
using namespace std::chrono_literals;
using nlohmann::json;
using service::test::countIn;
using service::test::eventually;
using service::test::serviceEnv;
using service::test::serviceLog;

constexpr std::chrono::milliseconds kWait = 60s;
// The viewer's screen: a size no other test's display has, so the host's lines about it are
// this test's.
constexpr int kViewerWidth = 1208;
constexpr int kViewerHeight = 760;
constexpr int kHostWidth = 640;
constexpr int kHostHeight = 480;

int64_t wallSeconds() { return platform::systemClock().wallMs() / 1000; }

class HostedSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* library :
         {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
      dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    }
  }

  void SetUp() override {
    if (viewerX_.name().empty() || hostX_.name().empty()) GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(signal_.ok()) << "quendix-signal did not start";
    ASSERT_NE(stun_.port(), 0);
    ASSERT_FALSE(home_.path().empty());
    ::setenv("DISPLAY", viewerX_.name().c_str(), 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    const fs::path viewer = fs::path(home_.path()) / "viewer";
    for (const char* sub : {"config", "data", "state", "machine"}) {
      fs::create_directories(viewer / sub);
    }
    ::setenv("HOME", viewer.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (viewer / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (viewer / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (viewer / "state").c_str(), 1);
    ::setenv("QUENDIX_MACHINE_DATA_DIR", (viewer / "machine").c_str(), 1);

    runtime_ = home_.path() + "/run";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    std::vector<std::string> env = serviceEnv();
    env.push_back("XDG_RUNTIME_DIR=" + runtime_);
    service_ = std::make_unique<service::test::ServiceProcess>(
        QX_SERVICE,
        std::vector<std::string>{"--signal", signal_.url(), "--display", hostX_.name(), "--stun",
                                 "127.0.0.1:" + std::to_string(stun_.port()), "--local-address",
                                 "127.0.0.1", "--auto-approve"},
        home_.path(), hostX_.name(), env);
    code_ = service_->waitRoom(kWait);
    ASSERT_EQ(code_.size(), 9u);

    std::string error;
    loop_ = platform::gui::EventLoop::create(&error, platform::systemClock());
    ASSERT_NE(loop_, nullptr) << error;
    ui_ = std::make_unique<ui::UIRenderer>(host_, platform::systemClock());
    ui_->init(1000, 800);
    ui_->setEnglish(1);
    ui_->ui.serverHost = "127.0.0.1";
    ui_->ui.serverPort = std::to_string(signal_.wsPort());
    handler_ = std::make_shared<MainMessageHandler>([this](MainMessage&& message) {
      if (sessions_) sessions_->handle(std::move(message));
    });
    // The program's factory; only the links are the test's: peers on loopback, STUN here.
    const uint16_t stunPort = stun_.port();
    platform::NetworkAdapters* adapters = &adapters_;
    sessions_ = std::make_unique<ViewerSessions>(loop_.get(), ui_.get(), platform::systemClock(),
                                                 MainMessagePoster(loop_->poster(), handler_),
                                                 [stunPort, adapters] {
                                                   viewer::ViewerControllerDeps deps;
                                                   deps.makePeer = [] {
                                                     net::WebRtcPeerConfig config;
                                                     config.stunServers = {};
                                                     config.localAddresses = {"127.0.0.1"};
                                                     return viewer::createWebRtcPeerLink(config);
                                                   };
                                                   deps.adapters = adapters;
                                                   deps.udpConfig.stunHost = "127.0.0.1";
                                                   deps.udpConfig.stunPort = stunPort;
                                                   return makeSessionController(std::move(deps));
                                                 });
    sessions_->setShowMainWindow([this] { ++mainWindowShown_; });
  }

  void TearDown() override {
    sessions_.reset();
    handler_.reset();
    ui_.reset();
    loop_.reset();
    if (service_) {
      std::chrono::milliseconds elapsed{};
      (void)service_->terminate(20s, elapsed);
    }
  }

  // Runs the event loop until `done` or the time-out; whether `done` holds.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    loop_->setTimer(kPumpTimer, 5ms, [&] {
      if (done() || std::chrono::steady_clock::now() > deadline) loop_->quit(0);
    });
    loop_->run();
    loop_->killTimer(kPumpTimer);
    return done();
  }

  // A session from the Dashboard's connect action, open with its window.
  SessionId openSession() {
    sessions_->startViewerSession(code_);
    if (sessions_->sessions().empty()) return 0;
    const SessionId id = sessions_->sessions().back()->id;
    const bool open = pumpUntil([&] {
      ViewerSession* s = sessions_->find(id);
      return s != nullptr && s->viewerWindow && ui_->statusMessage == "Connected";
    });
    EXPECT_TRUE(open) << "status: " << ui_->statusMessage << "\n" << serviceLog();
    return open ? id : 0;
  }

  // The colour of the first drawing of `text` in a frame of the main window; none when absent.
  std::optional<platform::draw::Colour> drawnColour(const std::string& text) {
    platform::draw::RecordingCanvas canvas(1000, 800);
    ui_->render(canvas);
    const auto calls = canvas.textCalls(text);
    if (calls.empty()) return std::nullopt;
    return calls.front().colour;
  }

  static constexpr platform::gui::EventLoop::TimerId kPumpTimer = 81;
  quendix::testing::PrivateXvfb viewerX_{kViewerWidth, kViewerHeight};
  service::test::HighXvfb hostX_{kHostWidth, kHostHeight};
  quendix::test::SignalProcess signal_;
  service::test::LoopbackStun stun_;
  service::test::TempDir home_;
  platform::FakeNetworkAdapters adapters_;
  std::string runtime_;
  std::unique_ptr<service::test::ServiceProcess> service_;
  std::string code_;
  testing::FakeWindowHost host_;
  std::unique_ptr<platform::gui::EventLoop> loop_;
  std::unique_ptr<ui::UIRenderer> ui_;
  std::shared_ptr<MainMessageHandler> handler_;
  std::unique_ptr<ViewerSessions> sessions_;
  int mainWindowShown_ = 0;
};

TEST_F(HostedSessionTest, MatchDisplayResolutionGivesTheHostThisScreensSize) {
  // Refused by the host's policy (its default), which names the size it was asked for.
  const std::string asked = std::to_string(kViewerWidth) + "x" + std::to_string(kViewerHeight) +
                            " refused: host-policy-disabled";
  const size_t before = countIn(serviceLog(), asked);
  ui_->ui.matchRemoteResolution = true;
  const SessionId id = openSession();
  ASSERT_NE(id, 0u);
  // At the input channel's opening...
  EXPECT_TRUE(eventually([&] { return countIn(serviceLog(), asked) >= before + 1; }, kWait))
      << serviceLog();
  // ...whose refusal the host sends back unticks the menu item...
  ASSERT_TRUE(pumpUntil([&] {
    const auto snapshot = sessions_->menuSnapshot();
    return snapshot.current.has_value() && !snapshot.current->matchResolutionOn;
  }));

  // ...and from the session menu.
  sessions_->runMenuCommand(id, viewer_windows::menu_id::kMatchResolution);
  EXPECT_TRUE(eventually([&] { return countIn(serviceLog(), asked) >= before + 2; }, kWait))
      << serviceLog();
}

TEST_F(HostedSessionTest, ASessionTheHostsUserEndsIsShownAsEndedWithItsDuration) {
  // The host's user acts through the service's GUI bridge.
  std::string hostSession;
  ServiceBridge::Options options;
  options.post = [poster = loop_->poster()](platform::gui::Task task) {
    return poster.post(std::move(task));
  };
  options.socketPath = runtime_ + "/quendix/QuendixViewer.Broker.Gui.v1";
  options.onMessage = [&](json&& m) {
    if (net::serviceMessageType(m) == "viewer-connected") hostSession = m.value("sessionId", "");
  };
  ServiceBridge bridge(std::move(options));
  bridge.connect();
  ASSERT_TRUE(bridge.bridgeMode());

  const int64_t start = wallSeconds();
  const SessionId id = openSession();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(drawnColour("Connected"), pal::kSuccess);
  ASSERT_TRUE(pumpUntil([&] { return !hostSession.empty(); }));
  // The record's duration is whole seconds: the session lasts two of them at least.
  ASSERT_TRUE(pumpUntil([&] { return wallSeconds() >= start + 2; }));

  ASSERT_TRUE(bridge.send(net::makeSessionControl(hostSession, "disconnect")));
  ASSERT_TRUE(pumpUntil([&] { return sessions_->sessions().empty(); }))
      << "the session outlived the host's disconnect";
  const int64_t end = wallSeconds();

  // The main window says the session ended, in the error colour, and comes to the front.
  EXPECT_EQ(ui_->statusMessage, "Disconnected");
  EXPECT_EQ(ui_->statusMessageKind, 2);
  EXPECT_EQ(drawnColour("Disconnected"), pal::kDanger);
  EXPECT_EQ(drawnColour("Connected"), std::nullopt);
  EXPECT_EQ(mainWindowShown_, 1);
  ui_->setEnglish(0);
  EXPECT_EQ(ui_->statusMessage, "Bağlantı kesildi");

  // Its "outgoing" record holds the time from the start to the end.
  const std::vector<ConnectionRecord> records = ui_->connectionHistory.snapshot();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().partnerId, code_);
  EXPECT_EQ(records.front().direction, "outgoing");
  EXPECT_GE(records.front().durationSec, 2);
  EXPECT_LE(records.front().durationSec, end - start);
}

}  // namespace
}  // namespace quendix::app
