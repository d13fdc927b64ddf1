#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/SignalingTimer.h"

namespace quendix::test {

// A SignalingTimer that only records: the test sees each requested delay and runs the due task
// itself. The queue is shared, so the test can still run a task after the client (which owns
// the timer) is gone, as a late timer thread would.
class ManualTimer final : public net::SignalingTimer {
 public:
  struct Queue {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> delays;  // every request, in order
    std::vector<std::function<void()>> pending;

    size_t scheduledCount() {
      std::lock_guard lock(mutex);
      return delays.size();
    }
    // Runs the oldest pending task on the calling thread; false when there is none.
    bool runNext() {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (pending.empty()) return false;
        task = std::move(pending.front());
        pending.erase(pending.begin());
      }
      task();
      return true;
    }
  };

  explicit ManualTimer(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  void schedule(std::chrono::milliseconds delay, std::function<void()> task) override {
    std::lock_guard lock(queue_->mutex);
    queue_->delays.push_back(delay);
    queue_->pending.push_back(std::move(task));
  }

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace quendix::test
