// The viewer window on a real display: X input made by xdotool reaches the host as input
// messages on a controller whose peer link records them.
//
// Keyboard focus and the key map belong to the whole X server, and ctest runs other window
// tests beside this one, so the suite starts an X server of its own (falling back to
// $DISPLAY when Xvfb is missing).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PrivateXvfb.h"
#include "XPointerProbe.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/PopupMenu.h"
#include "viewer/ViewerControllerTestSupport.h"
#include "viewer_windows/RemoteCursor.h"
#include "viewer_windows/SessionMenu.h"
#include "viewer_windows/ViewerWindow.h"

namespace quendix::viewer_windows {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using viewer::test::ControllerFixture;
namespace gui = platform::gui;

constexpr const char* kName = "OFFICE-PC";
const std::set<std::string> kInputTypes = {"keydown",   "keyup",  "mousedown", "mouseup",
                                           "mousemove", "scroll", "text-input"};

class ViewerWindowDisplayTest : public ControllerFixture {
 protected:
  static void SetUpTestSuite() {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr) savedDisplay = display;
    xServer = std::make_unique<quendix::testing::PrivateXvfb>();
    if (xServer->name().empty()) {
      xServer.reset();
    } else {
      setenv("DISPLAY", xServer->name().c_str(), 1);
    }
  }
  static void TearDownTestSuite() {
    xServer.reset();
    if (!savedDisplay.empty()) setenv("DISPLAY", savedDisplay.c_str(), 1);
  }

  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') {
      GTEST_SKIP() << "DISPLAY is not set; scripts/test starts Xvfb for these tests";
    }
    std::string error;
    loop = gui::EventLoop::create(&error, platform::systemClock());
    ASSERT_NE(loop, nullptr) << error;
    openSession();
    controller->controlMessages().handle(
        {{"type", "screen-info"}, {"width", 1920}, {"height", 1080}});
    peer().clearSent();
  }
  void TearDown() override {
    window.reset();  // before the loop, as every window must go first
    loop.reset();
  }

  // A window of `width` x `height`: the viewer window leaves room for the menu strip above the
  // video, which these tests set no menu for, so the video asked for is that much shorter.
  std::unique_ptr<ViewerWindow> makeWindow(int width, int height) {
    const int videoWidth = width, videoHeight = height - gui::kMenuBarHeight;
    ViewerWindow::Session session{controller.get(), &keys, &focus, "418027365", kName, true};
    ViewerWindow::Hooks hooks;
    hooks.presentTargetSize = [this](int w, int h) { presentSizes.push_back({w, h}); };
    hooks.subViewersRunning = [this] { return subViewersRunning; };
    hooks.closed = [this] { ++closedFired; };
    hooks.exposed = [this] { ++exposedFired; };
    return ViewerWindow::create(*loop, session, hooks, videoWidth, videoHeight);
  }

  // Runs the loop until `done` holds or `timeout` passes; returns `done()`.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    loop->setTimer(kPumpTimer, 5ms, [&] {
      if (done() || std::chrono::steady_clock::now() > deadline) loop->quit(0);
    });
    loop->run();
    loop->killTimer(kPumpTimer);
    return done();
  }
  // Runs an X client command on another thread while the GUI thread keeps its loop going.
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

  std::vector<std::string> summary() {
    std::vector<std::string> out;
    for (const std::string& text : peer().sentOn("input")) {
      const json m = json::parse(text);
      std::string line = m["type"].get<std::string>();
      if (!kInputTypes.contains(line)) continue;  // the session's own traffic
      if (m.contains("code")) {
        if (m["keyCode"] == 0) continue;  // a focus change's releases
        line += " " + std::to_string(m["keyCode"].get<int>()) + " '" +
                m["code"].get<std::string>() + "'";
      }
      if (m.contains("text")) line += " '" + m["text"].get<std::string>() + "'";
      if (m.contains("button")) line += " " + std::to_string(m["button"].get<int>());
      if (m.contains("deltaY")) line += " " + m["deltaY"].dump();
      if (line == "mousemove") continue;  // checked on their own
      out.push_back(line);
    }
    return out;
  }

  static constexpr gui::EventLoop::TimerId kPumpTimer = 77;
  static inline std::unique_ptr<quendix::testing::PrivateXvfb> xServer;
  static inline std::string savedDisplay;
  std::unique_ptr<gui::EventLoop> loop;
  KeyBookkeeping keys;
  SessionFocus focus{controller.get()};
  std::vector<gui::Size> presentSizes;
  bool subViewersRunning = false;
  int closedFired = 0;
  int exposedFired = 0;
  std::unique_ptr<ViewerWindow> window;
};

