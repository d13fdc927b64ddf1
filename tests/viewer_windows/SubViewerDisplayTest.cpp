// SubViewer windows on a real X server with llvmpipe, as a user meets them: the host announces
// two further displays, their windows open at half size, an x264 clip reaches the right one
// with the remote cursor drawn over it, and clicks and the wheel reach the host with the
// window's display index.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PrivateXvfb.h"
#include "X264ClipEncoder.h"
#include "XPointerProbe.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/PopupMenu.h"
#include "viewer/CursorTestSupport.h"
#include "viewer/ViewerControllerTestSupport.h"
#include "viewer_windows/MenuCommands.h"
#include "viewer_windows/MenuControllerAdapter.h"
#include "viewer_windows/SessionMenu.h"
#include "viewer_windows/SessionMenuView.h"
#include "viewer_windows/SubViewerSet.h"

namespace quendix::viewer_windows {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace gui = platform::gui;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

bool near(const Rgb& a, int rgb, int tolerance = 3) {
  return std::abs(a.r - ((rgb >> 16) & 0xFF)) <= tolerance &&
         std::abs(a.g - ((rgb >> 8) & 0xFF)) <= tolerance &&
         std::abs(a.b - (rgb & 0xFF)) <= tolerance;
}

// Pixels of the root window (what the user sees; no compositor).
class ScreenReader {
 public:
  ScreenReader() : connection_(xcb_connect(nullptr, nullptr)) {}
  ~ScreenReader() { xcb_disconnect(connection_); }
  Rgb at(int x, int y) const {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), 1, 1, ~0u),
        nullptr);
    if (reply == nullptr) return {-1, -1, -1};
    const uint8_t* data = xcb_get_image_data(reply);
    Rgb out{data[2], data[1], data[0]};
    free(reply);
    return out;
  }

 private:
  xcb_connection_t* connection_;
};

using quendix::testing::shownCursor;
using quendix::testing::ShownCursor;

void keepGlDriverLoaded() {
  for (const char* library :
       {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
}

class SubViewerDisplayTest : public viewer::test::ControllerFixture {
 protected:
  static void SetUpTestSuite() {
    keepGlDriverLoaded();
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr) savedDisplay = display;
    xServer = std::make_unique<quendix::testing::PrivateXvfb>();
    if (xServer->name().empty()) {
      xServer.reset();
    } else {
      setenv("DISPLAY", xServer->name().c_str(), 1);
    }
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  }
  static void TearDownTestSuite() {
    xServer.reset();
    if (!savedDisplay.empty()) setenv("DISPLAY", savedDisplay.c_str(), 1);
  }

  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') GTEST_SKIP() << "no X server";
    std::string error;
    loop = gui::EventLoop::create(&error, platform::systemClock());
    ASSERT_NE(loop, nullptr) << error;
    SettingsData settings;
    settings.showRemoteCursor = true;
    openSession(settings);
    controller->controlMessages().handle(
        {{"type", "screen-info"}, {"width", 1920}, {"height", 1080}});
    cursorFactory = gui::CursorFactory::create();
    SubViewerSet::Deps deps;
    deps.queueV2 = true;
    deps.cursorFactory = cursorFactory.get();
    deps.rebuildMenu = [this] { ++menuRebuilds; };
    set = std::make_unique<SubViewerSet>(*loop, std::move(deps));
    session.controller = controller.get();
    session.keys = &keys;
    session.focus = &focus;
    session.id = this;
    session.displayName = "OFFICE-PC";
    controller->slots.onRemoteCursor = [this](int x, int y, bool visible, int display) {
      set->routeCursor(this, controller->controlMessages().topology().activeDisplayIndex(), x, y,
                       visible, display);
    };
    peer().clearSent();
  }
  void TearDown() override {
    set.reset();  // every window before the loop
    cursorFactory.reset();
    loop.reset();
  }

  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    loop->setTimer(kPumpTimer, 5ms, [&] {
      if (done() || std::chrono::steady_clock::now() > deadline) loop->quit(0);
    });
    loop->run();
    loop->killTimer(kPumpTimer);
    return done();
  }
  bool runWhilePumping(const std::string& command) {
    std::atomic<bool> finished{false};
    std::atomic<int> status{-1};
    std::thread runner([&] {
      status = std::system(command.c_str());
      finished = true;
    });
    pumpUntil([&] { return finished.load(); }, 30s);
    runner.join();
    return status.load() == 0;
  }
  std::shared_ptr<SubViewer> find(int display) {
    for (const auto& sv : *set->snapshot()) {
      if (sv->displayIndex() == display) return sv;
    }
    return nullptr;
  }
  std::vector<json> inputOfType(const std::string& type) {
    std::vector<json> out;
    for (const std::string& text : peer().sentOn("input")) {
      json m = json::parse(text);
      if (m.value("type", "") == type) out.push_back(std::move(m));
    }
    return out;
  }

  static constexpr gui::EventLoop::TimerId kPumpTimer = 78;
  static inline std::unique_ptr<quendix::testing::PrivateXvfb> xServer;
  static inline std::string savedDisplay;
  std::unique_ptr<gui::EventLoop> loop;
  std::unique_ptr<gui::CursorFactory> cursorFactory;
  std::unique_ptr<SubViewerSet> set;
  KeyBookkeeping keys;
  SessionFocus focus{controller.get()};
  SubViewerSession session;
  int menuRebuilds = 0;
};

