/*
 * Answers each query with a copy of the current list, made under the mutex, so a later set()
 * affects the next query but not lists already handed out.
 */
#pragma once

#include <mutex>
#include <vector>

#include "platform/capture/DisplayEnumerator.h"

namespace quendix::platform {

// A fixed display list that a test may replace at any time.
class FakeDisplayEnumerator final : public DisplayEnumerator {
 public:
  FakeDisplayEnumerator() = default;
  explicit FakeDisplayEnumerator(std::vector<MonitorDesc> displays)
      : displays_(std::move(displays)) {}

  std::vector<MonitorDesc> list() override {
    std::lock_guard lock(mutex_);
    // Counted under the same lock as the copy, even when the list is empty.
    ++calls_;
    return displays_;
  }
  void set(std::vector<MonitorDesc> displays) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MonitorDesc> displays_;
  int calls_ = 0;
};

}  // namespace quendix::platform
