// The escape latch against a "block-input" already on its way: a request that passed the latch
// check just before Ctrl+Alt+End ended the running block must not start a new block once the
// host's user has taken the input back. The display stands in; the request is paused at the
// moment of the race by the server's clock (its first read in the request).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "platform/Clock.h"
#include "platform/InputBlock.h"

namespace quendix::host {
namespace {

using platform::InputBlock;
using platform::InputDeviceRecord;
using testing::FakeCapture;
using testing::FakePeer;

// A clock that stands still and runs a one-shot hook on the first read from one thread.
class HookClock final : public platform::Clock {
 public:
  int64_t steadyNs() const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (hook_ && std::this_thread::get_id() == thread_) hook.swap(hook_);
    }
    if (hook) hook();
    return 5'000'000'000;
  }
  int64_t wallMs() const override { return 1767225600000; }
  void armOnThisThread(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    thread_ = std::this_thread::get_id();
    hook_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::function<void()> hook_;
  std::thread::id thread_;
};

// Two devices that detach at will; the escape chord goes down when the test says.
struct Chord {
  std::mutex mutex;
  std::condition_variable cv;
  bool pressed = false;
  void press() {
    std::lock_guard lock(mutex);
    pressed = true;
    cv.notify_all();
  }
};

class ChordBlock final : public InputBlock {
 public:
  explicit ChordBlock(Chord& chord) : chord_(chord) {}
  std::vector<InputDeviceRecord> activePhysical() override {
    return attached_ ? devices() : std::vector<InputDeviceRecord>{};
  }
  bool detachPhysical(std::string&) override {
    if (attached_) detached_ = devices();
    attached_ = false;
    return true;
  }
  void reattachAll() override {
    attached_ = true;
    detached_.clear();
  }
  const std::vector<InputDeviceRecord>& detached() const override { return detached_; }
  Wait waitForEscape(int timeoutMs) override {
    std::unique_lock lock(chord_.mutex);
    chord_.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [this] { return interrupted_ || chord_.pressed; });
    if (interrupted_) return Wait::kInterrupted;
    if (chord_.pressed) {
      chord_.pressed = false;
      return Wait::kEscape;
    }
    return Wait::kTimeout;
  }
  void interrupt() override {
    std::lock_guard lock(chord_.mutex);
    interrupted_ = true;
    chord_.cv.notify_all();
  }

 private:
  static std::vector<InputDeviceRecord> devices() {
    return {{6, "host keyboard", 3}, {7, "host mouse", 2}};
  }
  Chord& chord_;
  bool attached_ = true;
  std::vector<InputDeviceRecord> detached_;
  bool interrupted_ = false;  // under chord_.mutex
};

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(InputBlockLatchTrustTest, ARequestInFlightAtTheEscapeStartsNoNewBlock) {
  quendix::test::TempDir dir;
  HookClock clock;
  FakeCapture capture;
  HostServerOptions options;
  options.clock = &clock;
  auto server = std::make_unique<HostServer>(capture, options);
  server->lifecycleOptions.startWorkers = false;
  server->controlsDisplay = ":stand-in";
  server->inputBlockRecordPath = (dir / "input-block.json").string();
  server->controlsRefreshMs = 20;
  Chord chord;
  std::atomic<int> opened{0};
  server->openInputBlock = [&](const std::string&, std::string&) {
    ++opened;
    return std::make_unique<ChordBlock>(chord);
  };
  std::atomic<bool> escaped{false};
  server->onInputBlockEscapeChanged = [&](bool on) { escaped = on; };
  ViewerPermissions rights;
  rights.allowInput = true;
  auto first = std::make_shared<FakePeer>();
  auto second = std::make_shared<FakePeer>();
  ASSERT_TRUE(server->createSession("v1", first, rights, "v1"));
  ASSERT_TRUE(server->createSession("v2", second, rights, "v2"));

  server->blockInput("v1", true);
  ASSERT_TRUE(server->hostInputBlocked);
  ASSERT_EQ(opened, 1);

  // v2's request has passed the latch check when the host's user presses the chord and the
  // block ends at the host.
  bool hookRan = false;
  clock.armOnThisThread([&] {
    hookRan = true;
    chord.press();
    EXPECT_TRUE(eventually([&] { return !server->hostInputBlocked.load(); }));
  });
  server->blockInput("v2", true);
  ASSERT_TRUE(hookRan) << "the request read no clock: the race is not staged";
  ASSERT_TRUE(eventually([&] { return escaped.load(); }));

  EXPECT_EQ(opened, 1) << "a request in flight at the escape started a new block";
  EXPECT_FALSE(server->hostInputBlocked);
  bool requested = true;
  server->withSession("v2", [&](HostSession& s) { requested = s.inputBlockRequested; });
  EXPECT_FALSE(requested) << "the request outlived the escape";
  // Later requests meet the latch as before.
  server->blockInput("v1", true);
  EXPECT_EQ(opened, 1);
  server.reset();
}

}  // namespace
}  // namespace quendix::host
