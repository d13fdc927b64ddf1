// The closer of WebRTC transports: closes run side by side, its queue is bounded, and hurry()
// gives every grace one deadline. Its own program: hurry() is process-wide and never undone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/WebRtcCloser.h"
#include "net/WebRtcTransport.h"

namespace quendix::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 20s;

// Shutdowns block until the gate opens; the gate counts who is inside.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
    ++done_;
    changed_.notify_all();
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitInside(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return inside_ >= n; });
  }
  int inside() {
    std::lock_guard lock(mutex_);
    return inside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int done_ = 0;
  bool open_ = false;
};

class GatedTransport final : public WebRtcTransport {
 public:
  explicit GatedTransport(Gate& gate) : gate_(gate) {}
  std::optional<WebRtcChannelId> createChannel(const std::string&,
                                               const WebRtcChannelInit&) override {
    return std::nullopt;
  }
  bool createOffer() override { return false; }
  bool applyRemoteOffer(const std::string&) override { return false; }
  bool applyRemoteAnswer(const std::string&) override { return false; }
  bool addRemoteCandidate(const std::string&, const std::string&, std::string&) override {
    return false;
  }
  bool sendText(WebRtcChannelId, const std::string&) override { return false; }
  bool sendBinary(WebRtcChannelId, const std::byte*, size_t) override { return false; }
  uint64_t bufferedAmount(WebRtcChannelId) override { return 0; }
  void releaseChannel(WebRtcChannelId) override {}
  void shutdown() override { gate_.enter(); }

 private:
  Gate& gate_;
};

// One close that waits out a vanished peer's grace never holds the others up: before, they
// ran one after another on one thread.
TEST(WebRtcCloserTest, ClosesRunSideBySideAndTheQueueIsBounded) {
  Gate gate;
  {
    WebRtcCloser closer;
    for (size_t i = 0; i < WebRtcCloser::kMaxThreads; ++i) {
      closer.close(std::make_shared<GatedTransport>(gate));
    }
    EXPECT_TRUE(gate.waitInside(static_cast<int>(WebRtcCloser::kMaxThreads)))
        << gate.inside() << " of " << WebRtcCloser::kMaxThreads << " closes running at once";

    // Every thread busy: the next ones wait, up to the bound, and then a grace is no more
    // than the moment.
    for (size_t i = 0; i < WebRtcCloser::kMaxWaiting; ++i) {
      closer.close(std::make_shared<GatedTransport>(gate), false);
    }
    EXPECT_EQ(closer.waiting(), WebRtcCloser::kMaxWaiting);
    const auto far = Clock::now() + 1h;
    EXPECT_LE(WebRtcCloser::graceEnd(far), Clock::now() + 1s) << "a crowded closer still waits";

    // A caller that may wait waits for room instead of growing the queue.
    std::atomic<bool> queued{false};
    std::jthread caller([&] {
      closer.close(std::make_shared<GatedTransport>(gate));
      queued = true;
    });
    std::this_thread::sleep_for(100ms);  // only to give a wrong close the chance to return
    EXPECT_FALSE(queued.load()) << "queued beyond the bound";
    EXPECT_EQ(closer.waiting(), WebRtcCloser::kMaxWaiting);
    gate.open();
    caller.join();
    EXPECT_TRUE(queued.load());
    EXPECT_TRUE(closer.waitIdle(kWait));
    // Fewer waiting: the grace is back.
    EXPECT_EQ(WebRtcCloser::graceEnd(far), far);
  }
}

TEST(WebRtcCloserTest, HurryGivesEveryGraceOneDeadlineAndIsNeverUndone) {
  // Before any earlier hurry (a closer's exit hurries too).
  const auto far = Clock::now() + 1h;
  const auto deadline = Clock::now() - 1s;
  WebRtcCloser::instance().hurry(deadline);
  EXPECT_EQ(WebRtcCloser::graceEnd(far), deadline);
  const auto soon = Clock::now() + 1ms;
  EXPECT_EQ(WebRtcCloser::graceEnd(soon), std::min(soon, deadline));
  WebRtcCloser::instance().hurry(deadline + 1h);  // a later deadline changes nothing
  EXPECT_EQ(WebRtcCloser::graceEnd(far), deadline);
}

}  // namespace
}  // namespace quendix::net
