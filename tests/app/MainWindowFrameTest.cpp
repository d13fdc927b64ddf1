// The main window's own frame on a private Xvfb: its smallest size is the window manager's to
// keep, and a double click on its caption maximises and restores it.
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "MainWindowFixture.h"
#include "ui/UIRenderer.h"

namespace quendix::app::test {
namespace {

using namespace std::chrono_literals;

class MainWindowFrameTest : public MainWindowFixture {
 protected:
  // Runs a command on the test's display on another thread while the loop runs.
  int runWhilePumping(const std::string& command) {
    std::atomic<bool> finished{false};
    std::atomic<int> status{-1};
    std::thread runner([&] {
      status = std::system(("DISPLAY=" + xvfb_.name() + " " + command).c_str());
      finished = true;
    });
    (void)pumpUntil([&] { return finished.load(); }, 20s);
    runner.join();
    return status.load();
  }
};

TEST_F(MainWindowFrameTest, TheWindowManagerIsToldTheMinimumSize) {
  const xcb_window_t id = mainWindowId();
  ASSERT_NE(id, 0u);
  xcb_connection_t* c = xcb_connect(xvfb_.name().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_get_property_reply_t* hints = xcb_get_property_reply(
      c, xcb_get_property(c, 0, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18),
      nullptr);
  ASSERT_NE(hints, nullptr);
  ASSERT_GE(xcb_get_property_value_length(hints), 7 * 4);
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(hints));
  constexpr uint32_t kMinSize = 1u << 4;  // PMinSize
  EXPECT_NE(v[0] & kMinSize, 0u) << "no minimum size among the hints";
  EXPECT_EQ(v[5], 1000u);
  EXPECT_EQ(v[6], 800u);
  free(hints);
  xcb_disconnect(c);
}

TEST_F(MainWindowFrameTest, ADoubleClickOnTheCaptionMaximisesAndRestores) {
  const xcb_window_t id = mainWindowId();
  ASSERT_NE(id, 0u);
  ui::UIRenderer& ui = *window_->ui();
  ui.invalidate();
  pump(200);
  // A caption point that carries no control of the UI.
  const int x = window_->window().clientSize().width / 2;
  const int y = MainWindow::kCaptionHeight / 2;
  ASSERT_EQ(ui.hitTest(static_cast<float>(x), static_cast<float>(y)), 0);
  const platform::gui::Window::Rect before = window_->window().geometry();
  const std::string doubleClick = "xdotool mousemove --window " + std::to_string(id) + " " +
                                  std::to_string(x) + " " + std::to_string(y) +
                                  " click --repeat 2 --delay 80 1";

  ASSERT_EQ(runWhilePumping(doubleClick), 0);
  ASSERT_TRUE(pumpUntil([&] { return window_->isMaximized(); }, kEventWait));
  ASSERT_TRUE(pumpUntil([&] { return window_->window().geometry().width == 1920; }, kEventWait));
  EXPECT_EQ(window_->window().geometry().height, 1080);

  pump(600);  // past the double-click time: the next pair is a double click of its own
  ASSERT_EQ(runWhilePumping(doubleClick), 0);
  ASSERT_TRUE(pumpUntil([&] { return !window_->isMaximized(); }, kEventWait));
  ASSERT_TRUE(pumpUntil(
      [&] { return window_->window().geometry().width == before.width; }, kEventWait));
  EXPECT_EQ(window_->window().geometry().height, before.height);
}

}  // namespace
}  // namespace quendix::app::test
