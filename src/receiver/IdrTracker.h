#pragma once

#include <cstdint>

#include "platform/Env.h"

namespace quendix::viewer {

// The keyframe a troubled receiver is following, so that no further keyframe is requested while
// this one is on its way. All zero when idle.
struct IdrTracker {
  bool active = false;
  uint64_t extSeq = 0;
  uint16_t rawSeq = 0;
  int64_t seenAtNs = 0;
  int64_t tickGuardUntilNs = 0;       // no tick timeout before this
  int64_t initialNackDeadlineNs = 0;  // deadline of its first NACK
  int64_t finalDeadlineNs = 0;        // deadline of its retry; then it is given up
  bool initialNackSent = false;
  bool retryNackSent = false;
  int32_t missingData = 0;
  int32_t missingFec = 0;

  // A keyframe arriving in trouble gets this long before the tick may time it out, before its
  // first NACK counts as unanswered, and before it is given up: a full keyframe of 255 shards
  // plus one retransmission round fits a 900 ms budget on the links this is tuned for.
  static constexpr int64_t kTickGuardMs = 250;
  static constexpr int64_t kInitialNackMs = 550;
  static constexpr int64_t kFinalMs = 900;

  void follow(uint64_t ext, uint16_t raw, int64_t nowNs) {
    *this = IdrTracker{};
    active = true;
    extSeq = ext;
    rawSeq = raw;
    seenAtNs = nowNs;
    tickGuardUntilNs = nowNs + kTickGuardMs * 1000000;
    initialNackDeadlineNs = nowNs + kInitialNackMs * 1000000;
    finalDeadlineNs = nowNs + kFinalMs * 1000000;
  }
  void clear() { *this = IdrTracker{}; }
  [[nodiscard]] bool follows(uint64_t ext) const { return active && extSeq == ext; }
};

// Whether the IDR lifecycle is on: unless QUENDIX_VIEWER_RECOVERY_IDR_LIFECYCLE is exactly "0",
// "false" or "off" (unset or empty means on).
[[nodiscard]] bool readRecoveryIdrLifecycle(const platform::Env& env);

// The process-wide switch, read from the real environment once (thread-safe) and then cached.
[[nodiscard]] bool recoveryIdrLifecycleEnabled();

}  // namespace quendix::viewer
