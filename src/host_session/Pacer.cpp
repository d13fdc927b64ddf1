/*
 * Waits until a due time on the clock: a coarse sleep covers long gaps, then a yielding loop spins
 * up to the due microsecond and ends early on cancel.
 */
#include "host_session/Pacer.h"

#include <chrono>
#include <thread>

namespace quendix::host {

void Pacer::waitUntilUs(int64_t dueUs, const std::atomic<bool>& cancel) {
  const int64_t remainingUs = dueUs - clock_.steadyUs();
  if (remainingUs <= 0) return;
  if (remainingUs > kSleepAboveUs) sleepUs(remainingUs - kWakeEarlyUs);
  while (clock_.steadyUs() < dueUs && !cancel.load(std::memory_order_relaxed)) relax();
}

void Pacer::sleepUs(int64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

void Pacer::relax() { std::this_thread::yield(); }

}  // namespace quendix::host
