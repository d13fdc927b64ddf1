/*
 * Waits out an absolute due time by re-reading the clock on every pass, so one sleep's overshoot
 * is not added to the next.
 */
#include "host_send/Pacer.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quendix::host {

void Pacer::waitUntilUs(int64_t dueUs, const std::atomic<bool>& cancel,
                        const std::atomic<bool>* alsoCancel) {
  auto cancelled = [&] {
    // Relaxed loads: seeing a flag set gives no ordering for other data.
    return cancel.load(std::memory_order_relaxed) ||
           (alsoCancel != nullptr && alsoCancel->load(std::memory_order_relaxed));
  };
  for (;;) {
    if (cancelled()) return;
    const int64_t remainingUs = dueUs - clock_.steadyUs();
    if (remainingUs <= 0) return;
    if (remainingUs <= kSleepAboveUs) break;
    // The argument stays positive: 81 us left sleeps 31, while 12000 left sleeps 5000 and loops.
    sleepUs(std::min(remainingUs - kWakeEarlyUs, kMaxSleepSliceUs));
  }
  while (clock_.steadyUs() < dueUs && !cancelled()) relax();
}

void Pacer::sleepUs(int64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

void Pacer::relax() { std::this_thread::yield(); }

}  // namespace quendix::host
