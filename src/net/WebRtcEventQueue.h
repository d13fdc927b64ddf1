#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/LogLimit.h"

namespace quendix::net {

// One owned thread that runs posted tasks in order. Stack callbacks only copy their payload
// and post here, so they leave at once and never run owner code under the stack's locks.
class WebRtcEventQueue {
 public:
  // Bound on the payload bytes waiting to run: only an owner stuck in a slot reaches it, and
  // dropping then keeps memory bounded instead of stalling the stack's threads.
  static constexpr size_t kMaxPendingBytes = size_t{32} << 20;

  // Starts the thread; may throw std::system_error when no thread can be created.
  WebRtcEventQueue();
  // Stops and joins; must not run on the queue's own thread.
  ~WebRtcEventQueue();
  WebRtcEventQueue(const WebRtcEventQueue&) = delete;
  WebRtcEventQueue& operator=(const WebRtcEventQueue&) = delete;

  // False when stopped or over the bound; the task is then dropped. Any thread.
  [[nodiscard]] bool post(std::function<void()> task, size_t payloadBytes = 0);
  // Refuses further posts, drops what waits, lets a running task finish and joins. Must not
  // run on the queue's own thread. Harmless when repeated.
  void stop();
  [[nodiscard]] bool onQueueThread() const;

 private:
  struct Task {
    std::function<void()> run;
    size_t bytes;
  };
  void loop(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Task> tasks_;
  size_t pendingBytes_ = 0;
  bool stopped_ = false;
  // A peer that floods (or whose messages make a handler throw) gets a line a second.
  LogLimit fullLog_;    // under mutex_
  LogLimit failedLog_;  // the queue's thread

  std::jthread thread_;  // last: starts after the members it uses
};

}  // namespace quendix::net
