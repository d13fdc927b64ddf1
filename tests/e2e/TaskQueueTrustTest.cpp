// The service's task queue under one viewer's flood: the flood is held to that viewer's share,
// its input events go first, and another viewer's and the service's own tasks all run, in the
// order they were posted; every drop is counted by kind.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quendix::service
