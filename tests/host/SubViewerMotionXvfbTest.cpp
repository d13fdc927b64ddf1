// A live host and viewer pair with multi-monitor viewing on, as a user meets it: the host
// captures a two-monitor X server whose second monitor shows a moving picture, the viewer (on
// an X server of its own) asks for its further displays as soon as it learns the display list,
// before its UDP route is verified, and the picture of display 1 must reach the SubViewer
// window. Both sides talk over loopback UDP; their control messages are handed across by the
// test in place of the WebRTC data channel.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PrivateXvfb.h"
#include "TwoMonitorXvfb.h"
#include "e2e/ServiceViewerSupport.h"
#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/NativeCursor.h"
#include "viewer/ViewerControllerTestSupport.h"
#include "viewer_windows/SubViewerSet.h"

namespace quendix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace gui = platform::gui;

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool near(uint32_t rgb, int tolerance = 45) const {
    return std::abs(r - static_cast<int>((rgb >> 16) & 0xFF)) <= tolerance &&
           std::abs(g - static_cast<int>((rgb >> 8) & 0xFF)) <= tolerance &&
           std::abs(b - static_cast<int>(rgb & 0xFF)) <= tolerance;
  }
};

// The moving picture: a window over the whole right monitor of the host's X server whose
// colour changes with every frame, as a video player's does.
class Movie {
 public:
  static constexpr std::array<uint32_t, 2> kColours{0xE01E1E, 0x1E28DC};

  explicit Movie(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 1920, 0, 1920, 1080, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, window_, 0, nullptr);
    xcb_map_window(c_, window_);
    xcb_flush(c_);
    ok_ = true;
  }
  ~Movie() { xcb_disconnect(c_); }
  [[nodiscard]] bool ok() const { return ok_; }

  // Frame n: the whole picture in one of two colours and a block that moves across it.
  void frame(int n) {
    const uint32_t colour = kColours[static_cast<size_t>(n % 2)];
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t all{0, 0, 1920, 1080};
    xcb_poly_fill_rectangle(c_, window_, gc_, 1, &all);
    const uint32_t white = 0xFFFFFF;
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &white);
    const xcb_rectangle_t block{static_cast<int16_t>((n * 24) % 1760), 40, 160, 160};
    xcb_poly_fill_rectangle(c_, window_, gc_, 1, &block);
    xcb_flush(c_);
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  bool ok_ = false;
};

// The mean colour of a small square at the centre of a window's client area, read from the root
// of the viewer's X server (no compositor: what the user sees).
bool sampleCentre(const std::string& display, const gui::Window::Rect& g, Rgb& out) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  bool ok = false;
  if (!xcb_connection_has_error(c)) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    constexpr int kSide = 8;
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root,
                      static_cast<int16_t>(g.x + g.width / 2 - kSide / 2),
                      static_cast<int16_t>(g.y + g.height * 3 / 4 - kSide / 2), kSide, kSide, ~0u),
        nullptr);
    if (image && xcb_get_image_data_length(image) >= kSide * kSide * 4) {
      const uint8_t* p = xcb_get_image_data(image);
      long r = 0, gr = 0, b = 0;
      for (int i = 0; i < kSide * kSide; ++i) {
        b += p[4 * i];
        gr += p[4 * i + 1];
        r += p[4 * i + 2];
      }
      out = {static_cast<int>(r / (kSide * kSide)), static_cast<int>(gr / (kSide * kSide)),
             static_cast<int>(b / (kSide * kSide))};
      ok = true;
    }
    free(image);
  }
  xcb_disconnect(c);
  return ok;
}

void keepGlDriverLoaded() {
  for (const char* library :
       {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
}

// Messages of one direction, handed over on the test's (GUI) thread.
class Mailbox {
 public:
  void push(json m) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(m));
  }
  std::deque<json> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<json> queue_;
};

class SubViewerMotionXvfbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keepGlDriverLoaded(); }

  void SetUp() override {
    if (const char* d = std::getenv("DISPLAY")) savedDisplay_ = d;
  }
  void TearDown() override {
    if (savedDisplay_.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", savedDisplay_.c_str(), 1);
    }
  }

  std::unique_ptr<viewer::ViewerController> makeViewer(platform::NetworkAdapters& adapters,
                                                       uint16_t stunPort) {
    viewer::ViewerControllerDeps deps;
    deps.clock = &platform::systemClock();
    deps.makeSignaling = [this](const std::string& url) {
      auto record = std::make_shared<viewer::test::SignalingRecord>();
      record->url = url;
      signalings_.push_back(record);
      return std::make_unique<viewer::test::FakeSignalingLink>(record);
    };
    deps.makePeer = [this] {
      auto record = std::make_shared<viewer::test::PeerRecord>();
      peers_.push_back(record);
      return std::make_unique<viewer::test::FakePeerLink>(record);
    };
    deps.screenSize = [] { return viewer::ScreenSize{1920, 1080}; };
    deps.computerName = [] { return std::string("desk-7"); };
    deps.adapters = &adapters;
    deps.udpConfig.stunHost = "127.0.0.1";
    deps.udpConfig.stunPort = stunPort;
    return std::make_unique<viewer::ViewerController>(std::move(deps));
  }

  std::vector<std::shared_ptr<viewer::test::SignalingRecord>> signalings_;
  std::vector<std::shared_ptr<viewer::test::PeerRecord>> peers_;
  std::string savedDisplay_;
};

