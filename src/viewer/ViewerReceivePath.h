#pragma once
// The viewer session's receive side: one FrameReceiver per display slot and the per-display
// runtime records, all guarded by one receiver mutex, plus the counters the feedback and
// diagnostics threads read without that mutex.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "viewer/FrameReceiver.h"

namespace quendix::viewer {

// One further display, keyed by its 8-bit slot in the video datagrams. Guarded by the
// receiver mutex. The recovery fields belong to keyframe recovery and start at zero.
struct SubDisplayRuntime {
  uint8_t slot = 0;
  uint8_t displayIndex = 0;  // the host's physical display
  bool akfActive = false;
  int64_t akfEnteredMs = 0;
  int64_t akfLastRequestMs = 0;
  uint32_t akfRetries = 0;
  int64_t lastPacketMs = 0;  // steady ms of the display's last datagram
  bool softBudgetDone = false;
  bool hardBudgetDone = false;
  bool firstFinalizeLogged = false;
};

// Everything under the receiver mutex. Lock order: this mutex before the decode queue, a
// SubViewer queue, the freeze-cause mutex and the peer's send lock (receiver callbacks run
// under it).
struct ReceivePipeline {
  explicit ReceivePipeline(platform::Clock& clock) : primary(clock) {}

  std::mutex mutex;
  FrameReceiver primary;
  std::map<uint8_t, std::unique_ptr<FrameReceiver>> secondary;  // by slot
  std::map<uint8_t, int32_t> logicalToPhysical;                 // from "multimonitor-active"
  std::map<uint8_t, SubDisplayRuntime> runtimes;                // by slot
  // Bit i while the further display with physical index i (< 16) is in SUB-AKF. Written under
  // the mutex, read by the feedback thread without it.
  std::atomic<uint16_t> subAkfMask{0};
  double rttMs = 0.0;  // the smoothed RTT new further-display receivers start with

  // Recomputes subAkfMask from the runtime entries; the caller holds the mutex.
  void updateSubAkfMask();
  // Primary receiver reset, further receivers and runtimes dropped, mask recomputed; the
  // caller holds the mutex.
  void resetAll();
};

// Counters shared by the primary receiver, the decode queue and the feedback and diagnostics
// threads: atomics, taken with exchanges by their readers.
struct ReceiveCounters {
  std::atomic<uint32_t> framesOK{0};
  std::atomic<uint32_t> fecRecovers{0};
  std::atomic<uint32_t> fecFails{0};
  std::atomic<uint32_t> latePackets{0};
  std::atomic<uint32_t> totalPackets{0};
  std::atomic<uint32_t> frameDrops{0};
  std::atomic<uint32_t> decodeQueueDepth{0};
  std::atomic<uint32_t> nacksSent{0};
  // Repair-hold events 1 entered, 2 recovered, 3 expired-ttl, 4 expired-nack,
  // 5 abandoned-concurrent (index = event - 1).
  std::array<std::atomic<uint32_t>, 5> repairHolds{};

  // What the primary receiver counts into.
  [[nodiscard]] ReceiverCounters receiverCounters();
};

// "entered", "recovered", "expired-ttl", "expired-nack", "abandoned-concurrent" or "?".
[[nodiscard]] const char* repairHoldEventName(RepairHoldEvent event);

}  // namespace quendix::viewer
