#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/FakeClock.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/Window.h"
#include "platform/XErrorProbe.h"

namespace quendix::platform::gui {
namespace {

using namespace std::chrono_literals;

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') {
      GTEST_SKIP() << "DISPLAY is not set; scripts/test starts Xvfb for these tests";
    }
    std::string error;
    loop_ = EventLoop::create(&error, clock_);
    ASSERT_NE(loop_, nullptr) << error;
  }

  FakeClock clock_;
  std::unique_ptr<EventLoop> loop_;
};

// Counts its own destruction, to show who freed a payload.
struct Payload {
  Payload(int value, std::atomic<int>* destroyed) : value(value), destroyed(destroyed) {}
  ~Payload() { destroyed->fetch_add(1); }
  int value;
  std::atomic<int>* destroyed;
};

TEST_F(GuiTest, PostsFromOtherThreadsRunOnTheGuiThreadInOrderWithTheirPayload) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::atomic<int> destroyed{0};
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> offGuiThread{0};
  {
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto payload = std::make_unique<Payload>(i, &destroyed);
          bool posted = loop_->post([&, t, payload = std::move(payload)] {
            if (!loop_->isGuiThread()) ++offGuiThread;
            seen[t].push_back(payload->value);
          });
          EXPECT_TRUE(posted);
        }
      });
    }
  }
  ASSERT_TRUE(loop_->post([&] { loop_->quit(0); }));
  EXPECT_EQ(loop_->run(), 0);

  EXPECT_EQ(offGuiThread.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("poster " + std::to_string(t));
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i);
  }
  EXPECT_EQ(destroyed.load(), kThreads * kPerThread);  // every payload freed after its task
}

TEST_F(GuiTest, TasksLeftWhenTheLoopGoesAreFreedWithoutRunning) {
  std::atomic<int> destroyed{0};
  std::atomic<bool> ran{false};
  Poster poster = loop_->poster();
  auto payload = std::make_unique<Payload>(1, &destroyed);
  ASSERT_TRUE(poster.post([&ran, payload = std::move(payload)] { ran = true; }));
  loop_.reset();
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(destroyed.load(), 1);

  // A poster that outlived its loop refuses, and the payload is still freed.
  EXPECT_FALSE(poster.post([payload = std::make_unique<Payload>(2, &destroyed)] {}));
  EXPECT_EQ(destroyed.load(), 2);
}

// A refused task is destroyed outside the loop's lock: a payload whose destructor posts again
// (a common shape: a guard that reports back to the GUI thread) must not deadlock the poster.
TEST_F(GuiTest, ARefusedPayloadWhoseDestructorPostsDoesNotDeadlock) {
  struct PostsOnDestruction {
    Poster poster;
    std::atomic<int>* innerRefused;
    ~PostsOnDestruction() {
      if (!poster.post([] {})) innerRefused->fetch_add(1);
    }
  };
  for (const char* refusal : {"queue full", "loop gone"}) {
    SCOPED_TRACE(refusal);
    if (loop_ == nullptr) loop_ = EventLoop::create(nullptr, clock_);
    ASSERT_NE(loop_, nullptr);
    Poster poster = loop_->poster();
    if (std::string(refusal) == "queue full") {
      for (size_t i = 0; i < EventLoop::kMaxPendingTasks; ++i) ASSERT_TRUE(poster.post([] {}));
    } else {
      loop_.reset();
    }
    std::atomic<int> innerRefused{0};
    auto outcome = std::async(std::launch::async, [&] {
      std::unique_ptr<PostsOnDestruction> payload(new PostsOnDestruction{poster, &innerRefused});
      return poster.post([payload = std::move(payload)] {});
    });
    if (outcome.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "post deadlocked while destroying a refused payload";
      std::abort();  // the poster thread cannot be joined
    }
    EXPECT_FALSE(outcome.get());
    EXPECT_EQ(innerRefused.load(), 1);  // the destructor ran and its own post was refused too
    loop_.reset();                        // the queued tasks go with the loop
  }
}