TEST_F(SubViewerDisplayTest, FurtherDisplaysOpenTheirWindowsAndShowTheirOwnVideo) {
  viewer::test::CursorLogCapture log;
  std::vector<viewer::SubDisplayInfo> announced;
  controller->slots.onSubDisplays = [&](const std::vector<viewer::SubDisplayInfo>& d) {
    announced = d;
  };
  // Sub-displays open for displays the host announced, once the viewer asked.
  controller->controlMessages().handle(
      json{{"type", "display-list"},
           {"displays", {{{"index", 0}}, {{"index", 1}}, {{"index", 2}}}}});
  controller->controlMessages().topology().setMultiMonitorRequested(true);
  controller->controlMessages().handle(json{{"type", "multimonitor-active"},
                                            {"mainDisplayIndex", 0},
                                            {"displays",
                                             {{{"displayIndex", 0},
                                               {"logicalId", 0},
                                               {"name", "MAIN"},
                                               {"width", 1920},
                                               {"height", 1080}},
                                              {{"displayIndex", 1},
                                               {"logicalId", 1},
                                               {"name", "WIDE"},
                                               {"width", 2560},
                                               {"height", 1440}},
                                              {{"displayIndex", 2},
                                               {"logicalId", 2},
                                               {"name", "SIDE"},
                                               {"width", 1280},
                                               {"height", 1024}}}}});
  ASSERT_EQ(announced.size(), 2u);
  set->createSubViewers(session, announced);
  ASSERT_EQ(set->snapshot()->size(), 2u);
  EXPECT_TRUE(set->multiMonitorActive(this));
  auto wide = find(1);
  auto side = find(2);
  ASSERT_TRUE(wide && side);
  ASSERT_TRUE(pumpUntil([&] {
    return wide->window()->clientSize() == gui::Size{1280, 720} &&
           side->window()->clientSize() == gui::Size{640, 512};
  }));
  // Titled with the host's name, as the viewer window is, never with the monitor's.
  EXPECT_EQ(side->window()->title(), "Quendix Viewer - OFFICE-PC - Screen 3");
  set->refreshTitles(this, "HOST-2", false);
  set->refreshTitles(nullptr, "OTHER", true);  // another session's windows are not touched
  EXPECT_EQ(wide->window()->title(), "Quendix Viewer - HOST-2 - Ekran 2");
  EXPECT_EQ(side->window()->title(), "Quendix Viewer - HOST-2 - Ekran 3");
  set->refreshTitles(this, "OFFICE-PC", true);
  EXPECT_EQ(log.count("Sub-display 2 window created (640x512)"), 1);

  // A 32x32 cursor image for display 2: opaque red.
  viewer::CommittedCursorShape shape;
  shape.revision = 5;
  shape.width = shape.height = 32;
  shape.hotspotX = 10;
  shape.hotspotY = 5;
  shape.pixels.assign(32 * 32 * 4, 0);
  for (size_t i = 0; i < shape.pixels.size(); i += 4) {
    shape.pixels[i + 2] = 255;
    shape.pixels[i + 3] = 255;
  }
  controller->commitCursorShape(2, shape);
  controller->controlMessages().handle(json{
      {"type", "remote-cursor"}, {"x", 400}, {"y", 200}, {"visible", true}, {"displayIndex", 2}});

  // A 1280x720 clip into the 640x512 window: 640x360 with bars of 76 rows.
  quendix::testing::ClipEncoder clip(1280, 720, 30);
  ASSERT_TRUE(clip.ok());
  for (int n = 0; n < 3; ++n) {
    const auto bytes = clip.frame(n, n == 0);
    set->routeFrame(this, 2, bytes.data(), bytes.size(), clip.lastWasKeyframe(), 1280, 720);
  }
  ASSERT_TRUE(pumpUntil([&] { return side->queue().presented() >= 3; }, 30s));
  EXPECT_EQ(wide->queue().presented(), 0u);
  EXPECT_EQ(log.count("SubViewer display=2 FIRST PRESENT (frame=1280x720)"), 1);

  const gui::Window::Rect g = side->window()->geometry();
  ScreenReader screen;
  // The last swap reaches the server after the present is counted: wait for the picture and
  // the cursor on the screen (a busy machine took longer than 200 ms).
  EXPECT_TRUE(pumpUntil(
      [&] {
        const Rgb in = screen.at(g.x + 100, g.y + 300);
        return in.r + in.g + in.b > 60 && screen.at(g.x + 208, g.y + 184).r > 200;
      },
      60s));
  const Rgb bar = screen.at(g.x + 320, g.y + 30);
  EXPECT_LT(bar.r + bar.g + bar.b, 30) << "letterbox";
  const Rgb inside = screen.at(g.x + 100, g.y + 300);
  EXPECT_GT(inside.r + inside.g + inside.b, 60) << "picture";
  // The cursor image's top-left at (200, 176), drawn 16x16.
  const Rgb cursor = screen.at(g.x + 208, g.y + 184);
  EXPECT_GT(cursor.r, 200);
  EXPECT_LT(cursor.g + cursor.b, 60);
  const Rgb beside = screen.at(g.x + 220, g.y + 184);
  EXPECT_FALSE(beside.r > 200 && beside.g + beside.b < 60) << "drawn larger than 16x16";

  // Near the bottom-right corner: clipped to the picture, never over the bar.
  controller->controlMessages().handle(json{
      {"type", "remote-cursor"}, {"x", 1270}, {"y", 710}, {"visible", true}, {"displayIndex", 2}});
  ASSERT_TRUE(pumpUntil([&] {
    const Rgb c = screen.at(g.x + 637, g.y + 433);
    return c.r > 200 && c.g + c.b < 60;
  }));
  const Rgb below = screen.at(g.x + 637, g.y + 440);
  EXPECT_LT(below.r + below.g + below.b, 30) << "the cursor leaked over the letterbox";

  // Over the video the local pointer is the image scaled like the video: 16x16, hotspot
  // (5, 3); without input permission the no-entry sign.
  const std::string focusSide =
      "xdotool search --sync --onlyvisible --name '^Quendix Viewer - OFFICE-PC - Screen 3$' "
      "windowfocus --sync %1 mousemove --window %1 --sync ";
  ASSERT_TRUE(runWhilePumping(focusSide + "300 250"));
  ASSERT_TRUE(pumpUntil([&] {
    const ShownCursor c = shownCursor();
    return c.width == 16 && c.height == 16 && c.hotX == 5 && c.hotY == 3;
  }));
  controller->controlMessages().handle(
      json{{"type", "host-local-input-override"}, {"active", true}, {"holdMs", 600000}});
  ASSERT_TRUE(runWhilePumping(focusSide + "310 260"));
  ASSERT_TRUE(pumpUntil([&] {
    const ShownCursor c = shownCursor();
    return c.width == 16 && c.height == 16 && c.hotX == 8 && c.hotY == 8;
  })) << shownCursor().width
      << "x" << shownCursor().height << " hot " << shownCursor().hotX << "," << shownCursor().hotY;
  controller->controlMessages().handle(
      json{{"type", "host-local-input-override"}, {"active", false}});

  // Clicks and the wheel in the window reach the host with its display index.
  peer().clearSent();
  ASSERT_TRUE(runWhilePumping(
      "xdotool search --sync --onlyvisible --name '^Quendix Viewer - OFFICE-PC - Screen 3$' "
      "windowfocus --sync %1 mousemove --window %1 --sync 320 256 click 1 click 4"));
  ASSERT_TRUE(pumpUntil([&] { return inputOfType("scroll").size() >= 1; }));
  const auto downs = inputOfType("mousedown");
  ASSERT_FALSE(downs.empty());
  EXPECT_EQ(downs.front()["displayIndex"], 2);
  EXPECT_NEAR(downs.front()["normalX"].get<double>(), 0.5, 0.01);
  const auto scrolls = inputOfType("scroll");
  EXPECT_EQ(scrolls.front()["displayIndex"], 2);
  EXPECT_EQ(scrolls.front()["deltaY"].get<double>(), -120.0);
  const auto moves = inputOfType("mousemove");
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back()["displayIndex"], 2);

  // Closing one window stops its thread; the SubViewer stays listed without a window.
  side->window()->requestClose();
  ASSERT_TRUE(pumpUntil([&] { return !side->hasWindow() && !side->threadJoinable(); }));
  EXPECT_EQ(set->snapshot()->size(), 2u);
  EXPECT_TRUE(wide->running());
  // Ending the session's SubViewers joins the rest.
  set->destroySubViewers(this);
  EXPECT_TRUE(set->snapshot()->empty());
  EXPECT_FALSE(wide->threadJoinable());
  EXPECT_FALSE(set->multiMonitorActive(this));
}

