// The registry of lookup threads at the process's exit: a lookup the resolver still holds does
// not keep the exit waiting for it; finished ones are joined.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "net/LookupThreads.h"

namespace quendix::net {
namespace {

using namespace std::chrono_literals;

// A lookup held by the resolver until the test lets it go.
struct HeldLookup {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool finished = false;
};

TEST(LookupThreadsTrustTest, TheRegistryGoesWithoutWaitingForALookupStillHeld) {
  auto held = std::make_shared<HeldLookup>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto registry = std::make_unique<LookupThreads>(4);
  ASSERT_TRUE(registry->start([] {}, [done] { return done->load(); }));
  ASSERT_TRUE(registry->start(
      [held] {
        std::unique_lock lock(held->mutex);
        held->changed.wait(lock, [&] { return held->released; });
        held->finished = true;
        held->changed.notify_all();
      },
      [held] {
        std::lock_guard lock(held->mutex);
        return held->finished;
      }));
  done->store(true);

  // The exit: the registry goes while the resolver still holds one lookup.
  auto gone = std::async(std::launch::async, [&registry] { registry.reset(); });
  const bool returned = gone.wait_for(60s) == std::future_status::ready;
  {
    std::lock_guard lock(held->mutex);
    EXPECT_TRUE(returned) << "the registry waited for a lookup the resolver still held";
    EXPECT_FALSE(held->finished);
    held->released = true;
    held->changed.notify_all();
  }
  gone.wait();
  // The lookup still ends on its own and hands its result over.
  std::unique_lock lock(held->mutex);
  EXPECT_TRUE(held->changed.wait_for(lock, 60s, [&] { return held->finished; }));
}

}  // namespace
}  // namespace quendix::net
