/*
 * Runs the slow shutdown of transports on a pool of threads that grows on demand. close() queues a
 * transport under mutex_, loop() takes it in arrival order and shuts it down with the lock
 * released, and waitIdle() watches the queue together with the count of running shutdowns. The
 * earliest deadline and the crowded flag live in process-wide atomics, so graceEnd() can tell a
 * shutdown already under way to stop waiting without taking the lock.
 */
#include "net/WebRtcCloser.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "foundation/Logger.h"
#include "net/WebRtcTransport.h"

namespace quendix::net {

namespace {

constexpr char kTag[] = "WebRTC";

// Plain atomics with static storage: read by transports that may shut down while the process
// exits, after the closer itself is gone.
std::atomic<int64_t> gHurriedUntil{std::numeric_limits<int64_t>::max()};  // Clock ticks
std::atomic<bool> gCrowded{false};

}  // namespace

WebRtcCloser& WebRtcCloser::instance() {
  static WebRtcCloser closer;
  return closer;
}

WebRtcCloser::~WebRtcCloser() {
  // An earlier deadline that is already set stays in force, since hurry() only lowers it.
  hurry(Clock::now() + kExitBound);
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that the joins run without mutex_, which loop() takes again after each
    // shutdown.
    threads.swap(threads_);
    for (std::jthread& thread : threads) thread.request_stop();
  }
  wake_.notify_all();
  // Pending closes are finished first: each stops waiting by the deadline above.
  for (std::jthread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

WebRtcCloser::Clock::time_point WebRtcCloser::graceEnd(Clock::time_point wanted) {
  if (gCrowded.load(std::memory_order_relaxed)) return std::min(wanted, Clock::now());
  const Clock::time_point hurried{Clock::duration(gHurriedUntil.load(std::memory_order_relaxed))};
  return std::min(wanted, hurried);
}

void WebRtcCloser::hurry(Clock::time_point deadline) {
  const int64_t ticks = deadline.time_since_epoch().count();
  int64_t current = gHurriedUntil.load(std::memory_order_relaxed);
  // Keeps the earliest deadline: a failed exchange reloads current and compares again. With 900
  // stored, 1000 changes nothing and 700 replaces it.
  while (ticks < current && !gHurriedUntil.compare_exchange_weak(current, ticks)) {
  }
}

void WebRtcCloser::startThreadLocked() {
  try {
    threads_.emplace_back([this](std::stop_token stop) { loop(stop); });
  } catch (const std::system_error& e) {
    QLOG(1, kTag, "Close thread not started (%s)", e.what());
  }
}

void WebRtcCloser::close(std::shared_ptr<WebRtcTransport> transport, bool mayWait) {
  if (!transport) return;
  {
    std::unique_lock lock(mutex_);
    if (mayWait && pending_.size() >= kMaxWaiting &&
        !room_.wait_for(lock, kRoomWait, [this] { return pending_.size() < kMaxWaiting; })) {
      QLOG(1, kTag, "%zu peer connections wait to close — queued beyond the bound",
           pending_.size());
    }
    // A thread of its own unless one is idle: a close that waits out its grace never holds
    // another up.
    const size_t idle = threads_.size() - running_;
    // With 3 threads, 2 of them running, and 1 close queued, idle is 1 and already spoken for, so
    // a fourth thread starts.
    if (threads_.size() < kMaxThreads && pending_.size() >= idle) startThreadLocked();
    // If the start failed but older threads exist, the close still queues for them.
    if (!threads_.empty()) {
      pending_.push_back(std::move(transport));
      if (pending_.size() >= kMaxWaiting && !gCrowded.exchange(true)) {
        QLOG(1, kTag, "%zu peer connections wait to close — closing them without their grace",
             pending_.size());
      }
      wake_.notify_one();
      return;
    }
  }
  QLOG(1, kTag, "No close thread — closing inline");
  transport->shutdown();
}

bool WebRtcCloser::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return pending_.empty() && running_ == 0; });
}

size_t WebRtcCloser::waiting() {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void WebRtcCloser::loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Pending closes are finished even when the process is exiting.
    wake_.wait(lock, stop, [this] { return !pending_.empty(); });
    if (pending_.empty()) return;
    std::shared_ptr<WebRtcTransport> transport = std::move(pending_.front());
    pending_.pop_front();
    // Crowding begins at 32 waiting and ends at 16, so the flag does not flip with each close
    // around the bound.
    if (pending_.size() <= kMaxWaiting / 2) gCrowded.store(false);
    room_.notify_all();
    ++running_;
    lock.unlock();
    transport->shutdown();
    // Dropped before running_ falls, so that a last reference destroys the transport before
    // waitIdle() can report idle.
    transport.reset();
    lock.lock();
    --running_;
    if (pending_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace quendix::net
