// The service's task queue under one viewer's flood: the flood is held to that viewer's share,
// its input events go first, and another viewer's and the service's own tasks all run, in the
// order they were posted; every drop is counted by kind.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TaskQueue.h"

namespace quendix::service {
namespace {

using Kind = TaskQueue::Kind;

// Runs everything queued (nothing is delayed here) and returns the labels in run order.
std::vector<std::string> drain(TaskQueue& queue, std::vector<std::string>& ran) {
  std::function<void()> task;
  bool done = false;
  queue.post([&] { done = true; });
  while (!done && queue.take(task)) task();
  return ran;
}

TEST(TaskQueueTrustTest, OneViewersFloodNeverDropsAnotherViewersOrTheServicesTasks) {
  TaskQueue queue;
  std::vector<std::string> ran;
  auto label = [&ran](std::string text) { return [&ran, text] { ran.push_back(text); }; };

  // The flood: far more input and control than the whole queue holds.
  constexpr size_t kFlood = 3 * (TaskQueue::kLimit + TaskQueue::kViewerLimit);
  for (size_t i = 0; i < kFlood; ++i) {
    (void)queue.post("hostile", Kind::kInput, label("hostile-input"));
    if (i % 4 == 0) (void)queue.post("hostile", Kind::kControl, label("hostile-control"));
  }
  // Everyone else's tasks, posted into the full queue.
  std::vector<std::string> expected;
  // Another viewer's input beyond its own input share goes, the rest runs.
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(queue.post("other", Kind::kInput, label("other-input-" + std::to_string(i))),
              i < static_cast<int>(TaskQueue::kViewerInputLimit));
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(queue.post("other", Kind::kControl, label("other-control-" + std::to_string(i))));
    ASSERT_TRUE(queue.post(label("service-" + std::to_string(i))));
    expected.push_back("other-control-" + std::to_string(i));
    expected.push_back("service-" + std::to_string(i));
  }
  (void)queue.post("hostile", Kind::kControl, label("hostile-late-control"));

  drain(queue, ran);
  size_t hostileInput = 0;
  size_t hostileControl = 0;
  std::vector<std::string> others;
  for (const auto& r : ran) {
    if (r == "hostile-input") {
      ++hostileInput;
    } else if (r.rfind("hostile-", 0) == 0) {
      ++hostileControl;
    } else {
      others.push_back(r);
    }
  }
  EXPECT_LE(hostileInput + hostileControl, TaskQueue::kViewerLimit);
  EXPECT_LE(hostileInput, TaskQueue::kViewerInputLimit);
  std::vector<std::string> otherControlAndService;
  size_t otherInput = 0;
  for (const auto& r : others) {
    if (r.rfind("other-input-", 0) == 0) {
      EXPECT_EQ(r, "other-input-" + std::to_string(otherInput)) << "in order";
      ++otherInput;
    } else {
      otherControlAndService.push_back(r);
    }
  }
  EXPECT_EQ(otherInput, TaskQueue::kViewerInputLimit);
  EXPECT_EQ(otherControlAndService, expected) << "all of them, in order";

  const TaskQueue::Dropped dropped = queue.droppedByKind();
  EXPECT_EQ(dropped.service, 0u);
  EXPECT_GT(dropped.viewerInput, 0u);
  EXPECT_EQ(queue.dropped(), dropped.service + dropped.viewerControl + dropped.viewerInput);
  EXPECT_EQ(kFlood + kFlood / 4 + 1 + 500 + 400, ran.size() + queue.dropped());
}

TEST(TaskQueueTrustTest, AViewersControlTasksPushOutItsOldestInputFirst) {
  TaskQueue queue;
  std::vector<std::string> ran;
  for (size_t i = 0; i < TaskQueue::kViewerInputLimit; ++i) {
    ASSERT_TRUE(
        queue.post("v", Kind::kInput, [&ran, i] { ran.push_back("in" + std::to_string(i)); }));
  }
  EXPECT_FALSE(queue.post("v", Kind::kInput, [] {})) << "input share full";
  const size_t control = TaskQueue::kViewerLimit - TaskQueue::kViewerInputLimit;
  for (size_t i = 0; i < control; ++i) ASSERT_TRUE(queue.post("v", Kind::kControl, [] {}));
  // The share is full: two more control tasks push out in0 and in1.
  ASSERT_TRUE(queue.post("v", Kind::kControl, [] {}));
  ASSERT_TRUE(queue.post("v", Kind::kControl, [] {}));
  drain(queue, ran);
  ASSERT_EQ(ran.size(), TaskQueue::kViewerInputLimit - 2);
  EXPECT_EQ(ran.front(), "in2");
  EXPECT_EQ(queue.droppedByKind().viewerInput, 3u);
  EXPECT_EQ(queue.droppedByKind().viewerControl, 0u);
  // Drained: the viewer has its whole share again.
  EXPECT_TRUE(queue.post("v", Kind::kInput, [] {}));
}

// What the host does with the input events that ran: the keys and buttons it holds down, where
// the pointer is and how far it scrolled. A release of something not held is a fault too (a
// lone button-up clicks where nothing was pressed).
struct HostModel {
  std::set<std::string> held;
  std::vector<std::string> faults;
  double x = -1;
  double scrolled = 0;
  size_t events = 0;

