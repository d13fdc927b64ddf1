/*
 * Runs posted tasks one after another on a single thread, in the order they were posted. post()
 * adds a task and its byte count under mutex_, and loop() takes the front one out under the same
 * lock but runs it unlocked, so a task may itself post.
 */
#include "net/WebRtcEventQueue.h"

#include <string>
#include <utility>

#include "foundation/Logger.h"

namespace quendix::net {

WebRtcEventQueue::WebRtcEventQueue() {
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

WebRtcEventQueue::~WebRtcEventQueue() { stop(); }

bool WebRtcEventQueue::post(std::function<void()> task, size_t payloadBytes) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    // A task posted with 0 bytes still gets in when the queue is full of payload.
    if (pendingBytes_ + payloadBytes > kMaxPendingBytes) {
      if (std::string held; fullLog_.allow(held)) {
        QLOG(1, "WebRTC", "Event queue full (%zu bytes waiting) — message dropped%s", pendingBytes_,
             held.c_str());
      }
      return false;
    }
    pendingBytes_ += payloadBytes;
    tasks_.push_back({std::move(task), payloadBytes});
  }
  wake_.notify_one();
  return true;
}

void WebRtcEventQueue::stop() {
  // Declared outside the lock's scope, so the dropped tasks and what they captured are destroyed
  // without mutex_ held.
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(tasks_);
    pendingBytes_ = 0;
  }
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool WebRtcEventQueue::onQueueThread() const {
  return std::this_thread::get_id() == thread_.get_id();
}

void WebRtcEventQueue::loop(std::stop_token stop) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, stop, [this] { return !tasks_.empty(); });
      if (stop.stop_requested() || tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      // The bytes are given back as the task leaves the queue, so a running task's payload does
      // not count against the bound.
      pendingBytes_ -= task.bytes;
    }
    // An escaping exception would end the process on this thread: log it and go on.
    try {
      task.run();
    } catch (const std::exception& e) {
      if (std::string held; failedLog_.allow(held)) {
        QLOG(1, "WebRTC", "Event handler failed: %s%s", e.what(), held.c_str());
      }
    } catch (...) {
      if (std::string held; failedLog_.allow(held)) {
        QLOG(1, "WebRTC", "Event handler failed: unknown exception%s", held.c_str());
      }
    }
  }
}

}  // namespace quendix::net
