// The viewer window on an X server of its own: while connected and focused it holds the
// keyboard, so the system's shortcuts reach the host; full screen is the system's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PrivateXvfb.h"
#include "platform/gui/EventLoop.h"
#include "viewer/ViewerControllerTestSupport.h"
#include "viewer_windows/ViewerWindow.h"
#include "viewer_windows/XRootWatcher.h"

namespace quendix::viewer_windows {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quendix::testing::RootWatcher;
using viewer::test::ControllerFixture;
namespace gui = platform::gui;

// xdotool reads the name as a regular expression, and the anchors keep it from matching a longer
// title.
constexpr const char* kTitle = "^Quendix Viewer - OFFICE-PC - Screen 1$";

// Every test builds its own fixture and so its own X server, which keeps a keyboard grab or a
// focus change from leaking into another test. Keys made by xdotool enter through that server,
// pass the loop and the window, and end as messages recorded by the peer, where keyDowns() reads
// them.
class ViewerWindowGrabTest : public ControllerFixture {
 protected:
  void SetUp() override {
    if (xServer_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    // Set before the loop is created and before any command runs, because xdotool inherits this
    // environment.
    setenv("DISPLAY", xServer_.name().c_str(), 1);
    std::string error;
    loop = gui::EventLoop::create(&error, platform::systemClock());
    ASSERT_NE(loop, nullptr) << error;
    openSession();
    controller->controlMessages().handle(
        {{"type", "screen-info"}, {"width", 1920}, {"height", 1080}});
    peer().clearSent();
    ViewerWindow::Session session{controller.get(), &keys, &focus, "418027365", "OFFICE-PC", true};
    window = ViewerWindow::create(*loop, session, ViewerWindow::Hooks{}, 800, 600);
    ASSERT_NE(window, nullptr);
    // Only the width is compared: 600 is the height of the video, and the window adds the menu
    // strip to it.
    ASSERT_TRUE(pumpUntil([&] { return window->clientSize().width == 800; }));
  }
  void TearDown() override {
    window.reset();
    loop.reset();
  }

  // Pumps the loop until `done`; the bound only ends a wait for what never comes (a loaded
  // machine with sanitizer builds takes seconds for a round trip through the X server).
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested on the timer and once more after the loop ends, so it must be cheap
    // and repeatable. On a timeout that last test gives the result, normally false.
    loop->setTimer(kPumpTimer, 5ms, [&] {
      if (done() || std::chrono::steady_clock::now() > deadline) loop->quit(0);
    });
    loop->run();
    loop->killTimer(kPumpTimer);
    return done();
  }
  // The command needs its own thread: xdotool's --sync options wait for the window to change,
  // which can depend on this thread handling events. The status is stored before the flag, so a
  // finished command always has its result ready. The join also covers a timeout, since the thread
  // uses this function's locals.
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
  uint32_t windowId() {
    // Reads the first line of output, a decimal id such as "4194307", with strtoul stopping at the
    // newline. No output gives 0, which is never a window's id in X.
    FILE* pipe = ::popen((std::string("xdotool search --name '") + kTitle + "'").c_str(), "r");
    char buffer[64] = {};
    const bool read = pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr;
    if (pipe != nullptr) (void)::pclose(pipe);
    return read ? static_cast<uint32_t>(std::strtoul(buffer, nullptr, 10)) : 0;
  }
  std::vector<std::string> keyDowns() {
    std::vector<std::string> out;
    for (const std::string& text : peer().sentOn("input")) {
      const json m = json::parse(text);
      if (m["type"] == "keydown" && m.contains("code")) out.push_back(m["code"].get<std::string>());
    }
    return out;
  }

