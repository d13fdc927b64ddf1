// quendix-service end to end: the built service on a private Xvfb, the built quendix-signal on
// loopback and a loopback STUN responder; a ViewerController joins with the unattended
// password, decodes the drawn screen, moves and clicks the X pointer, and the service stops on
// SIGTERM within 2 s with exit code 0.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/HostControls.h"
#include "app/ServiceBridge.h"
#include "e2e/ServiceSupport.h"
#include "e2e/ServiceViewerSupport.h"
#include "foundation/Logger.h"
#include "foundation/ProtectedSettings.h"
#include "net/ServiceMessages.h"
#include "net/WebRtcPeer.h"
#include "net/support/SignalProcess.h"
#include "platform/H264Decoder.h"
#include "platform/NetworkAdapters.h"
#include "platform/UdpSocket.h"
#include "ui/FakeWindowHost.h"
#include "viewer/ViewerController.h"

namespace quendix::service {
namespace {

using namespace std::chrono_literals;
using test::LoopbackStun;
using test::Statuses;
using test::countIn;
using test::eventually;
using test::serviceEnv;
using test::serviceLog;
using nlohmann::json;

constexpr std::chrono::milliseconds kWait = test::kEventCeiling;
constexpr int kWidth = 640;
constexpr int kHeight = 480;
using test::kStopWithLeakScan;

// The service's sanitizer options: the leak scan stays on, but leak stacks are not symbolized.
// The suppressions name modules, which match without symbols, and symbolizing the one
// suppressed allocation of libglib took 2.5 s and more of every stop on a loaded machine; a
// real leak still fails the exit code (run the service by hand for its symbols).
constexpr const char* kPassword = "correct horse 42";

// Draws on the root window and reads the pointer, over its own XCB connection.
class XScreen {
 public:
  explicit XScreen(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
  }
  ~XScreen() { xcb_disconnect(c_); }
  bool ok() const { return screen_ != nullptr; }
  void fill(uint32_t rgb, int16_t x, int16_t y, uint16_t w, uint16_t h) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c_, screen_->root, gc_, 1, &r);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  struct Pointer {
    int x = -1, y = -1;
    uint16_t mask = 0;
  };
  Pointer pointer() {
    Pointer p;
    if (auto* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr)) {
      p = {r->root_x, r->root_y, r->mask};
      free(r);
    }
    return p;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

// Mean Y, U and V over a rectangle of a decoded I420 or NV12 picture.
struct Yuv {
  double y = 0, u = 0, v = 0;
};
Yuv meanYuv(const platform::DecodedPicture& p, int x0, int y0, int w, int h) {
  Yuv sum;
  int n = 0;
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) {
      sum.y += p.planes[0][y * p.strides[0] + x];
      if (p.format == platform::PixelFormat::kI420) {
        sum.u += p.planes[1][(y / 2) * p.strides[1] + x / 2];
        sum.v += p.planes[2][(y / 2) * p.strides[2] + x / 2];
      } else {
        sum.u += p.planes[1][(y / 2) * p.strides[1] + (x / 2) * 2];
        sum.v += p.planes[1][(y / 2) * p.strides[1] + (x / 2) * 2 + 1];
      }
      ++n;
    }
  }
  return {sum.y / n, sum.u / n, sum.v / n};
}

