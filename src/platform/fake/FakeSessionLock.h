#pragma once

#include <atomic>
#include <string>

#include "platform/SessionLock.h"

namespace quendix::platform {

// Counts lock requests; `succeed` decides the answer.
class FakeSessionLock final : public SessionLock {
 public:
  bool lock(std::string& error) override {
    ++locks;
    if (!succeed) error = "fake lock refused";
    return succeed;
  }
  std::atomic<int> locks{0};
  std::atomic<bool> succeed{true};
};

}  // namespace quendix::platform
