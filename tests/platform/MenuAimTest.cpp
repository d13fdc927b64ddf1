// A submenu stays open while the pointer heads for it across other rows, as desktop menus keep
// theirs: the popups on an X server of the test's own, the pointer moved by xdotool, and the
// loop on a clock that moves only when the test says (the grace cannot run out by itself on a
// busy machine).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "PrivateXvfb.h"
#include "platform/fake/FakeClock.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/MenuModel.h"
#include "platform/gui/PopupMenu.h"

namespace quendix::platform::gui {
namespace {

using namespace std::chrono_literals;
using Item = MenuItem;

constexpr int kEnd = 12;

class MenuAimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    std::string error;
    loop_ = EventLoop::create(&error, clock_);
    ASSERT_NE(loop_, nullptr) << error;
    popup_ = std::make_unique<PopupMenu>(*loop_);
    model_.bar = {Item::submenu(
        "Remote",
        {Item::command("Alpha", 1),
         Item::submenu("Send Key", {Item::command("Home", 11), Item::command("End", kEnd),
                                    Item::command("Page Up", 13), Item::command("Page Down", 14)}),
         Item::command("Beta", 2), Item::command("Gamma", 3)})};
  }
  void TearDown() override {
    popup_.reset();
    loop_.reset();
  }

  // Runs the loop until `done` (asked at least every half second) or 30 s of real time.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    (void)loop_->runUntil([&] { return done() || std::chrono::steady_clock::now() > deadline; });
    return done();
  }
  bool pointer(const std::string& moves) {
    std::atomic<bool> finished{false};
    int status = -1;
    std::thread runner([&] {
      status = std::system(("DISPLAY=" + xvfb_.name() + " timeout 20 xdotool " + moves).c_str());
      finished = true;
    });
    (void)pumpUntil([&] { return finished.load(); });
    runner.join();
    return status == 0;
  }
  static std::string at(Point p) { return std::to_string(p.x) + " " + std::to_string(p.y); }

  // Opens the menu and its Send Key submenu by hovering; returns Send Key's centre.
  Point openSendKey() {
    EXPECT_TRUE(popup_->open(model_, 0, {100, 100}, [this](int id) { chosen_ = id; }));
    const Point sendKey = *popup_->itemCentre(0, 1);
    EXPECT_TRUE(pointer("mousemove --sync " + at({sendKey.x - 20, sendKey.y}) +
                        " mousemove --sync " + at(sendKey)));
    EXPECT_TRUE(pumpUntil([&] { return popup_->levelRects().size() == 2; }))
        << "the submenu did not open";
    return sendKey;
  }
  // A point of the top level over Beta, near the submenu: on the way from Send Key to End.
  Point overBetaOnTheWay() const {
    const Window::Rect top = popup_->levelRects().at(0);
    return {top.x + top.width - 8, popup_->itemCentre(0, 2)->y};
  }

  testing::PrivateXvfb xvfb_;
  FakeClock clock_;
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<PopupMenu> popup_;
  MenuModel model_;
  std::optional<int> chosen_;
};

TEST_F(MenuAimTest, ADiagonalPathAcrossAnotherRowReachesTheSubmenu) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    chosen_.reset();
    (void)openSendKey();
    const Point way = overBetaOnTheWay();
    ASSERT_TRUE(pointer("mousemove --sync " + at(way)));
    const Point end = *popup_->itemCentre(1, 1);
    ASSERT_TRUE(pointer("mousemove --sync " + at(end) + " click 1"));
    EXPECT_TRUE(pumpUntil([&] { return chosen_.has_value() || popup_->levelRects().size() < 2; }));
    EXPECT_EQ(chosen_, std::optional<int>(kEnd)) << "the submenu closed on the way to End";
    popup_->close();
  }
}

TEST_F(MenuAimTest, ThePointerRestingOnAnotherRowOpensItOnceTheGraceIsOver) {
  (void)openSendKey();
  ASSERT_TRUE(pointer("mousemove --sync " + at(overBetaOnTheWay())));
  // The loop's clock moves on while the pointer rests on Beta: the submenu goes, Beta is the
  // row, and the menu stays open.
  EXPECT_TRUE(pumpUntil([&] {
    clock_.advanceMs(20);
    return popup_->levelRects().size() == 1;
  }));
  EXPECT_TRUE(popup_->isOpen());
  EXPECT_FALSE(chosen_.has_value());
}

TEST_F(MenuAimTest, AMoveAwayFromTheSubmenuActsAtOnce) {
  const Point sendKey = openSendKey();
  // Straight down onto Beta, not toward the submenu: the submenu closes without any wait (the
  // clock does not move).
  ASSERT_TRUE(pointer("mousemove --sync " + at({sendKey.x, popup_->itemCentre(0, 2)->y})));
  EXPECT_TRUE(pumpUntil([&] { return popup_->levelRects().size() == 1; }));
  // Back to Send Key and down to Gamma's far side, away from the submenu: the same.
  ASSERT_TRUE(pointer("mousemove --sync " + at(sendKey)));
  ASSERT_TRUE(pumpUntil([&] { return popup_->levelRects().size() == 2; }));
  const Window::Rect top = popup_->levelRects().at(0);
  ASSERT_TRUE(pointer("mousemove --sync " + at({top.x + 4, popup_->itemCentre(0, 3)->y})));
  EXPECT_TRUE(pumpUntil([&] { return popup_->levelRects().size() == 1; }));
}

}  // namespace
}  // namespace quendix::platform::gui
