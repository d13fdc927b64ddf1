#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Clock.h"

namespace quendix::host {

// Waits for the due time of the next datagram of a paced burst. A scheduler sleep is used only
// for gaps over kSleepAboveUs and ends kWakeEarlyUs before the due time, because a sleep
// overshoots by up to the timer slack; the rest is spent yielding, which meets the gap within
// scheduler resolution without a long busy wait. Sleeps are cut into slices of at most
// kMaxSleepSliceUs with the cancel flags checked between them, so a cancel ends any wait
// within one slice. Used by one thread at a time.
class Pacer {
 public:
  // Gaps at or below this are yielded through, never slept.
  static constexpr int64_t kSleepAboveUs = 80;
  // A sleep ends this long before the due time.
  static constexpr int64_t kWakeEarlyUs = 50;
  // The longest single sleep: bounds how late a cancel is seen.
  static constexpr int64_t kMaxSleepSliceUs = 5000;

  // `clock` must outlive the pacer.
  explicit Pacer(const platform::Clock& clock) : clock_(clock) {}
  virtual ~Pacer() = default;
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Blocks until the steady clock reaches `dueUs` or `cancel` (or `alsoCancel`, when given) is
  // set.
  void waitUntilUs(int64_t dueUs, const std::atomic<bool>& cancel,
                   const std::atomic<bool>* alsoCancel = nullptr);

 protected:
  // The coarse wait and one yield; tests override both to move a fake clock.
  virtual void sleepUs(int64_t us);
  virtual void relax();

  const platform::Clock& clock_;
};

}  // namespace quendix::host
