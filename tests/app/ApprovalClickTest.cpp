// The Connection Request dialog answers the first click a user makes on it: a real press and
// release from the X server, with no pointer motion over the window before it.
#include <gtest/gtest.h>

#include <atomic>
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
  bool centreOf(int id, int& x, int& y) {
    for (const ui::HitRect& hit : window_->ui()->hitRects()) {
      if (hit.id != id) continue;
      x = static_cast<int>((hit.rect.left + hit.rect.right) / 2);
      y = static_cast<int>((hit.rect.top + hit.rect.bottom) / 2);
      return true;
    }
    return false;
  }
};

// The pointer rests where the button will be before the dialog opens, as when a request comes
// in while the user is away; the first press there is the answer.
TEST_F(ApprovalClickTest, OnePressOnAcceptWithNoMotionBeforeApproves) {
  for (const bool viaPointerMove : {false, true}) {
    SCOPED_TRACE(viaPointerMove ? "pointer moved onto the button" : "window moved under the pointer");
    ui::UIRenderer& ui = *window_->ui();
    int approved = 0;
    int rejected = 0;
    ui.onApprove = [&] {
      ++approved;
      ui.dismissApprovalDialog();
    };
    ui.onReject = [&] { ++rejected; };
    ui.showApprovalDialog("Ayşe", "", ui::AdInfo{});
    ui.invalidate();
    int x = 0, y = 0;
    ASSERT_TRUE(pumpUntil([&] { return centreOf(ui::hit::kApprove, x, y); }, kEventWait));
    const xcb_window_t id = mainWindowId();
    ASSERT_NE(id, 0u);
    const std::string window = std::to_string(id);
    if (viaPointerMove) {
      ASSERT_EQ(runWhilePumping("xdotool mousemove --window " + window + " " + std::to_string(x) +
                                " " + std::to_string(y)),
                0);
    } else {
      // The pointer stays put; the window is placed so that Accept lies under it.
      const std::string where = firstLineOf("xdotool getmouselocation --shell | head -2 | "
                                            "tr '\\n' ' '");
      int px = 0, py = 0;
      ASSERT_EQ(std::sscanf(where.c_str(), "X=%d Y=%d", &px, &py), 2) << where;
      ASSERT_EQ(runWhilePumping("xdotool windowmove --sync " + window + " " +
                                std::to_string(px - x) + " " + std::to_string(py - y)),
                0);
    }
    pump(300);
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