TEST_F(ViewerWindowDisplayTest, TypingAndClickingIntoTheWindowReachTheHost) {
  window = makeWindow(800, 600);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->window().title(), "Quendix Viewer - OFFICE-PC - Screen 1");
  ASSERT_EQ(presentSizes.size(), 1u);
  EXPECT_EQ(presentSizes[0], (gui::Size{800, 600}));
  EXPECT_NE(window->glContext(), nullptr) << "the decode thread's context is ready";

  // Focus the window, point at (400, 100) of its 800 x 600 drawable area, click, turn the wheel
  // one notch away, right-click, type two letters, then Ctrl+C.
  ASSERT_TRUE(runWhilePumping(
      "xdotool search --sync --onlyvisible --name '^Quendix Viewer - OFFICE-PC - Screen 1$' "
      "windowfocus --sync %1 mousemove --window %1 400 100 sleep 0.1 click 1 click 4 click 3 "
      "sleep 0.1 type --delay 30 hi && xdotool key --delay 30 ctrl+c"));
  const std::vector<std::string> expected = {
      "mousedown 0", "mouseup 0", "scroll -120.0", "mousedown 2", "mouseup 2", "keydown 72 ''",
      "text-input 'h'", "keyup 72 ''", "keydown 73 ''", "text-input 'i'", "keyup 73 ''",
      "keydown 162 'ControlLeft'", "keydown 67 'KeyC'",
      // xdotool lets go in the order it pressed; C still carries the code it went down with.
      "keyup 162 'ControlLeft'", "keyup 67 'KeyC'"};
  EXPECT_TRUE(pumpUntil([&] { return summary().size() >= expected.size(); }));
  EXPECT_EQ(summary(), expected);

  // The picture is 800 x 450 with bars of 75 pixels; the pointer's own move and the click
  // carry the same normalised point.
  const std::string move =
      R"({"normalX":0.5,"normalY":0.05555555555555555,"screenHeight":1080,"screenWidth":1920,"type":"mousemove"})";
  const std::string click =
      R"({"button":0,"normalX":0.5,"normalY":0.05555555555555555,"type":"mousedown"})";
  const std::vector<std::string> sent = peer().sentOn("input");
  EXPECT_NE(std::find(sent.begin(), sent.end(), move), sent.end());
  EXPECT_NE(std::find(sent.begin(), sent.end(), click), sent.end());
}

TEST_F(ViewerWindowDisplayTest, LosingTheKeyboardReleasesTheModifiers) {
  window = makeWindow(800, 600);
  ASSERT_NE(window, nullptr);
  gui::WindowSpec spec;
  spec.title = "Another program";
  spec.width = 200;
  spec.height = 100;
  auto other = gui::Window::create(*loop, spec, {});
  ASSERT_NE(other, nullptr);
  other->show();
  ASSERT_TRUE(runWhilePumping(
      "xdotool search --sync --onlyvisible --name '^Quendix Viewer - OFFICE-PC - Screen 1$' "
      "windowfocus --sync %1 && sleep 0.1 && "
      "xdotool search --sync --onlyvisible --name '^Another program$' windowfocus --sync %1"));
  const auto releases = [&] {
    std::vector<std::string> codes;
    for (const std::string& text : peer().sentOn("input")) {
      const json m = json::parse(text);
      if (m["type"] == "keyup" && m["keyCode"] == 0) codes.push_back(m["code"]);
    }
    return codes;
  };
  EXPECT_TRUE(pumpUntil([&] { return releases().size() >= 8; }));
  pumpUntil([] { return false; }, 200ms);
  // X may move the focus back and forth on the way (each blur releases again): every blur
  // gives the eight releases whole and in order.
  const std::vector<std::string> eight = {"ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight",
                                          "AltLeft",     "AltRight",     "MetaLeft",  "MetaRight"};
  const std::vector<std::string> seen = releases();
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.size() % eight.size(), 0u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], eight[i % eight.size()]) << i;
  EXPECT_FALSE(focus.anyFocused());
  other.reset();
}

