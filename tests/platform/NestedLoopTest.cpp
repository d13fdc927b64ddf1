// The nested loop that modal windows run: tasks and timers go on inside it, a quit stays
// pending for the outer run(), and a modal window holds other windows' input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PrivateXvfb.h"
#include "platform/fake/FakeClock.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/Window.h"

namespace quendix::platform::gui {
namespace {

using namespace std::chrono_literals;

class NestedLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    std::string error;
    loop_ = EventLoop::create(&error, clock_);
    ASSERT_NE(loop_, nullptr) << error;
  }
  void TearDown() override {
    windows_.clear();
    loop_.reset();
  }

  // A guard against a hang: quits with -1 after 30 s of real time.
  void armWatchdog() {
    watchdog_ = std::jthread([this](std::stop_token stop) {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      if (!stop.stop_requested()) loop_->quit(-1);
    });
  }

  quendix::testing::PrivateXvfb xvfb_;
  FakeClock clock_;
  std::unique_ptr<EventLoop> loop_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::jthread watchdog_;
};

TEST_F(NestedLoopTest, TasksAndTimersRunInsideUntilDoneThenTheOuterLoopGoesOn) {
  armWatchdog();
  std::vector<std::string> order;
  bool done = false;
  std::optional<bool> nested;
  std::jthread poster;
  ASSERT_TRUE(loop_->post([&] {
    order.push_back("enter");
    loop_->setTimer(1, 10ms, [&] {
      order.push_back("timer");
      loop_->killTimer(1);
      done = true;
    });
    // Posted from another thread while this task is in hand; the last one makes the timer due.
    poster = std::jthread([&] {
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(loop_->post([&, i] { order.push_back("task " + std::to_string(i)); }));
      }
      EXPECT_TRUE(loop_->post([&] { clock_.advanceMs(10); }));
    });
    nested = loop_->runUntil([&] { return done; });
    order.push_back("leave");
    loop_->quit(4);
  }));
  EXPECT_EQ(loop_->run(), 4);
  ASSERT_TRUE(nested.has_value());
  EXPECT_TRUE(*nested);
  EXPECT_EQ(order,
            (std::vector<std::string>{"enter", "task 0", "task 1", "task 2", "timer", "leave"}));
}

TEST_F(NestedLoopTest, QuitEndsTheNestedLoopAndThenTheRunBelowWithItsCode) {
  armWatchdog();
  std::optional<bool> nested;
  bool ranAfterQuit = false;
  ASSERT_TRUE(loop_->post([&] {
    ASSERT_TRUE(loop_->post([&] {
      loop_->quit(7);
      // Queued behind the quit: neither loop runs it.
      ASSERT_TRUE(loop_->post([&] { ranAfterQuit = true; }));
    }));
    nested = loop_->runUntil([] { return false; });
  }));
  EXPECT_EQ(loop_->run(), 7);
  ASSERT_TRUE(nested.has_value());
  EXPECT_FALSE(*nested);
  EXPECT_FALSE(ranAfterQuit);

  // The quit was taken by run(): the next run goes on until its own quit.
  ASSERT_TRUE(loop_->post([&] { loop_->quit(9); }));
  EXPECT_EQ(loop_->run(), 9);
  EXPECT_TRUE(ranAfterQuit);

  // A quit already pending ends a nested loop at once, still pending afterwards.
  loop_->quit(3);
  bool asked = false;
  EXPECT_FALSE(loop_->runUntil([&] {
    asked = true;
    return false;
  }));
  EXPECT_FALSE(asked);
  EXPECT_EQ(loop_->run(), 3);
}

TEST_F(NestedLoopTest, RefusedOffTheGuiThread) {
  std::atomic<bool> asked{false};
  bool result = true;
  std::thread([&] {
    result = loop_->runUntil([&] {
      asked = true;
      return true;
    });
  }).join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(asked.load());
}

// Two timers due in one round: the first one's callback opens a nested loop, which fires the
// second; the outer round must not fire it a second time.
TEST_F(NestedLoopTest, ATimerFiredByTheNestedLoopIsNotFiredAgainByTheRoundBelow) {
  armWatchdog();
  int first = 0;
  int second = 0;
  loop_->setTimer(1, 10ms, [&] {
    if (++first > 1) return;
    (void)loop_->runUntil([&] { return second > 0; });
    ASSERT_TRUE(loop_->post([&] { loop_->quit(0); }));
  });
  loop_->setTimer(2, 10ms, [&] { ++second; });
  clock_.advanceMs(10);
  EXPECT_EQ(loop_->run(), 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

// Real clicks through the X server: while a modal window is set, another window's clicks are
// dropped; once it is cleared they arrive again.
TEST_F(NestedLoopTest, AModalWindowHoldsTheInputOfOtherWindows) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
  armWatchdog();
  std::vector<std::string> clicks;
  int exposed = 0;
  auto open = [&](const std::string& title, int x) {
    WindowSpec spec{title, x, 0, 200, 200, false, Colour{40, 40, 40}};
    WindowHandlers handlers;
    handlers.onButton = [&clicks, title](Window&, int, bool down, int, int, int) {
      if (down) clicks.push_back(title);
    };
    handlers.onExpose = [&exposed](Window&) { ++exposed; };
    auto window = Window::create(*loop_, spec, std::move(handlers));
    EXPECT_NE(window, nullptr);
    if (window) window->show();
    windows_.push_back(std::move(window));
  };
  open("Owner", 0);
  open("Modal", 400);
  ASSERT_TRUE(windows_[0] && windows_[1]);
  const std::string xdotool = "DISPLAY=" + xvfb_.name() + " xdotool ";
  auto runFor = [&](const std::function<bool()>& done) { return loop_->runUntil(done); };
  ASSERT_TRUE(runFor([&] { return exposed >= 2; }));

  loop_->setModalWindow(windows_[1].get());
  EXPECT_EQ(loop_->modalWindow(), windows_[1].get());
  ASSERT_EQ(std::system((xdotool + "mousemove 100 100 click 1 mousemove 500 100 click 1").c_str()),
            0);
  ASSERT_TRUE(runFor([&] { return !clicks.empty(); }));
  EXPECT_EQ(clicks, (std::vector<std::string>{"Modal"}));  // the owner's click came first

  loop_->setModalWindow(nullptr);
  clicks.clear();
  ASSERT_EQ(std::system((xdotool + "mousemove 100 100 click 1").c_str()), 0);
  ASSERT_TRUE(runFor([&] { return !clicks.empty(); }));
  EXPECT_EQ(clicks, (std::vector<std::string>{"Owner"}));
}

}  // namespace
}  // namespace quendix::platform::gui
