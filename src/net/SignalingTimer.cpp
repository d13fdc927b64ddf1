#include "net/SignalingTimer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quendix::net {

struct ThreadSignalingTimer::Shared {
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::function<void()> task;
  };
  std::mutex mutex;
  std::condition_variable_any wake;
  std::vector<Entry> entries;
  uint64_t generation = 0;  // bumped by schedule() so that an earlier new entry wakes the wait

  void run(std::stop_token stop) {
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      if (entries.empty()) {
        wake.wait(lock, stop, [this] { return !entries.empty(); });
        continue;
      }
      auto next = std::min_element(entries.begin(), entries.end(),
                                   [](const Entry& a, const Entry& b) { return a.due < b.due; });
      if (std::chrono::steady_clock::now() < next->due) {
        const auto due = next->due;
        const uint64_t seen = generation;
        wake.wait_until(lock, stop, due, [&] { return generation != seen; });
        continue;
      }
      std::function<void()> task = std::move(next->task);
      entries.erase(next);
      lock.unlock();
      task();  // without the lock: the task may schedule the next attempt
      task = nullptr;
      lock.lock();
    }
    std::vector<Entry> dropped = std::move(entries);
    lock.unlock();  // the tasks' captures are released without the lock
  }
};

ThreadSignalingTimer::ThreadSignalingTimer() : shared_(std::make_shared<Shared>()) {
  thread_ = std::jthread([shared = shared_](std::stop_token stop) { shared->run(stop); });
}

ThreadSignalingTimer::~ThreadSignalingTimer() {
  thread_.request_stop();  // also wakes the waits, which watch the stop token
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void ThreadSignalingTimer::schedule(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->entries.push_back({std::chrono::steady_clock::now() + delay, std::move(task)});
    ++shared_->generation;
  }
  shared_->wake.notify_all();
}

}  // namespace quendix::net