  void apply(const nlohmann::json& m) {
    ++events;
    const std::string type = m.value("type", "");
    const std::string key = type.rfind("key", 0) == 0
                                ? "key:" + m.value("code", "")
                                : "button:" + std::to_string(m.value("button", -1));
    if (type == "keydown" || type == "mousedown") held.insert(key);
    if (type == "keyup" || type == "mouseup") {
      if (held.erase(key) == 0) faults.push_back("release of " + key + " that is not held");
    }
    if (type == "mousemove" || type == "mousedown" || type == "mouseup") x = m.value("normalX", x);
    if (type == "scroll") scrolled += m.value("deltaY", 0.0);
  }
};

nlohmann::json event(const std::string& type, double x = 0.5) {
  nlohmann::json m{{"type", type}, {"normalX", x}, {"normalY", 0.5}};
  if (type == "mousedown" || type == "mouseup") m["button"] = 0;
  if (type == "scroll") {
    m["deltaX"] = 0.0;
    m["deltaY"] = 120.0;
  }
  return m;
}
nlohmann::json keyEvent(const std::string& type, const std::string& code) {
  return {{"type", type}, {"code", code}, {"keyCode", 0}};
}

void drainInto(TaskQueue& queue) {
  std::function<void()> task;
  bool done = false;
  queue.post([&] { done = true; });
  while (!done && queue.take(task)) task();
}

// A worker stall of a few seconds in the middle of a drag with a key held: the viewer's moves
// (far beyond its input share) pile up between its control messages. The
// button and the key are released on the host all the same, the pointer ends where the viewer
// left it, and the moves took a handful of entries, not thousands.
TEST(TaskQueueTrustTest, AStallDuringADragNeverLeavesAButtonOrKeyHeld) {
  TaskQueue queue;
  HostModel host;
  auto input = [&](nlohmann::json m) {
    return queue.postInput("v", std::move(m), [&host](const nlohmann::json& e) { host.apply(e); });
  };
  size_t controlRan = 0;
  ASSERT_TRUE(input(event("mousedown", 0.1)));
  ASSERT_TRUE(input(keyEvent("keydown", "ShiftLeft")));
  for (int i = 0; i < 3000; ++i) {
    (void)input(event("mousemove", 0.1 + i * 1e-4));
    if (i % 4 == 0) {
      ASSERT_TRUE(queue.post("v", Kind::kControl, [&controlRan] { ++controlRan; }));
    }
  }
  EXPECT_TRUE(input(event("mouseup", 0.75))) << "the button-up is taken whatever the share holds";
  EXPECT_TRUE(input(keyEvent("keyup", "ShiftLeft")));
  drainInto(queue);
  EXPECT_TRUE(host.held.empty()) << *host.held.begin();
  EXPECT_TRUE(host.faults.empty()) << host.faults.front();
  EXPECT_EQ(host.x, 0.75);
  EXPECT_LE(host.events, 10u) << "moves in a row collapse into the latest";
  EXPECT_EQ(controlRan, 750u);
}

// Queued scrolls on one display add up into one; another display's scroll stays apart.
TEST(TaskQueueTrustTest, ScrollsDuringAStallAddUp) {
  TaskQueue queue;
  HostModel host;
  std::vector<nlohmann::json> ran;
  auto input = [&](nlohmann::json m) {
    return queue.postInput("v", std::move(m), [&](const nlohmann::json& e) {
      ran.push_back(e);
      host.apply(e);
    });
  };
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(input(event("scroll")));
  auto other = event("scroll");
  other["displayIndex"] = 1;
  ASSERT_TRUE(input(other));
  drainInto(queue);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0]["deltaY"].get<double>(), 120.0 * 1000);
  EXPECT_EQ(ran[1]["displayIndex"], 1);
  EXPECT_EQ(host.scrolled, 120.0 * 1001);
}