TEST_F(ViewerWindowDisplayTest, AltGrArrivesAsLeftControlThenRightAlt) {
  if (!xServer) GTEST_SKIP() << "changes the key map: needs an X server of its own";
  ASSERT_TRUE(runWhilePumping("setxkbmap -layout tr"));
  window = makeWindow(800, 600);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(runWhilePumping(
      "xdotool search --sync --onlyvisible --name '^Quendix Viewer - OFFICE-PC - Screen 1$' "
      "windowfocus --sync %1 sleep 0.1 keydown --delay 30 ISO_Level3_Shift key --delay 30 e "
      "keyup --delay 30 ISO_Level3_Shift"));
  const std::vector<std::string> expected = {"keydown 162 'ControlLeft'",
                                             "keydown 165 'AltRight'",
                                             "keydown 69 ''",
                                             "text-input '\xE2\x82\xAC'",
                                             "keyup 69 ''",
                                             "keyup 165 'AltRight'",
                                             "keyup 162 'ControlLeft'"};
  EXPECT_TRUE(pumpUntil([&] { return summary().size() >= expected.size(); }));
  EXPECT_EQ(summary(), expected);
  (void)runWhilePumping("setxkbmap -layout us");
}

TEST_F(ViewerWindowDisplayTest, FullScreenCoversTheDisplayAndComesBack) {
  window = makeWindow(800, 600);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return window->clientSize() == gui::Size{800, 600}; }));
  EXPECT_TRUE(pumpUntil([&] { return exposedFired > 0; })) << "a shown window asks for a picture";
  const gui::Window::Rect before = window->window().geometry();
  const gui::Window::Rect display = window->window().displayBoundsNearest();

  window->toggleFullscreen();
  EXPECT_TRUE(window->fullscreen());
  EXPECT_TRUE(pumpUntil([&] {
    return !presentSizes.empty() && presentSizes.back() == gui::Size{display.width, display.height};
  })) << "the present target follows the new size";
  EXPECT_EQ(window->clientSize(), (gui::Size{display.width, display.height}));

  window->toggleFullscreen();
  EXPECT_FALSE(window->fullscreen());
  EXPECT_TRUE(pumpUntil([&] { return presentSizes.back() == gui::Size{800, 600}; }));
  const gui::Window::Rect after = window->window().geometry();
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  EXPECT_EQ(summary(), std::vector<std::string>{}) << "no key of this reaches the host";
}

TEST_F(ViewerWindowDisplayTest, FullScreenStateBelongsToEachWindow) {
  window = makeWindow(800, 600);
  auto other = makeWindow(640, 480);
  ASSERT_NE(window, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return other->clientSize() == gui::Size{640, 480}; }));
  const gui::Window::Rect otherBefore = other->window().geometry();

  window->toggleFullscreen();
  other->toggleFullscreen();
  other->toggleFullscreen();  // back to its own place, not the first window's
  pumpUntil([&] { return false; }, 200ms);
  EXPECT_TRUE(window->fullscreen());
  EXPECT_FALSE(other->fullscreen());
  const gui::Window::Rect otherAfter = other->window().geometry();
  EXPECT_EQ(otherAfter.x, otherBefore.x);
  EXPECT_EQ(otherAfter.width, 640);
  EXPECT_EQ(otherAfter.height, 480);
  other.reset();
}

