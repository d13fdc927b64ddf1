/*
 * Implements the Clock interface over the standard library's clocks, with one stateless object
 * shared by every caller.
 */
#include "platform/Clock.h"

namespace quendix::platform {
namespace {

class SystemClock final : public Clock {
 public:
  int64_t steadyNs() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // Can jump backwards when the system time is set, so measure intervals with steadyNs().
  int64_t wallMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

Clock& systemClock() {
  // C++ initialises a local static once, even when first calls race.
  static SystemClock clock;
  return clock;
}

}  // namespace quendix::platform