  static constexpr gui::EventLoop::TimerId kPumpTimer = 78;
  // Declared first, so it is destroyed after the loop and the window that use it.
  quendix::testing::PrivateXvfb xServer_;
  std::unique_ptr<gui::EventLoop> loop;
  KeyBookkeeping keys;
  SessionFocus focus{controller.get()};
  std::unique_ptr<ViewerWindow> window;
};

TEST_F(ViewerWindowGrabTest, TheKeyboardIsHeldWhileFocusedAndConnectedOnly) {
  RootWatcher x(xServer_.name());
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(runWhilePumping(std::string("xdotool search --sync --onlyvisible --name '") + kTitle +
                              "' windowfocus --sync %1"));
  EXPECT_TRUE(pumpUntil([&] { return x.keyboardHeldElsewhere(); }))
      << "focused and connected, the window holds the keyboard";
  // The system's shortcuts are the host's while it does.
  ASSERT_TRUE(runWhilePumping("xdotool key --delay 30 alt+Tab alt+F4"));
  // Two chords of two keys make four key-downs. The result is not checked here: if fewer arrive,
  // the wait runs out and the checks below report which key is absent.
  pumpUntil([&] { return keyDowns().size() >= 4; });
  const std::vector<std::string> downs = keyDowns();
  EXPECT_NE(std::find(downs.begin(), downs.end(), "Tab"), downs.end());
  EXPECT_NE(std::find(downs.begin(), downs.end(), "F4"), downs.end());
  EXPECT_FALSE(window->closed()) << "Alt+F4 is the host's, not this window's";

  // Another window takes the focus: the grab goes with it.
  gui::WindowSpec spec;
  spec.title = "Another program";
  spec.width = 200;
  spec.height = 100;
  auto other = gui::Window::create(*loop, spec, {});
  ASSERT_NE(other, nullptr);
  other->show();
  ASSERT_TRUE(runWhilePumping(
      "xdotool search --sync --onlyvisible --name '^Another program$' windowfocus --sync %1"));
  EXPECT_TRUE(pumpUntil([&] { return !x.keyboardHeldElsewhere(); }));

  // Back, then disconnected: the next key lets go.
  ASSERT_TRUE(runWhilePumping(std::string("xdotool search --sync --onlyvisible --name '") + kTitle +
                              "' windowfocus --sync %1"));
  EXPECT_TRUE(pumpUntil([&] { return x.keyboardHeldElsewhere(); }));
  controller->disconnect();
  ASSERT_FALSE(controller->connected());
  ASSERT_TRUE(runWhilePumping("xdotool key --delay 30 a"));
  EXPECT_TRUE(pumpUntil([&] { return !x.keyboardHeldElsewhere(); }));
  other.reset();
}

TEST_F(ViewerWindowGrabTest, FullScreenIsTheSystemsFullScreen) {
  RootWatcher x(xServer_.name());
  ASSERT_TRUE(x.ok());
  const uint32_t id = windowId();
  ASSERT_NE(id, 0u);
  // Atom numbers are assigned by each server, so they are looked up on the one the window uses.
  const xcb_atom_t state = x.atom("_NET_WM_STATE");
  const xcb_atom_t fullscreen = x.atom("_NET_WM_STATE_FULLSCREEN");
  constexpr uint32_t kRemove = 0, kAdd = 1;
  const auto asked = [&](uint32_t action) {
    return x.received(id, state, [&](const RootWatcher::Message& m) {
      // One request can name two states, so full screen may sit in either slot: an add matches as
      // {1, fullscreen, 0} or as {1, other, fullscreen}.
      return m.data[0] == action && (m.data[1] == fullscreen || m.data[2] == fullscreen);
    });
  };

  const gui::Size windowed = window->clientSize();
  window->toggleFullscreen();
  EXPECT_TRUE(window->fullscreen());
  EXPECT_TRUE(window->window().isFullscreen());
  EXPECT_TRUE(pumpUntil([&] { return asked(kAdd); }))
      << "the window manager is asked for full screen, above its panels";

  window->toggleFullscreen();
  EXPECT_FALSE(window->window().isFullscreen());
  // The earlier add request cannot satisfy this wait, because its action is 1 and not 0.
  EXPECT_TRUE(pumpUntil([&] { return asked(kRemove); }));
  EXPECT_TRUE(pumpUntil([&] { return window->clientSize() == windowed; }));
}

}  // namespace
}  // namespace quendix::viewer_windows
