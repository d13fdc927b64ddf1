#pragma once

#include <cstdint>

#include "host_send/CongCtrlTypes.h"
#include "host_send/SenderQueueStats.h"

namespace quendix::host {

// What one target's sender shows between two congestion-feedback samples, read off its queue
// and its sender; the counters are cumulative (a restarted target counts from 0 again).
struct SenderPressureReading {
  int64_t nowMs = 0;                // steady ms
  SenderQueueStats queue;           // SenderQueue::snapshotStats
  uint32_t preEncodeSkips = 0;      // frames the encode step skipped at the sender's gate
  uint32_t wouldBlockStreak = 0;    // sends the socket refuses right now
  int64_t lastQueueAgeMs = 0;       // how long the last frame waited before it was sent
  uint32_t fps = 0;                 // the sender's frame rate (0 = unknown)
};

// The governor's sender-pressure inputs and NACK state from one reading.
struct SenderPressure {
  uint32_t preSkip = 0;           // pre-encode skips since the last reading
  uint32_t secondPressure = 0;    // sends that failed and repairs dropped since the last reading
  uint32_t slowEmaUs = 0;         // the sender's average send time per frame
  bool senderLimited = false;     // the sender, not the path's grant, holds the frame rate down
  uint32_t queueDepth = 0;        // frames waiting for the sender
  uint32_t queueAgeMs = 0;
  bool senderBlocked = false;     // the socket refuses sends
  int64_t nackActiveUntilMs = 0;  // 0 = no NACK answered lately
  NackState nack;                 // NACKs answered since the last reading
};

// Turns a target's cumulative counters into the per-sample figures the governor reads. One per
// session; called under the sessions lock.
class SenderPressureTracker {
 public:
  // A NACK answered keeps the path "repairing" this long: the viewer asks again within an RTT
  // while losses go on, and the feedback comes twice a second.
  static constexpr int64_t kNackActiveMs = 2000;
  // The encode step is held back by the sender when it skips more than one frame a second at
  // the gate, or when the last frame waited longer than this at two readings in a row (one
  // frame behind a keyframe is not a sender that cannot keep up). A frame is paced over up to
  // its own interval, so the next one may wait that long: at low frame rates only a wait of
  // more than one and a half intervals is a sender falling behind.
  static constexpr double kLimitedSkipsPerSecond = 1.0;
  static constexpr uint32_t kLimitedQueueAgeMs = 30;
  static constexpr double kLimitedIntervals = 1.5;
  [[nodiscard]] static uint32_t limitedQueueAgeMs(uint32_t fps);

  [[nodiscard]] SenderPressure next(const SenderPressureReading& reading);
  // The next reading starts afresh (a new target).
  void reset() { *this = SenderPressureTracker{}; }

 private:
  bool started_ = false;
  int64_t lastMs_ = 0;
  uint32_t preEncodeSkips_ = 0;
  uint32_t sendErrors_ = 0;
  uint32_t repairsDropped_ = 0;
  uint32_t nackBatches_ = 0;
  uint32_t nackDatagrams_ = 0;
  bool queueAgeHigh_ = false;  // the last reading's frame waited too long
};

// Writes the sender's share of a feedback sample (all but the NACK state, which the governor
// takes through its own setter).
void applySenderPressure(const SenderPressure& pressure, CongestionInputs& inputs);

}  // namespace quendix::host
