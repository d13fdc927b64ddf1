// The Connection Request dialog answers the first click a user makes on it: a real press and
// release from the X server, with no pointer motion over the window before it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "MainWindowFixture.h"
#include "ui/HitIds.h"
#include "ui/UIRenderer.h"

namespace quendix::app::test {
namespace {

using namespace std::chrono_literals;

class ApprovalClickTest : public MainWindowFixture {
 protected:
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
  // Runs `command` while the window takes in nothing: what it causes waits in the queue.
  int runUnseen(const std::string& command) {
    return std::system(("DISPLAY=" + xvfb_.name() + " " + command).c_str());
  }
  bool centreOf(int id, int& x, int& y) {
    for (const ui::HitRect& hit : window_->ui()->hitRects()) {
      if (hit.id != id) continue;
      x = static_cast<int>((hit.rect.left + hit.rect.right) / 2);
      y = static_cast<int>((hit.rect.top + hit.rect.bottom) / 2);
      return true;
    }
    return false;
  }
  bool pointerAt(int& x, int& y) {
    const std::string where =
        firstLineOf("xdotool getmouselocation --shell | head -2 | tr '\\n' ' '");
    return std::sscanf(where.c_str(), "X=%d Y=%d", &x, &y) == 2;
  }
  // Until the window has taken in its own move to (x, y).
  bool windowSeenAt(int x, int y) {
    return pumpUntil(
        [&] {
          const platform::gui::Window::Rect at = window_->window().geometry();
          return at.x == x && at.y == y;
        },
        kEventWait);
  }
};

enum class Arrival {
  kPointerMoved,  // the pointer is moved onto the button
  kWindowMoved,   // the window is moved so that the button lies under the resting pointer
  // The pointer's last motion over the window and the window's move are taken in together, as
  // when the window is busy while both happen: the motion is relative to where the window was.
  kMovedWithMotionUnseen,
};

// The pointer rests where the button will be before the dialog opens, as when a request comes
// in while the user is away; the first press there is the answer.
TEST_F(ApprovalClickTest, OnePressOnAcceptWithNoMotionBeforeApproves) {
  const struct {
    Arrival arrival;
    const char* name;
  } cases[] = {
      {Arrival::kWindowMoved, "window moved under the pointer"},
      {Arrival::kPointerMoved, "pointer moved onto the button"},
      {Arrival::kMovedWithMotionUnseen, "motion and move taken in together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui::UIRenderer& ui = *window_->ui();
    int approved = 0;
    int rejected = 0;
    ui.onApprove = [&] {
      ++approved;
      ui.dismissApprovalDialog();
    };
    ui.onReject = [&] { ++rejected; };
    const int framesBefore = window_->renderCount();
    ui.showApprovalDialog("Ayşe", "", ui::AdInfo{});
    ui.invalidate();
    int x = 0, y = 0;
    ASSERT_TRUE(pumpUntil(
        [&] { return window_->renderCount() > framesBefore && centreOf(ui::hit::kApprove, x, y); },
        kEventWait));
    const xcb_window_t id = mainWindowId();
    ASSERT_NE(id, 0u);
    const std::string window = std::to_string(id);
    const platform::gui::Window::Rect origin = window_->window().geometry();
    if (c.arrival == Arrival::kPointerMoved) {
      ASSERT_EQ(runWhilePumping("xdotool mousemove --window " + window + " " + std::to_string(x) +
                                " " + std::to_string(y)),
                0);
    } else if (c.arrival == Arrival::kWindowMoved) {
      // The pointer stays put; the window is placed so that Accept lies under it.
      int px = 0, py = 0;
      ASSERT_TRUE(pointerAt(px, py));
      ASSERT_EQ(runWhilePumping("xdotool windowmove --sync " + window + " " +
                                std::to_string(px - x) + " " + std::to_string(py - y)),
                0);
      ASSERT_TRUE(windowSeenAt(px - x, py - y));
    } else {
      // The pointer comes to rest below Accept, on nothing that takes a click; the window then
      // moves down under it by as much, so that Accept lies under the pointer.
      const int below = 150;
      ASSERT_EQ(ui.clickHitTest(static_cast<float>(x), static_cast<float>(y + below)), 0);
      ASSERT_EQ(mainWindowHitTest(x, y + below, origin.width, origin.height), HitCode::kClient);
      const int px = origin.x + x, py = origin.y + y + below;
      ASSERT_EQ(runUnseen("xdotool mousemove --sync " + std::to_string(px) + " " +
                          std::to_string(py) + " && xdotool windowmove --sync " + window + " " +
                          std::to_string(origin.x) + " " + std::to_string(origin.y + below)),
                0);
      ASSERT_TRUE(windowSeenAt(origin.x, origin.y + below));
    }
    // Accept is under the pointer, where the frame the window shows has it.
    int ax = 0, ay = 0, px = 0, py = 0;
    ASSERT_TRUE(centreOf(ui::hit::kApprove, ax, ay));
    EXPECT_EQ(ax, x);
    EXPECT_EQ(ay, y);
    ASSERT_TRUE(pointerAt(px, py));
    const platform::gui::Window::Rect at = window_->window().geometry();
    EXPECT_EQ(px - at.x, x);
    EXPECT_EQ(py - at.y, y);
    ASSERT_EQ(runWhilePumping("xdotool click 1"), 0);
    EXPECT_TRUE(pumpUntil([&] { return approved > 0; }, kEventWait)) << "the first click on Accept";
    EXPECT_EQ(approved, 1);
    EXPECT_EQ(rejected, 0);
    ui.dismissApprovalDialog();
    ui.onApprove = nullptr;
    ui.onReject = nullptr;
  }
}

}  // namespace
}  // namespace quendix::app::test