TEST_F(GuiTest, RunReturnsTheQuitCodeWhereverQuitIsCalledFrom) {
  struct Case {
    const char* from;
    int code;
  };
  for (const Case& c : {Case{"task", 0}, Case{"worker thread", 42}, Case{"timer", -3}}) {
    SCOPED_TRACE(c.from);
    std::string from = c.from;
    std::jthread worker;
    if (from == "task") {
      ASSERT_TRUE(loop_->post([&] { loop_->quit(c.code); }));
    } else if (from == "worker thread") {
      worker = std::jthread([&] { loop_->quit(c.code); });
    } else {
      loop_->setTimer(1, 10ms, [&] { loop_->quit(c.code); });
      ASSERT_TRUE(loop_->post([&] { clock_.advanceMs(10); }));
    }
    EXPECT_EQ(loop_->run(), c.code);
    loop_->killTimer(1);
  }
}

TEST_F(GuiTest, QuitLeavesLaterTasksQueuedForTheNextRun) {
  std::vector<int> order;
  ASSERT_TRUE(loop_->post([&] {
    order.push_back(1);
    loop_->quit(5);
  }));
  ASSERT_TRUE(loop_->post([&] {
    order.push_back(2);
    loop_->quit(6);
  }));
  EXPECT_EQ(loop_->run(), 5);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_EQ(loop_->run(), 6);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(GuiTest, TimersFireByIdOnTheFakeClockUntilKilled) {
  std::vector<std::pair<int64_t, EventLoop::TimerId>> fired;
  auto record = [&](EventLoop::TimerId id) {
    return [&, id] {
      EXPECT_TRUE(loop_->isGuiThread());
      fired.emplace_back(clock_.steadyMs(), id);
    };
  };
  const int64_t start = clock_.steadyMs();
  loop_->setTimer(7, 100ms, record(7));
  loop_->setTimer(8, 250ms, [&] {
    fired.emplace_back(clock_.steadyMs(), 8);
    EXPECT_TRUE(loop_->killTimer(8));  // a timer may kill itself
  });

  // Moves the clock 50 ms per loop round; the timers run after the tasks of each round.
  int steps = 0;
  std::function<void()> step = [&] {
    if (++steps > 8) {
      loop_->quit(0);
      return;
    }
    clock_.advanceMs(50);
    ASSERT_TRUE(loop_->post([&] { step(); }));
  };
  ASSERT_TRUE(loop_->post([&] { step(); }));
  EXPECT_EQ(loop_->run(), 0);

  std::vector<std::pair<int64_t, EventLoop::TimerId>> expected = {
      {start + 100, 7}, {start + 200, 7}, {start + 250, 8}, {start + 300, 7}, {start + 400, 7}};
  EXPECT_EQ(fired, expected);
  EXPECT_FALSE(loop_->killTimer(8));
  EXPECT_TRUE(loop_->killTimer(7));
}

TEST_F(GuiTest, ATimerThatFellBehindFiresOnceAndSettingItAgainRestartsIt) {
  int fired = 0;
  loop_->setTimer(3, 100ms, [&] { ++fired; });
  // Each step is its own loop round, so the due timers run between steps.
  std::vector<std::function<void()>> steps = {
      [&] { clock_.advanceMs(1000); },
      [&] {
        EXPECT_EQ(fired, 1);  // ten intervals passed, one firing
        // Replaced 90 ms into its interval: the new one counts from now.
        clock_.advanceMs(90);
        loop_->setTimer(3, 100ms, [&] { fired += 10; });
        clock_.advanceMs(20);
      },
      [&] {
        EXPECT_EQ(fired, 1);
        clock_.advanceMs(80);
      },
      [&] { loop_->quit(0); },
  };
  size_t next = 0;
  std::function<void()> runStep = [&] {
    steps[next++]();
    if (next < steps.size()) {
      ASSERT_TRUE(loop_->post([&] { runStep(); }));
    }
  };
  ASSERT_TRUE(loop_->post([&] { runStep(); }));
  EXPECT_EQ(loop_->run(), 0);
  EXPECT_EQ(fired, 11);
}

TEST_F(GuiTest, CreateHookMayRefuseTheWindow) {
  int hookCalls = 0;
  int destroyed = 0;
  WindowSpec spec{"Refused", 10, 20, 300, 200, true, Colour{1, 2, 3}};
  WindowHandlers handlers;
  handlers.onCreate = [&](Window& window) {
    ++hookCalls;
    EXPECT_TRUE(window.isAlive());  // the hook sees the window it is deciding about
    EXPECT_EQ(window.title(), "Refused");
    return false;
  };
  handlers.onDestroy = [&](Window&) { ++destroyed; };
  EXPECT_EQ(Window::create(*loop_, spec, std::move(handlers)), nullptr);
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(destroyed, 0);
}

TEST_F(GuiTest, WindowKeepsItsGeometryAndTitleAndCloseRequestsGoToTheHandler) {
  int closeRequests = 0;
  int destroyed = 0;
  WindowSpec spec{"Probe window", 40, 30, 320, 240, true, Colour{10, 20, 30}};
  WindowHandlers handlers;
  handlers.onCreate = [](Window&) { return true; };
  handlers.onCloseRequest = [&](Window&) { ++closeRequests; };
  handlers.onDestroy = [&](Window& window) {
    ++destroyed;
    EXPECT_TRUE(window.isAlive());  // still there while it is being destroyed
  };
  std::unique_ptr<Window> window = Window::create(*loop_, spec, std::move(handlers));
  ASSERT_NE(window, nullptr);
  window->show();
  Window::Rect rect = window->geometry();
  EXPECT_EQ(rect.width, 320);
  EXPECT_EQ(rect.height, 240);

  window->setTitle("Renamed — ok");
  EXPECT_EQ(window->title(), "Renamed — ok");
  window->setSize(400, 300);
  rect = window->geometry();
  EXPECT_EQ(rect.width, 400);
  EXPECT_EQ(rect.height, 300);

  window->requestClose();
  EXPECT_EQ(closeRequests, 1);
  EXPECT_TRUE(window->isAlive());  // the handler chose not to close

  window->destroy();
  window->destroy();
  EXPECT_FALSE(window->isAlive());
  EXPECT_EQ(destroyed, 1);
  window.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(GuiTest, CloseRequestWithoutHandlerDestroysAndDestructorDestroysTheRest) {
  int destroyed = 0;
  WindowHandlers handlers;
  handlers.onDestroy = [&](Window&) { ++destroyed; };
  std::unique_ptr<Window> first =
      Window::create(*loop_, WindowSpec{"First", 0, 0, 100, 100, false, {}}, handlers);
  std::unique_ptr<Window> second =
      Window::create(*loop_, WindowSpec{"Second", 0, 0, 100, 100, false, {}}, handlers);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  first->requestClose();
  EXPECT_FALSE(first->isAlive());
  EXPECT_EQ(destroyed, 1);
  second.reset();
  EXPECT_EQ(destroyed, 2);
}

// The X server answers a request about a window that has gone (one closed a moment earlier,
// another client's) with an error. Xlib's default answer to that is to end the process.
TEST_F(GuiTest, AnXErrorIsLoggedAndTheProgramGoesOn) {
  ASSERT_TRUE(test::sendToAGoneWindow());
  bool ran = false;
  ASSERT_TRUE(loop_->post([&] {
    ran = true;
    loop_->quit(0);
  }));
  EXPECT_EQ(loop_->run(), 0);
  EXPECT_TRUE(ran);
}

TEST_F(GuiTest, PrimaryScreenSizeIsTheDisplays) {
  ScreenSize screen = loop_->primaryScreenSize();
  EXPECT_GT(screen.width, 0);
  EXPECT_GT(screen.height, 0);
}

}  // namespace
}  // namespace quendix::platform::gui