TEST_F(SubViewerMotionXvfbTest, TheSecondMonitorsMovingPictureReachesItsSubViewer) {
  host::testing::LogCapture log;
  Mailbox toViewer;  // outlives the host, which tells its viewer of every stop
  quendix::testing::TwoMonitorXvfb hostX;
  ASSERT_TRUE(hostX.ready()) << "two RandR monitors could not be set up";
  quendix::testing::PrivateXvfb viewerX;
  ASSERT_FALSE(viewerX.name().empty());

  // The viewer's windows live on the viewer's X server, opened before the host's captures,
  // which connect to the display that DISPLAY names when they start.
  setenv("DISPLAY", viewerX.name().c_str(), 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  std::string error;
  std::unique_ptr<gui::EventLoop> loop = gui::EventLoop::create(&error, platform::systemClock());
  ASSERT_NE(loop, nullptr) << error;
  std::unique_ptr<gui::CursorFactory> cursorFactory = gui::CursorFactory::create();
  viewer_windows::SubViewerSet::Deps setDeps;
  setDeps.queueV2 = true;
  setDeps.cursorFactory = cursorFactory.get();
  auto set = std::make_unique<viewer_windows::SubViewerSet>(*loop, std::move(setDeps));
  setenv("DISPLAY", hostX.name().c_str(), 1);

  Movie movie(hostX.name());
  ASSERT_TRUE(movie.ok());
  movie.frame(0);
  service::test::LoopbackStun stun;
  ASSERT_NE(stun.port(), 0);

  // The host: real captures of both monitors, the endpoint announced on loopback.
  std::unique_ptr<host::CaptureApi> capture = host::createFlatCaptureApi();
  ASSERT_EQ(capture->CaptureListDisplays().size(), 2u);
  host::testing::FakeDiscovery discovery;
  discovery.local = "127.0.0.1";
  discovery.result.error = "no STUN server on loopback";
  host::HostServerOptions options;
  options.discovery = &discovery;
  auto server = std::make_unique<host::HostServer>(*capture, options);
  auto hostPeer = std::make_shared<host::testing::FakePeer>();
  hostPeer->onSend = [&toViewer](const json& m) { toViewer.push(m); };

  // The viewer, with its further displays in windows of their own.
  platform::FakeNetworkAdapters adapters;
  std::unique_ptr<viewer::ViewerController> controller = makeViewer(adapters, stun.port());
  std::mutex announcedMutex;
  std::vector<viewer::SubDisplayInfo> announced;
  controller->slots.onSubDisplays = [&](const std::vector<viewer::SubDisplayInfo>& displays) {
    std::lock_guard lock(announcedMutex);
    announced = displays;
  };
  const void* key = this;
  viewer_windows::SubViewerSet* setPtr = set.get();
  controller->slots.onSubViewerFrame = [setPtr, key](int, int displayIndex, const uint8_t* data,
                                                     unsigned size, bool keyframe, int width,
                                                     int height) {
    setPtr->routeFrame(key, displayIndex, data, size, keyframe, width, height);
  };
  controller->setPrimaryFrameSink([](viewer::FinalizedFrame&&) {});
  SettingsData settings;
  settings.multiMonitorSeparate = true;
  controller->connect("ws://127.0.0.1:1", "418027365", "Ann", settings, "QVZB", "123456789");
  ASSERT_FALSE(signalings_.empty());
  signalings_.back()->fire("offer", {{"type", "offer"}, {"sdp", "v=0 offer"}});
  ASSERT_FALSE(peers_.empty());
  viewer::test::PeerRecord& viewerPeer = *peers_.back();
  viewerPeer.events.onInputOpen();
  viewer_windows::SubViewerSession session;
  session.controller = controller.get();
  session.id = key;
  session.displayName = "OFFICE-PC";

  ASSERT_TRUE(server->createSession("v", hostPeer, {}, "Ann"));
  server->startStreaming("v", false);
  server->startUdpEndpointThread("v");

  // The host process's answer to "request-keyframe": the further display it names, else the
  // main display.
  const auto requestKeyframe = [&](const json& m) {
    const std::string reason = m.value("reason", "viewer-request");
    const auto display = m.find("displayIndex");
    if (display != m.end() && display->is_number_integer() &&
        host::requestFurtherDisplayKeyframe(*server, *capture, "v", display->get<int64_t>(),
                                            reason)) {
      return;
    }
    int32_t captureId = -1;
    server->withSession("v", [&](host::HostSession& s) { captureId = s.primaryCaptureId; });
    if (captureId >= 0) capture->CaptureRequestKeyframe(captureId, "v", reason);
  };

  // One pump pass: messages both ways, SubViewer windows for announced displays, the movie.
  // The viewer's route answer waits for the multi-monitor start, the order a user meets: the
  // viewer asks for its further displays on the display list, long before its route is known.
  size_t viewerSent = 0;
  bool multiMonitorStarted = false;
  std::vector<json> heldAcks;
  bool windowsMade = false;
  int movieFrame = 0;
  auto nextMovieFrame = std::chrono::steady_clock::now();
  const auto pass = [&] {
    for (json& m : toViewer.take()) {
      if (viewerPeer.events.onInputMessage) viewerPeer.events.onInputMessage(m);
    }
    std::vector<std::string> texts;
    {
      std::lock_guard lock(viewerPeer.mutex);
      for (; viewerSent < viewerPeer.sent.size(); ++viewerSent) {
        texts.push_back(viewerPeer.sent[viewerSent].second);
      }
    }
    for (const std::string& text : texts) {
      const json m = json::parse(text, nullptr, false);
      const std::string type = m.is_object() ? m.value("type", "") : "";
      if (type == "request-multimonitor") {
        server->startMultiMonitor("v");
        multiMonitorStarted = true;
      } else if (type == "udp-endpoint-ack") {
        heldAcks.push_back(m);
      } else if (type == "udp-route-check") {
        (void)server->onUdpRouteCheck("v", m);
      } else if (type == "request-keyframe") {
        requestKeyframe(m);
      }
    }
    if (multiMonitorStarted) {
      for (const json& ack : heldAcks) (void)server->onUdpEndpointAck("v", ack);
      heldAcks.clear();
    }
    if (!windowsMade) {
      std::lock_guard lock(announcedMutex);
      if (!announced.empty()) {
        set->createSubViewers(session, announced);
        windowsMade = true;
      }
    }
    if (std::chrono::steady_clock::now() >= nextMovieFrame) {
      movie.frame(++movieFrame);
      nextMovieFrame += 40ms;  // 25 pictures a second
    }
  };
  std::shared_ptr<viewer_windows::SubViewer> second;
  const auto pumpUntil = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    loop->setTimer(91, 5ms, [&] {
      pass();
      if (done() || std::chrono::steady_clock::now() > deadline) loop->quit(0);
    });
    loop->run();
    loop->killTimer(91);
    return done();
  };
  const auto presented = [&]() -> uint32_t {
    if (!second) {
      for (const auto& sv : *set->snapshot()) {
        if (sv->displayIndex() == 1) second = sv;
      }
    }
    return second ? second->queue().presented() : 0;
  };

  const bool firstFrames = pumpUntil([&] { return presented() >= 5; }, 45s);
  EXPECT_TRUE(multiMonitorStarted) << "the viewer never asked for its further displays";
  EXPECT_TRUE(windowsMade) << "no \"multimonitor-active\" reached the viewer";
  ASSERT_TRUE(second) << "no SubViewer for display 1";
  ASSERT_TRUE(firstFrames) << "display 1 presented " << presented() << " frames\n"
                           << log.matching("sid=v_d1 display=1 acceptedFps")
                           << log.matching("Route ready");
  EXPECT_TRUE(log.has("SubViewer display=1 FIRST PRESENT"));

  // The picture keeps moving: more frames arrive, and the window shows both of the movie's
  // colours in turn.
  const uint32_t before = presented();
  bool seen[2] = {false, false};
  Rgb last;
  const bool bothColours = pumpUntil(
      [&] {
        if (second->window() && sampleCentre(viewerX.name(), second->window()->geometry(), last)) {
          for (size_t i = 0; i < Movie::kColours.size(); ++i) {
            seen[i] = seen[i] || last.near(Movie::kColours[i]);
          }
        }
        return seen[0] && seen[1] && presented() >= before + 10;
      },
      20s);
  EXPECT_TRUE(bothColours) << "presented " << presented() - before << " more frames; colours seen "
                           << seen[0] << "/" << seen[1] << ", last (" << last.r << "," << last.g
                           << "," << last.b << ")";

  server->stopSecondaryTargets("v");
  server->handleSessionDisconnect("v");
  server.reset();
  controller->disconnect();
  set.reset();  // every window before the loop
  controller.reset();
  cursorFactory.reset();
  loop.reset();
}

}  // namespace
}  // namespace quendix