// Decodes the controller's frames on its receive thread; keeps what the checks need.
class Pictures {
 public:
  Pictures() : decoder_(platform::H264Decoder::create()) {
    opened_ = decoder_->open(kWidth, kHeight);
  }
  void onFrame(viewer::FinalizedFrame&& frame) {
    std::lock_guard lock(mutex_);
    ++frames_;
    int32_t code = 0;
    if (decoder_->send(frame.bytes.data(), frame.bytes.size(), code) !=
        platform::H264Decoder::Status::kOk) {
      return;
    }
    platform::DecodedPicture picture;
    while (decoder_->receive(picture, code) == platform::H264Decoder::Status::kOk) {
      ++pictures_;
      width_ = picture.width;
      height_ = picture.height;
      if (picture.width == kWidth && picture.height == kHeight) {
        red_ = meanYuv(picture, 140, 120, 120, 80);    // inside the red rectangle
        black_ = meanYuv(picture, 440, 300, 120, 80);  // the black background
      }
      changed_.notify_all();
    }
  }
  // Waits until a full-size picture shows a red rectangle on black.
  bool waitForDrawing(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return red_ && black_ && red_->v > 200 && red_->y < 100 && black_->y < 30 &&
             std::abs(black_->v - 128) < 12;
    });
  }
  std::string describe() {
    std::lock_guard lock(mutex_);
    char text[256];
    std::snprintf(text, sizeof text, "frames=%d pictures=%d size=%dx%d red=%s black=%s", frames_,
                  pictures_, width_, height_, red_ ? yuv(*red_).c_str() : "-",
                  black_ ? yuv(*black_).c_str() : "-");
    return text;
  }
  bool opened() const { return opened_; }

 private:
  static std::string yuv(const Yuv& c) {
    char text[64];
    std::snprintf(text, sizeof text, "(%.0f,%.0f,%.0f)", c.y, c.u, c.v);
    return text;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<platform::H264Decoder> decoder_;
  bool opened_ = false;
  int frames_ = 0, pictures_ = 0, width_ = 0, height_ = 0;
  std::optional<Yuv> red_, black_;
};


net::WebRtcPeerConfig loopbackPeerConfig() {
  net::WebRtcPeerConfig config;
  config.stunServers = {};
  config.localAddresses = {"127.0.0.1"};
  return config;
}

class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(signal.ok()) << "quendix-signal did not start";
    ASSERT_NE(stun.port(), 0);
    ASSERT_FALSE(home.path().empty());
  }

  std::vector<std::string> args(const std::vector<std::string>& extra) const {
    std::vector<std::string> a = {"--signal",        signal.url(),
                                  "--display",       xvfb.name(),
                                  "--stun",          "127.0.0.1:" + std::to_string(stun.port()),
                                  "--local-address", "127.0.0.1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  std::string writePasswordFile() const {
    const std::string path = home.path() + "/password";
    std::ofstream(path) << kPassword << "\n";
    chmod(path.c_str(), 0600);
    return path;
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
    controller->slots.onError = [&statuses](const std::string& s) { statuses.add("error:" + s); };
    return controller;
  }

  test::HighXvfb xvfb{kWidth, kHeight};
  // A short resume grace: a stopped service's room lapses soon after it is gone.
  quendix::test::SignalProcess signal{{"--resume-grace-ms", "1000"}};
  LoopbackStun stun;
  test::TempDir home;
  platform::FakeNetworkAdapters adapters;
};