// Random traffic of one viewer (presses, repeats, releases, moves, text and control messages)
// against a worker that stalls and catches up: whatever was dropped, every key and button
// the host was told to press is released, no release arrives without its press, and a second
// viewer's releases are untouched by the first one's flood.
TEST(TaskQueueTrustTest, RandomTrafficNeverLeavesAnythingHeld) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    TaskQueue queue;
    HostModel host;
    HostModel other;
    std::set<std::string> pressed;  // what the viewer holds down
    const std::vector<std::string> keys = {"KeyA", "KeyB", "ShiftLeft", "ControlLeft"};
    auto input = [&](nlohmann::json m) {
      (void)queue.postInput("v", std::move(m), [&host](const nlohmann::json& e) { host.apply(e); });
    };
    ASSERT_TRUE(queue.postInput("w", keyEvent("keydown", "KeyQ"),
                                [&other](const nlohmann::json& e) { other.apply(e); }));
    for (int step = 0; step < 8000; ++step) {
      const uint32_t r = rng() % 100;
      const std::string key = keys[rng() % keys.size()];
      if (r < 40) {
        input(event("mousemove", (rng() % 1000) / 1000.0));
      } else if (r < 50) {
        input(keyEvent("keydown", key));  // a press or an auto-repeat
        pressed.insert("key:" + key);
      } else if (r < 58) {
        if (pressed.erase("key:" + key)) input(keyEvent("keyup", key));
      } else if (r < 61) {
        if (pressed.insert("button:0").second) input(event("mousedown"));
      } else if (r < 64) {
        if (pressed.erase("button:0")) input(event("mouseup"));
      } else if (r < 67) {
        input({{"type", "text-input"}, {"text", "x"}});
      } else {
        (void)queue.post("v", Kind::kControl, [] {});
      }
      // The worker stalls most of the time and now and then runs a burst.
      if (rng() % 1500 == 0) {
        // Up to a few hundred tasks, never waiting on an empty queue: a marker ends the burst.
        auto reached = std::make_shared<bool>(false);
        (void)queue.post([reached] { *reached = true; });
        std::function<void()> task;
        for (int n = rng() % 400; n > 0 && !*reached && queue.take(task); --n) task();
      }
    }
    for (const auto& p : pressed) {
      if (p == "button:0") {
        input(event("mouseup"));
      } else {
        input(keyEvent("keyup", p.substr(4)));
      }
    }
    ASSERT_TRUE(queue.postInput("w", keyEvent("keyup", "KeyQ"),
                                [&other](const nlohmann::json& e) { other.apply(e); }));
    drainInto(queue);
    EXPECT_TRUE(host.held.empty()) << *host.held.begin();
    EXPECT_TRUE(host.faults.empty()) << host.faults.front();
    EXPECT_TRUE(other.held.empty());
    EXPECT_GT(queue.droppedByKind().viewerInput, 0u) << "the traffic did overflow the share";
  }
}

// The watchdog's measure: how long the worker has been inside the task it took last; nothing
// while it waits for work.
TEST(TaskQueueTrustTest, LongestBusyMeasuresTheTaskInProgress) {
  TaskQueue queue;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  ASSERT_TRUE(queue.post([&started, released] {
    started = true;
    released.wait();
  }));
  std::thread worker([&queue] {
    std::function<void()> task;
    while (queue.take(task)) task();
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < 2000 && TaskQueue::longestBusyMs() < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(TaskQueue::longestBusyMs(), 50);
  release.set_value();
  // Back in take(), waiting: not busy.
  bool idle = false;
  for (int i = 0; i < 1000 && !idle; ++i) {
    idle = TaskQueue::longestBusyMs() == 0;
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(idle);
  queue.close();
  worker.join();
}

}  // namespace
}  // namespace quendix::service
