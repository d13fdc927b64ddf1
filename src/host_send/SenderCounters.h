#pragma once

#include <atomic>
#include <cstdint>

#include "host_send/ApplyDecision.h"

namespace quendix::host {

// The slowest pacing: one datagram per 46 ms, so no pacing gap is unbounded.
inline constexpr uint32_t kMinPacingRateBps = 250'000;

// Rate and policy values that the encode step, the sender queue and the probe write while the
// sender thread runs. Single words, read without a lock.
struct SenderControls {
  // 0 = no pacing; other values below kMinPacingRateBps are read as it.
  std::atomic<uint32_t> pacingRateBps{1'000'000'000};
  std::atomic<uint32_t> fecPercent{33};
  std::atomic<uint32_t> fps{30};
  // What the path was seen to carry lately (bits per second, 0 = not known): a long frame is
  // drained faster than the pace only up to it.
  std::atomic<uint32_t> pathRateBps{0};
  std::atomic<bool> frameCapEnabled{true};
  std::atomic<int32_t> pacingMode{0};
  std::atomic<uint32_t> containmentBudget{0};
  std::atomic<int32_t> containmentPolicy{0};
  std::atomic<int32_t> deadlineMode{-1};
  std::atomic<uint32_t> deadlineRatioPercent{0};
  std::atomic<bool> probePaused{false};           // pacing waits end at once while set
  std::atomic<bool> idrRecoveryRequested{false};  // taken by the recovery keyframe pass
  std::atomic<uint32_t> gateSkipCount{0};
  std::atomic<int64_t> lastRecoveryKeyframeMs{0};
  std::atomic<int64_t> lastQueueAgeMs{0};
  std::atomic<bool> regimeResetRequested{false};
  std::atomic<const char*> regimeResetReason{""};  // a string literal
};

// The governor's adaptive frame deadline: while it is on, the sender sends each frame within
// its ratio of the frame interval; off hands the choice back to the sender's own setting.
inline void applyDeadlinePacing(SenderControls& c, const ApplyDecision& d) {
  c.deadlineRatioPercent = d.deadlineEnabled && d.deadlineRatioPercent > 0
                               ? static_cast<uint32_t>(d.deadlineRatioPercent)
                               : 0U;
  c.deadlineMode = d.deadlineEnabled ? 1 : -1;
}

// Send statistics, read by the sender queue's snapshot and the diagnostics; the queue's drains
// add to bytesSent, the repair and pre-drain counters and framesEnqueued.
struct SenderCounters {
  std::atomic<uint32_t> packetsSent{0};
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint32_t> framesSent{0};
  std::atomic<uint32_t> sendErrors{0};
  std::atomic<uint32_t> sendRetriesOk{0};
  std::atomic<uint64_t> dataBytesSent{0};
  // Data datagrams counted as each leaves (not at the frame's end, and not those of a frame cut
  // short): the path adaptation compares it with what the viewer saw.
  std::atomic<uint64_t> dataDatagramsOut{0};
  std::atomic<uint64_t> parityBytesSent{0};
  std::atomic<uint64_t> repairBytesSent{0};
  std::atomic<uint32_t> repairPacketsSent{0};
  std::atomic<uint32_t> framesEnqueued{0};
  std::atomic<uint32_t> preDrainPasses{0};
  std::atomic<uint32_t> preDrainPackets{0};
  std::atomic<uint64_t> preDrainUsTotal{0};
  std::atomic<uint32_t> preDrainUsMax{0};
  std::atomic<uint64_t> sendUsTotal{0};
  std::atomic<uint32_t> sendUsMax{0};
  std::atomic<uint32_t> sendUsSamples{0};
  std::atomic<uint64_t> windowBytes{0};
  std::atomic<uint64_t> windowPeakBytes{0};
  std::atomic<int64_t> windowStartMs{0};
  std::atomic<uint32_t> wouldBlockStreak{0};
  std::atomic<uint32_t> wouldBlockStreakMax{0};
  std::atomic<uint32_t> largePFrameCount{0};
  std::atomic<uint32_t> framesOverViewerLimit{0};  // dropped: above the viewer's 1,024 shards
};

}  // namespace quendix::host
