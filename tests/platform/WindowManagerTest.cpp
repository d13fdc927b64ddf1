// A window under a real window manager (openbox on a private Xvfb): the smallest size reaches
// the manager, so a tiling request cannot shrink the window below it, and a window taken out
// of full screen comes back where it was, however often, not shifted by the manager's frame.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "PrivateOpenbox.h"
#include "PrivateXvfb.h"
#include "platform/Clock.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/Window.h"

namespace quendix::platform::gui {
namespace {

using namespace std::chrono_literals;

class WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    wm_ = std::make_unique<testing::PrivateOpenbox>(xvfb_.name());
    if (!wm_->running()) GTEST_SKIP() << "openbox is not installed (scripts/install-deps)";
    std::string error;
    loop_ = EventLoop::create(&error, systemClock());
    ASSERT_NE(loop_, nullptr) << error;
  }
  void TearDown() override {
    window_.reset();
    loop_.reset();
    wm_.reset();
  }

  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool met = done();
    if (met) return true;
    loop_->setTimer(kPumpTimer, 10ms, [&] {
      met = done();
      if (met || std::chrono::steady_clock::now() > deadline) loop_->quit(0);
    });
    (void)loop_->run();
    loop_->killTimer(kPumpTimer);
    return met;
  }
  // Waits until the geometry has held still for a while: the manager's last move is in.
  Window::Rect settled() {
    Window::Rect last = window_->geometry();
    auto stableSince = std::chrono::steady_clock::now();
    (void)pumpUntil([&] {
      const Window::Rect now = window_->geometry();
      if (now.x != last.x || now.y != last.y || now.width != last.width ||
          now.height != last.height) {
        last = now;
        stableSince = std::chrono::steady_clock::now();
      }
      return std::chrono::steady_clock::now() - stableSince > 400ms;
    });
    return last;
  }

  void open(const WindowSpec& spec) {
    window_ = Window::create(*loop_, spec, {});
    ASSERT_NE(window_, nullptr);
    window_->show();
    ASSERT_TRUE(pumpUntil([&] { return window_->geometry().width > 0; }));
  }

  // The X id of the window titled `title`, as another client (the desktop's tiler) sees it.
  xcb_window_t xid(const std::string& title) {
    const std::string command = "DISPLAY=" + xvfb_.name() + " xdotool search --name '^" + title +
                                "$' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    (void)::pclose(pipe);
    return read ? static_cast<xcb_window_t>(std::strtoul(line, nullptr, 10)) : 0;
  }

  static constexpr EventLoop::TimerId kPumpTimer = 0x7E570011;
  testing::PrivateXvfb xvfb_;
  std::unique_ptr<testing::PrivateOpenbox> wm_;
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<Window> window_;
};

TEST_F(WindowManagerTest, ATilingRequestStopsAtTheMinimumSize) {
  WindowSpec spec;
  spec.title = "qx-minimum";
  spec.x = 100;
  spec.y = 100;
  spec.width = 1000;
  spec.height = 800;
  spec.minWidth = 1000;
  spec.minHeight = 800;
  ASSERT_NO_FATAL_FAILURE(open(spec));
  EXPECT_EQ(window_->minimumSize(), (Size{1000, 800}));
  const xcb_window_t id = xid(spec.title);
  ASSERT_NE(id, 0u);

  // Half of a 1920x1080 screen's width, less than the minimum height: asked by another client.
  xcb_connection_t* tiler = xcb_connect(xvfb_.name().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(tiler), 0);
  const uint32_t values[] = {700, 500};
  xcb_configure_window(tiler, id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
  xcb_flush(tiler);
  const Window::Rect after = settled();
  xcb_disconnect(tiler);
  EXPECT_GE(after.width, 1000);
  EXPECT_GE(after.height, 800);
}

TEST_F(WindowManagerTest, BackFromFullScreenTheWindowIsWhereItWas) {
  WindowSpec spec;
  spec.title = "qx-fullscreen";
  spec.x = 300;
  spec.y = 200;
  spec.width = 800;
  spec.height = 600;
  ASSERT_NO_FATAL_FAILURE(open(spec));
  const Window::Rect before = settled();
  ASSERT_GT(before.width, 0);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // As the viewer window does it.
    const SavedGeometry saved = window_->saveGeometry();
    const Window::Rect bounds = window_->displayBoundsNearest();
    window_->setGeometry(bounds.x, bounds.y, bounds.width, bounds.height);
    window_->setFullscreen(true);
    ASSERT_TRUE(pumpUntil([&] { return window_->geometry().width == bounds.width; }));
    (void)settled();
    window_->setFullscreen(false);
    window_->restoreGeometry(saved);
    const Window::Rect back = settled();
    EXPECT_EQ(back.x, before.x);
    EXPECT_EQ(back.y, before.y);
    EXPECT_EQ(back.width, before.width);
    EXPECT_EQ(back.height, before.height);
  }
}

}  // namespace
}  // namespace quendix::platform::gui