TEST_F(ServiceProcessTest, ViewerWithThePasswordSeesTheScreenAndMovesThePointer) {
  XScreen screen(xvfb.name());
  ASSERT_TRUE(screen.ok());
  screen.fill(0x000000, 0, 0, kWidth, kHeight);
  screen.fill(0xff0000, 100, 80, 200, 160);

  // The stop is timed without the leak scan that a sanitizer build runs at exit (about a
  // second on its own); the other tests keep it and check the exit code.
  test::ServiceProcess service(QX_SERVICE, args({"--password-file", writePasswordFile()}),
                               home.path(), xvfb.name(), {"ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_TRUE(service.started());
  const std::string code = service.waitRoom(kWait);
  ASSERT_EQ(code.size(), 9u) << "no ROOM line";

  Statuses statuses;
  Pictures pictures;
  ASSERT_TRUE(pictures.opened());
  auto controller = makeViewer(statuses);
  controller->setPrimaryFrameSink(
      [&pictures](viewer::FinalizedFrame&& f) { pictures.onFrame(std::move(f)); });
  controller->setSavedPasswordHash(hashUnattendedPassword(kPassword));
  controller->connect(signal.url(), code, "Ann", SettingsData{}, "", "");
  // The service's first peer starts GStreamer, which builds its plugin registry in the fresh
  // home: well over half a minute on a loaded machine.
  ASSERT_TRUE(statuses.waitFor("Connected", kWait)) << statuses.all();

  EXPECT_TRUE(pictures.waitForDrawing(kWait)) << pictures.describe();

  // Messages a faulty or hostile viewer may send: each is refused or ignored, and the session
  // goes on (video keeps coming, input still works below).
  const std::vector<json> bad = {
      json{{"type", "nack"}, {"frameSeq", "x"}},
      json{{"type", "nack"},
           {"frameSeq", 70000},
           {"dataIndices", {1}},
           {"fecIndices", json::array()}},
      json{{"type", "nack"}, {"frameSeq", 1}, {"dataIndices", {-1}}, {"fecIndices", {-1}}},
      json{{"type", "nack"}, {"frameSeq", 1}, {"dataIndices", {5000}}, {"displayIndex", 7}},
      json{{"type", "request-keyframe"}, {"reason", "bad\nreason\u0001"}},
      json{{"type", "switch-screen"}, {"displayIndex", 99}},
      json{{"type", "switch-screen"}, {"displayIndex", "0"}},
      json{{"type", "udp-endpoint-ack"}, {"address", "255.255.255.255"}, {"port", 9}},
      json{{"type", "udp-endpoint-ack"}, {"address", "8.8.8.8"}, {"port", 0}},
      json{{"type", "probe-response"}, {"sustainedBps", "fast"}},
      json{{"type", "rtt-pong"}, {"hostTime", -1}},
      json{{"type", "congestion-feedback"}, {"lossRate", "x"}},
      json{{"type", "mousemove"}, {"normalX", "a"}, {"normalY", 0.5}},
      json{{"type", "keydown"}, {"code", 5}},
      json{{"type", 42}},
      json{{"no-type", true}},
  };
  for (const json& m : bad) controller->sendJson(m);
  const std::string before = pictures.describe();
  EXPECT_TRUE(eventually([&] { return pictures.describe() != before; }, 10s))
      << "no video after the malformed messages";

  // A move to the middle of the upper half, then a press of the left button there.
  controller->sendJson(json{{"type", "mousemove"}, {"normalX", 0.5}, {"normalY", 0.25}});
  EXPECT_TRUE(eventually(
      [&] {
        const auto p = screen.pointer();
        return p.x == kWidth / 2 && p.y == kHeight / 4;
      },
      10s))
      << "pointer at " << screen.pointer().x << "," << screen.pointer().y;
  controller->sendJson(
      json{{"type", "mousedown"}, {"button", 0}, {"normalX", 0.25}, {"normalY", 0.75}});
  EXPECT_TRUE(eventually(
      [&] {
        const auto p = screen.pointer();
        return (p.mask & XCB_BUTTON_MASK_1) != 0 && p.x == kWidth / 4 && p.y == kHeight * 3 / 4;
      },
      10s));
  controller->sendJson(
      json{{"type", "mouseup"}, {"button", 0}, {"normalX", 0.25}, {"normalY", 0.75}});
  EXPECT_TRUE(eventually([&] { return (screen.pointer().mask & XCB_BUTTON_MASK_1) == 0; }, 10s));

  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(service.terminate(2s, elapsed), 0) << "after " << elapsed.count() << " ms";
  EXPECT_LE(elapsed, 2s);

  // Neither the password nor its hash reaches the service's log.
  const std::string log = serviceLog();
  EXPECT_NE(log.find("Room " + code + " registered"), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(hashUnattendedPassword(kPassword)), std::string::npos);
  controller->disconnect();
  controller.reset();
  EXPECT_TRUE(net::WebRtcPeer::waitForClosedPeers(kWait));
}

// A stop signal ends the service within 2 s, also with several viewers connected on a loaded
// machine: their peers close side by side under one bound, never one grace after another.
TEST_F(ServiceProcessTest, WithTwoViewersConnectedTheServiceExitsWithinTwoSecondsOfTheStopSignal) {
  // Without the leak scan at exit, as above; a synchronous log for the stop's own lines.
  test::ServiceProcess service(QX_SERVICE, args({"--password-file", writePasswordFile()}),
                               home.path(), xvfb.name(),
                               {"ASAN_OPTIONS=detect_leaks=0", "QUENDIX_LOG_ASYNC=0"});
  ASSERT_TRUE(service.started());
  const std::string code = service.waitRoom(kWait);
  ASSERT_EQ(code.size(), 9u) << "no ROOM line";

  struct Viewer {
    Statuses statuses;
    std::atomic<int> frames{0};
    std::unique_ptr<viewer::ViewerController> controller;
  };
  std::array<Viewer, 2> viewers;
  const std::array<const char*, 2> names = {"Ann", "Bob"};
  for (size_t i = 0; i < viewers.size(); ++i) {
    Viewer& v = viewers[i];
    v.controller = makeViewer(v.statuses);
    v.controller->setPrimaryFrameSink([&v](viewer::FinalizedFrame&&) { ++v.frames; });
    v.controller->setSavedPasswordHash(hashUnattendedPassword(kPassword));
    v.controller->connect(signal.url(), code, names[i], SettingsData{}, "", "");
  }
  // The service's first peer starts GStreamer, which builds its plugin registry in the fresh
  // home: well over half a minute on a loaded machine.
  for (Viewer& v : viewers) {
    ASSERT_TRUE(v.statuses.waitFor("Connected", kWait)) << v.statuses.all();
    EXPECT_TRUE(eventually([&] { return v.frames > 0; }, kWait)) << "no video";
  }

  std::chrono::milliseconds elapsed{};
  const int exitCode = service.terminate(2s, elapsed);
  std::printf("The service exited %lld ms after SIGTERM with two viewers connected\n",
              static_cast<long long>(elapsed.count()));
  EXPECT_EQ(exitCode, 0) << "after " << elapsed.count() << " ms";
  EXPECT_LE(elapsed, 2s);
  RecordProperty("exitMs", static_cast<int>(elapsed.count()));

  for (Viewer& v : viewers) {
    v.controller->disconnect();
    v.controller.reset();
  }
  EXPECT_TRUE(net::WebRtcPeer::waitForClosedPeers(kWait));
}

TEST_F(ServiceProcessTest, TheSettingsUnattendedPasswordAdmitsAViewer) {
  // settings.json of the service's user; a clear-text value is what older versions stored.
  const std::string dir = home.path() + "/config/QuendixViewer";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/settings.json")
      << json{{"unattendedEnabled", true}, {"unattendedPassword", "from settings"}}.dump();
  test::ServiceProcess service(QX_SERVICE, args({}), home.path(), xvfb.name(), serviceEnv());
  const std::string code = service.waitRoom(kWait);
  ASSERT_EQ(code.size(), 9u);

  Statuses wrong;
  auto intruder = makeViewer(wrong);
  intruder->setSavedPasswordHash(hashUnattendedPassword("guess"));
  intruder->connect(signal.url(), code, "Eve", SettingsData{}, "", "");
  EXPECT_TRUE(wrong.waitFor("Authenticating...")) << wrong.all();
  EXPECT_FALSE(wrong.waitFor("Connected", 3s)) << wrong.all();
  intruder->disconnect();
  intruder.reset();

  Statuses statuses;
  auto controller = makeViewer(statuses);
  controller->setSavedPasswordHash(hashUnattendedPassword("from settings"));
  controller->connect(signal.url(), code, "Ann", SettingsData{}, "", "");
  EXPECT_TRUE(statuses.waitFor("Connected")) << statuses.all();
  controller->disconnect();
  controller.reset();
  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(service.terminate(kStopWithLeakScan, elapsed), 0);
}

TEST_F(ServiceProcessTest, WithoutPasswordOrApprovalARequestIsRejected) {
  test::ServiceProcess service(QX_SERVICE, args({}), home.path(), xvfb.name(), serviceEnv());
  const std::string code = service.waitRoom(kWait);
  ASSERT_EQ(code.size(), 9u);
  Statuses statuses;
  auto controller = makeViewer(statuses);
  controller->connect(signal.url(), code, "Ann", SettingsData{}, "", "");
  // The service holds a request 30 s for a GUI to answer it, then rejects it.
  EXPECT_TRUE(statuses.waitFor("error:Connection rejected", 50s)) << statuses.all();
  controller->disconnect();
  controller.reset();
  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(service.terminate(kStopWithLeakScan, elapsed), 0);
}

TEST_F(ServiceProcessTest, AutoApprovalAdmitsAndEndsTheSessionWhenTheViewerLeaves) {
  test::ServiceProcess service(QX_SERVICE, args({"--auto-approve"}), home.path(), xvfb.name(),
                               serviceEnv());
  const std::string code = service.waitRoom(kWait);
  ASSERT_EQ(code.size(), 9u);
  Statuses statuses;
  auto controller = makeViewer(statuses);
  controller->connect(signal.url(), code, "Ann", SettingsData{}, "", "");
  ASSERT_TRUE(statuses.waitFor("Connected")) << statuses.all();
  const size_t ended = countIn(serviceLog(), "ended: viewer-left");
  controller->disconnect();
  controller.reset();
  // "viewer-left" ends the host's session (the log is written within about half a second).
  EXPECT_TRUE(eventually([&] { return countIn(serviceLog(), "ended: viewer-left") > ended; }, 10s));
  // The same viewer again: the service must have let go of the first session.
  Statuses again;
  auto second = makeViewer(again);
  second->connect(signal.url(), code, "Bob", SettingsData{}, "", "");
  EXPECT_TRUE(again.waitFor("Connected")) << again.all();
  second->disconnect();
  second.reset();
  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(service.terminate(kStopWithLeakScan, elapsed), 0)
      << "after " << elapsed.count() << " ms";
}

TEST_F(ServiceProcessTest, RoomCodeSurvivesARestartAndABadPasswordFileStopsTheStart) {
  std::string first;
  {
    test::ServiceProcess service(QX_SERVICE, args({}), home.path(), xvfb.name(), serviceEnv());
    first = service.waitRoom(kWait);
    ASSERT_EQ(first.size(), 9u);
    std::chrono::milliseconds elapsed{};
    EXPECT_EQ(service.terminate(kStopWithLeakScan, elapsed), 0);
  }
  {
    test::ServiceProcess service(QX_SERVICE, args({}), home.path(), xvfb.name(), serviceEnv());
    // Registered again (after the first run's registration lapsed), with the same code.
    EXPECT_EQ(service.waitRoom(kWait), first);
    std::chrono::milliseconds elapsed{};
    EXPECT_EQ(service.terminate(kStopWithLeakScan, elapsed), 0);
  }
  // A password file others may read stops the start: the service says why and ends. Its exit
  // is an event the test waits for, not a time: on a loaded machine a sanitizer build took 10 to
  // 24 s to get as far as the password file and 4 to 8 s more for its leak scan at the exit.
  const std::string open = writePasswordFile();
  ASSERT_EQ(chmod(open.c_str(), 0644), 0);
  test::ServiceProcess refused(QX_SERVICE, args({"--password-file", open}), home.path(),
                               xvfb.name(), serviceEnv());
  EXPECT_EQ(refused.waitExit(kWait), 2);
  EXPECT_EQ(refused.waitRoom(kWait), "") << "a refused start printed a ROOM line";
}

// The road of one approval: the GUI's bridge registers with the service, the service hands it
// a viewer's request, the GUI's user accepts it, and the viewer gets the host's display.
TEST_F(ServiceProcessTest, TheGuiApprovesARequestThroughItsBridge) {
  XScreen screen(xvfb.name());
  ASSERT_TRUE(screen.ok());
  screen.fill(0x000000, 0, 0, kWidth, kHeight);
  screen.fill(0xff0000, 100, 80, 200, 160);
  const std::string runtime = home.path() + "/run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  test::ServiceProcess service(QX_SERVICE, args({}), home.path(), xvfb.name(),
                               {"XDG_RUNTIME_DIR=" + runtime});
  const std::string code = service.waitRoom(kWait);
  ASSERT_EQ(code.size(), 9u);

  // The GUI thread's queue, run by this thread.
  test::GuiQueue gui;
  testing::FakeWindowHost host;
  std::unique_ptr<app::HostControls> controls;
  std::vector<std::string> types;
  app::ServiceBridge::Options options;
  options.post = gui.poster();
  options.socketPath = runtime + "/quendix/QuendixViewer.Broker.Gui.v1";
  options.onMessage = [&](json&& m) {
    types.push_back(net::serviceMessageType(m));
    controls->handleServiceMessage(m);
  };
  app::ServiceBridge bridge(std::move(options));
  controls = std::make_unique<app::HostControls>(
      bridge, [] { return static_cast<ui::UIRenderer*>(nullptr); }, host);
  bridge.connect();
  ASSERT_TRUE(bridge.bridgeMode());
  ASSERT_TRUE(gui.pumpUntil([&] { return !types.empty(); }, kWait));
  EXPECT_EQ(types.front(), "state");

  Statuses statuses;
  Pictures pictures;
  ASSERT_TRUE(pictures.opened());
  auto controller = makeViewer(statuses);
  controller->setPrimaryFrameSink(
      [&pictures](viewer::FinalizedFrame&& f) { pictures.onFrame(std::move(f)); });
  controller->connect(signal.url(), code, "Ann", SettingsData{}, "", "");
  ASSERT_TRUE(gui.pumpUntil([&] { return !controls->pendingApprovalRequestId().empty(); }, kWait))
      << statuses.all();
  controls->approveConnectionRequest();  // no renderer: all four permissions
  ASSERT_TRUE(statuses.waitFor("Connected")) << statuses.all();
  EXPECT_TRUE(pictures.waitForDrawing(kWait)) << pictures.describe();
  EXPECT_TRUE(gui.pumpUntil(
      [&] { return std::count(types.begin(), types.end(), "viewer-connected") == 1; }, kWait));
  const std::string log = serviceLog();
  EXPECT_NE(log.find("approved by the user (video=1 audio=1 input=1 files=1)"), std::string::npos);

  controller->disconnect();
  controller.reset();
  EXPECT_TRUE(gui.pumpUntil(
      [&] { return std::count(types.begin(), types.end(), "viewer-disconnected") == 1; }, kWait));
  // The service going away is the bridge's loss. The leak scan after a streamed session takes
  // longer than after the others.
  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(service.terminate(kStopWithLeakScan, elapsed), 0)
      << "after " << elapsed.count() << " ms";
  EXPECT_TRUE(gui.pumpUntil([&] { return !bridge.bridgeMode(); }, kWait));
}

// The host user's switches through the GUI's bridge reach the viewer at once: file transfer
// and input are refused, the video pauses, and the GUI hears the new state.
TEST_F(ServiceProcessTest, TheGuisSwitchesActOnTheViewer) {
  const std::string runtime = home.path() + "/run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  test::ServiceProcess service(QX_SERVICE, args({}), home.path(), xvfb.name(),
                               {"XDG_RUNTIME_DIR=" + runtime});
  const std::string code = service.waitRoom(kWait);
  ASSERT_EQ(code.size(), 9u);

  test::GuiQueue gui;
  testing::FakeWindowHost host;
  std::unique_ptr<app::HostControls> controls;
  std::string sid;
  std::vector<json> states;
  app::ServiceBridge::Options options;
  options.post = gui.poster();
  options.socketPath = runtime + "/quendix/QuendixViewer.Broker.Gui.v1";
  options.onMessage = [&](json&& m) {
    const std::string type = net::serviceMessageType(m);
    if (type == "viewer-connected") sid = m.value("sessionId", "");
    if (type == "viewer-state") states.push_back(m);
    controls->handleServiceMessage(m);
  };
  app::ServiceBridge bridge(std::move(options));
  controls = std::make_unique<app::HostControls>(
      bridge, [] { return static_cast<ui::UIRenderer*>(nullptr); }, host);
  bridge.connect();
  ASSERT_TRUE(bridge.bridgeMode());

  Statuses statuses;
  // What the viewer's control dispatch makes of the host's messages.
  Logger::instance().setLevel(1);
  Logger::instance().setTestSink([&statuses](int, std::string_view, std::string_view text) {
    if (text.find("permission: ") != std::string_view::npos ||
        text.find("Host video pause: ") != std::string_view::npos) {
      statuses.add(std::string(text));
    }
  });
  struct SinkReset {
    ~SinkReset() {
      Logger::instance().setTestSink({});
      Logger::instance().setLevel(0);
    }
  } sinkReset;
  auto controller = makeViewer(statuses);
  controller->connect(signal.url(), code, "Ann", SettingsData{}, "", "");
  ASSERT_TRUE(gui.pumpUntil([&] { return !controls->pendingApprovalRequestId().empty(); }, kWait))
      << statuses.all();
  controls->approveConnectionRequest();  // no renderer: all four permissions
  ASSERT_TRUE(statuses.waitFor("Connected")) << statuses.all();
  ASSERT_TRUE(gui.pumpUntil([&] { return !sid.empty() && !states.empty(); }, kWait));
  EXPECT_TRUE(statuses.waitFor("File-transfer permission: ALLOWED (was ALLOWED)"))
      << statuses.all();

  controls->requestToggleFileTransfer(sid);
  controls->requestToggleInput(sid);
  controls->requestToggleVideo(sid);
  EXPECT_TRUE(gui.pumpUntil([&] { return states.size() >= 4; }, kWait));
  EXPECT_TRUE(statuses.waitFor("File-transfer permission: BLOCKED (was ALLOWED)"))
      << statuses.all();
  EXPECT_TRUE(statuses.waitFor("Input-control permission: BLOCKED (was ALLOWED)"))
      << statuses.all();
  EXPECT_TRUE(statuses.waitFor("Host video pause: PAUSED")) << statuses.all();
  ASSERT_FALSE(states.empty());
  EXPECT_FALSE(states.back().value("hasInputControl", true));
  EXPECT_TRUE(states.back().value("videoPaused", false));
  EXPECT_FALSE(states.back().value("fileTransferAllowed", true));
  EXPECT_TRUE(eventually(
      [&] {
        const std::string log = serviceLog();
        return log.find("File transfer blocked for session " + sid) != std::string::npos &&
               log.find("Input control revoked for " + sid) != std::string::npos &&
               log.find("Video paused for session " + sid) != std::string::npos;
      },
      10s));

  controller->disconnect();
  controller.reset();
  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(service.terminate(kStopWithLeakScan, elapsed), 0)
      << "after " << elapsed.count() << " ms";
  EXPECT_TRUE(gui.pumpUntil([&] { return !bridge.bridgeMode(); }, kWait));
}

}  // namespace
}  // namespace quendix::service
