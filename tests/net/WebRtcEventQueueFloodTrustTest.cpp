// A viewer that floods the host's data channels while the owner is busy, or whose messages make
// a handler throw, gets a line a second from the event queue, not one per message.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "net/WebRtcEventQueue.h"

namespace quendix::net {
namespace {

class QueueLines {
 public:
  QueueLines() {
    Logger::instance().setLevel(1);
    Logger::instance().setTestSink([this](int, std::string_view tag, std::string_view text) {
      if (tag != "WebRTC") return;
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  ~QueueLines() {
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// At most one line a second, with one to spare for a flood that straddles a second.
int allowedLines(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return 2 + static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

TEST(WebRtcEventQueueFlood, FullQueueLogsABoundedNumberOfLines) {
  QueueLines log;
  WebRtcEventQueue queue;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(queue.post([released] { released.wait(); }));
  ASSERT_TRUE(queue.post([] {}, WebRtcEventQueue::kMaxPendingBytes));
  const auto start = std::chrono::steady_clock::now();
  constexpr int kPosts = 50000;
  int refused = 0;
  for (int i = 0; i < kPosts; ++i) refused += queue.post([] {}, 64) ? 0 : 1;
  const int limit = allowedLines(start);
  release.set_value();
  EXPECT_EQ(refused, kPosts);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("Event queue full (", 0), 0u) << lines.front();
  EXPECT_LE(static_cast<int>(lines.size()), limit) << lines.back();
}

TEST(WebRtcEventQueueFlood, ThrowingHandlersLogABoundedNumberOfLines) {
  QueueLines log;
  const auto start = std::chrono::steady_clock::now();
  constexpr int kPosts = 20000;
  {
    WebRtcEventQueue queue;
    std::promise<void> done;
    for (int i = 0; i < kPosts; ++i) {
      ASSERT_TRUE(queue.post([] { throw std::runtime_error("bad message"); }));
    }
    ASSERT_TRUE(queue.post([&done] { done.set_value(); }));
    done.get_future().wait();
  }
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Event handler failed: bad message");
  EXPECT_LE(static_cast<int>(lines.size()), allowedLines(start)) << lines.back();
}

}  // namespace
}  // namespace quendix::net