// Each SubViewer window carries the session menu strip over its own video, from before the
// first picture on; the video area and the mouse mapping start below it, and a command chosen
// there runs for the SubViewer's own session once the popup has closed.
TEST_F(SubViewerDisplayTest, MenuStripOverItsVideoRunsCommandsForItsSession) {
  set.reset();
  std::vector<std::pair<const void*, int>> commands;
  ControllerMenuTarget target(*controller);
  SubViewerSet::Deps deps;
  deps.queueV2 = true;
  deps.menuSnapshot = [] {
    MenuSnapshot snapshot;
    snapshot.current = MenuSnapshot::Current{};
    snapshot.current->displays = {{1920, 1080}, {1280, 720}};
    return snapshot;
  };
  deps.menuCommand = [&](const void* sessionId, int id) {
    commands.emplace_back(sessionId, id);
    MenuCommandContext context{&target, &target, true, true, nullptr};
    runMenuCommand(id, context, {}, {});
  };
  set = std::make_unique<SubViewerSet>(*loop, std::move(deps));
  viewer::SubDisplayInfo display;
  display.displayIndex = 1;
  display.logicalId = 1;
  display.name = "SIDE";
  display.width = 1280;
  display.height = 720;
  set->createSubViewers(session, {display});
  auto sv = find(1);
  ASSERT_TRUE(sv);
  ASSERT_TRUE(pumpUntil([&] { return sv->window()->clientSize() == gui::Size{640, 360}; }));
  ASSERT_NE(sv->menu(), nullptr);
  EXPECT_TRUE(sv->menu()->attached());
  EXPECT_EQ(sv->videoAreaSize(), (gui::Size{640, 360 - gui::kMenuBarHeight}));
  const gui::MenuModel& model = *sv->menu()->model();
  ASSERT_EQ(model.bar.size(), 4u);
  EXPECT_EQ(model.bar[0].children.size(), 1u) << "a SubViewer's bar has no display list";

  // The strip is there before any picture: light rows over a darker border, black below.
  const gui::Window::Rect g = sv->window()->geometry();
  ScreenReader screen;
  Rgb strip, border, below;
  ASSERT_TRUE(pumpUntil([&] {
    strip = screen.at(g.x + 600, g.y + 5);
    border = screen.at(g.x + 600, g.y + gui::kMenuBarHeight - 1);
    below = screen.at(g.x + 600, g.y + 200);
    return near(strip, 0xF3F3F3) && near(border, 0xC8C8C8) && below.r + below.g + below.b < 30;
  })) << "strip "
      << strip.r << "," << strip.g << "," << strip.b << " border " << border.r << " below "
      << below.r;

  // A 1280x720 clip fills the 640x340 video area below the strip: 604x340 from row 20.
  quendix::testing::ClipEncoder clip(1280, 720, 30);
  ASSERT_TRUE(clip.ok());
  for (int n = 0; n < 3; ++n) {
    const auto bytes = clip.frame(n, n == 0);
    set->routeFrame(this, 1, bytes.data(), bytes.size(), clip.lastWasKeyframe(), 1280, 720);
  }
  ASSERT_TRUE(pumpUntil([&] { return sv->queue().presented() >= 3; }, 30s));
  ASSERT_TRUE(pumpUntil([&] {
    strip = screen.at(g.x + 600, g.y + 5);
    // The clip is a luma ramp that wraps every 256 steps: its brightest point along a run.
    int brightest = 0;
    for (int x = 200; x < 340; x += 4) {
      const Rgb c = screen.at(g.x + x, g.y + 200);
      brightest = std::max(brightest, c.r + c.g + c.b);
    }
    const Rgb bar = screen.at(g.x + 8, g.y + 200);
    return near(strip, 0xF3F3F3) && brightest > 150 && bar.r + bar.g + bar.b < 30;
  }));

  // A click in the middle of the video maps below the strip: (0.5, 0.5).
  const std::string window =
      "xdotool search --sync --onlyvisible --name '^Quendix Viewer - OFFICE-PC - Screen 2$' "
      "windowfocus --sync %1 mousemove --window %1 --sync ";
  peer().clearSent();
  ASSERT_TRUE(runWhilePumping(window + "320 190 click 1"));
  ASSERT_TRUE(pumpUntil([&] { return !inputOfType("mouseup").empty(); }));
  const json down = inputOfType("mousedown").front();
  EXPECT_NEAR(down["normalX"].get<double>(), 0.5, 0.01);
  EXPECT_NEAR(down["normalY"].get<double>(), 0.5, 0.01);
  EXPECT_EQ(down["displayIndex"], 1);

  // Remote > Send Ctrl+Alt+Del from the strip: the command reaches this session's host.
  const gui::StripLayout layout = gui::layoutMenuStrip(model);
  ASSERT_EQ(model.bar[2].label, "Remote");
  int item = -1;
  for (size_t i = 0; i < model.bar[2].children.size(); ++i) {
    if (model.bar[2].children[i].id == menu_id::kCtrlAltDel) item = static_cast<int>(i);
  }
  ASSERT_GE(item, 0);
  const int remoteX = (layout.entries[2].left + layout.entries[2].right) / 2;
  peer().clearSent();
  ASSERT_TRUE(runWhilePumping(window + std::to_string(remoteX) + " 10 click 1"));
  gui::PopupMenu& popup = sv->menu()->popup();
  ASSERT_TRUE(pumpUntil([&] { return popup.isOpen(); }));
  const gui::Point centre = *popup.itemCentre(0, item);
  ASSERT_TRUE(runWhilePumping("xdotool mousemove --sync " + std::to_string(centre.x) + " " +
                              std::to_string(centre.y) + " click 1"));
  ASSERT_TRUE(pumpUntil([&] { return !commands.empty(); }));
  EXPECT_FALSE(popup.isOpen());
  EXPECT_EQ(commands, (std::vector<std::pair<const void*, int>>{{this, menu_id::kCtrlAltDel}}));
  const auto special = inputOfType("special-key");
  ASSERT_EQ(special.size(), 1u);
  EXPECT_EQ(special.front()["key"], "ctrl-alt-del");
  // The menu's clicks never reached the host as mouse input.
  EXPECT_TRUE(inputOfType("mousedown").empty());

  // A rebuild gives every window a fresh bar with its own session's keyboard mode.
  keys.mode = KeyboardMode::kSendCombinations;
  set->rebuildMenus();
  const gui::MenuItem* combinations =
      sv->menu()->model()->findCommand(menu_id::kKeyboardCombinations);
  ASSERT_NE(combinations, nullptr);
  EXPECT_TRUE(combinations->checked);
}

