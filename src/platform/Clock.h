#pragma once

#include <chrono>
#include <cstdint>

namespace quendix::platform {

// Time as every timing rule reads it. Steady values count from an arbitrary start; wall
// values are milliseconds since 1970-01-01 UTC. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t steadyNs() const = 0;
  int64_t steadyUs() const { return steadyNs() / 1000; }
  int64_t steadyMs() const { return steadyNs() / 1000000; }
  virtual int64_t wallMs() const = 0;
};

// The real clocks (std::chrono::steady_clock and system_clock). Lives for the whole process.
Clock& systemClock();

}  // namespace quendix::platform
