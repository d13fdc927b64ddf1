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
#include "net/WebRtcTestSupport.h"

namespace quendix::net {
namespace {

// The queue's lines are written at level 1.
class QueueLines : public test::LogCapture {
 public:
  QueueLines() { Logger::instance().setLevel(1); }
  ~QueueLines() { Logger::instance().setLevel(0); }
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
  EXPECT_EQ(lines.front().second.rfind("Event queue full (", 0), 0u) << lines.front().second;
  EXPECT_LE(static_cast<int>(lines.size()), limit) << lines.back().second;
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
  EXPECT_EQ(lines.front().second, "Event handler failed: bad message");
  EXPECT_LE(static_cast<int>(lines.size()), allowedLines(start)) << lines.back().second;
}

}  // namespace
}  // namespace quendix::net