// The legacy path (V2 off): one frame task per frame, freed when refused.
TEST_F(SubViewerDisplayTest, LegacyPathPostsEveryFrameToTheRenderThread) {
  viewer::test::CursorLogCapture log;
  set.reset();
  SubViewerSet::Deps deps;
  deps.queueV2 = false;
  set = std::make_unique<SubViewerSet>(*loop, std::move(deps));
  viewer::SubDisplayInfo display;
  display.displayIndex = 1;
  display.logicalId = 1;
  display.name = "SIDE";
  display.width = 640;
  display.height = 360;
  set->createSubViewers(session, {display});
  auto sv = find(1);
  ASSERT_TRUE(sv);
  quendix::testing::ClipEncoder clip(320, 180, 30);
  for (int n = 0; n < 3; ++n) {
    const auto bytes = clip.frame(n, n == 0);
    set->routeFrame(this, 1, bytes.data(), bytes.size(), clip.lastWasKeyframe(), 320, 180);
  }
  ASSERT_TRUE(pumpUntil([&] { return sv->queue().presented() >= 3; }, 30s));
  EXPECT_EQ(log.count("SubViewer display=1 FIRST FRAME received (size="), 1);
  EXPECT_EQ(log.count("SubViewer display=1 FIRST KEYFRAME received (size="), 1);
  EXPECT_EQ(sv->queue().depth(), 0u);  // the V2 queue stays unused
  set.reset();                         // the viewer's teardown: every render thread joined
  EXPECT_FALSE(sv->threadJoinable());
  EXPECT_FALSE(sv->hasWindow());
}

}  // namespace
}  // namespace quendix::viewer_windows
