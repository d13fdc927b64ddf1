#pragma once

#include <atomic>

#include "platform/Clock.h"

namespace quendix::platform {

// A clock that moves only when a test advances it. Starts at steady 1 s, wall 2026-01-01.
class FakeClock final : public Clock {
 public:
  int64_t steadyNs() const override { return steadyNs_.load(); }
  int64_t wallMs() const override { return wallMs_.load(); }

  void advanceNs(int64_t ns) {
    steadyNs_ += ns;
    wallMs_ += ns / 1000000;
  }
  void advanceUs(int64_t us) { advanceNs(us * 1000); }
  void advanceMs(int64_t ms) { advanceNs(ms * 1000000); }
  void setWallMs(int64_t ms) { wallMs_ = ms; }

 private:
  std::atomic<int64_t> steadyNs_{1000000000};
  std::atomic<int64_t> wallMs_{1767225600000};
};

}  // namespace quendix::platform