TEST_F(ViewerWindowDisplayTest, ClosingDisconnectsUnlessASubViewerRuns) {
  subViewersRunning = true;
  window = makeWindow(800, 600);
  ASSERT_NE(window, nullptr);
  window->window().requestClose();
  EXPECT_TRUE(window->closed());
  EXPECT_EQ(closedFired, 1);
  EXPECT_TRUE(controller->connected()) << "a SubViewer of the session still runs";
  EXPECT_TRUE(window->window().isAlive()) << "hidden, destroyed only by its owner";

  subViewersRunning = false;
  auto second = makeWindow(800, 600);
  ASSERT_NE(second, nullptr);
  second->close();
  second->close();
  EXPECT_EQ(closedFired, 2);
  EXPECT_FALSE(controller->connected());
  EXPECT_FALSE(controller->anyThreadJoinable());
  second.reset();
}

// Moving the mouse over the picture shows the host's cursor as it is now, scaled like the
// video; over the strip and the bars the local arrow comes back; without input permission
// the pointer over the picture is the no-entry sign.
TEST_F(ViewerWindowDisplayTest, PointerMotionOverTheVideoShowsTheRemoteCursor) {
  using quendix::testing::shownCursor;
  using quendix::testing::ShownCursor;
  // No window yet: the pointer shows the root window's shape, which a window's default
  // arrow inherits.
  const ShownCursor arrow = shownCursor();
  const std::unique_ptr<gui::CursorFactory> factory = gui::CursorFactory::create();
  ASSERT_NE(factory, nullptr);
  NativeCursorCache cursors(*factory, "native-cursor-main");
  // The window goes before the cursors it shows.
  struct CloseFirst {
    std::unique_ptr<ViewerWindow>& window;
    ~CloseFirst() { window.reset(); }
  } closeFirst{window};
  window = makeWindow(800, 600);
  ASSERT_NE(window, nullptr);
  window->setNativeCursors(&cursors);
  MenuSnapshot snapshot;
  snapshot.current = MenuSnapshot::Current{};
  window->setMenu(buildViewerMenu(snapshot));
  ASSERT_TRUE(pumpUntil([&] { return window->clientSize() == gui::Size{800, 600}; }));

  // A 32x32 image with hotspot (10, 5) on the 1920x1080 screen: the picture is 800x450 in
  // the 800x580 area below the strip, rows 85 to 534, so the pointer is 13x13, hotspot (4, 2).
  viewer::CommittedCursorShape shape;
  shape.revision = 3;
  shape.width = shape.height = 32;
  shape.hotspotX = 10;
  shape.hotspotY = 5;
  shape.pixels.assign(32 * 32 * 4, 0xFF);
  controller->commitCursorShape(
      std::max(0, controller->controlMessages().topology().activeDisplayIndex()), shape);
  const ShownCursor remote{13, 13, 4, 2};
  ASSERT_NE(arrow, remote);

  const gui::Window::Rect g = window->window().geometry();
  const auto moveTo = [&](int x, int y) {
    return runWhilePumping("xdotool mousemove --sync " + std::to_string(g.x + x) + " " +
                           std::to_string(g.y + y));
  };
  const struct {
    int x, y;
    bool overPicture;
  } kPath[] = {{420, 320, true}, {420, 10, false}, {430, 86, true},
               {430, 80, false}, {440, 534, true}, {440, 536, false}};
  for (const auto& step : kPath) {
    ASSERT_TRUE(moveTo(step.x, step.y));
    const ShownCursor expected = step.overPicture ? remote : arrow;
    EXPECT_TRUE(pumpUntil([&] { return shownCursor() == expected; }))
        << "at (" << step.x << ", " << step.y << "): " << shownCursor();
  }

  controller->controlMessages().handle(
      json{{"type", "host-local-input-override"}, {"active", true}, {"holdMs", 600000}});
  ASSERT_TRUE(moveTo(450, 300));
  EXPECT_TRUE(pumpUntil([&] {
    return shownCursor() == ShownCursor{16, 16, 8, 8};
  })) << shownCursor();
}

}  // namespace
}  // namespace quendix::viewer_windows
