#pragma once

#include <atomic>
#include <cstdint>

#include "host_send/FecSendParams.h"
#include "host_send/HostTunables.h"
#include "host_send/SenderQueue.h"
#include "host_send/SenderQueueStats.h"
#include "platform/Clock.h"

namespace quendix::host {

// The sender queue's statistics: gate refusals, queue ages, per-frame send times with their
// histogram and the slow-send and lifecycle log lines. Counters are atomics written by the
// sender thread and the producers and read by snapshots; nothing here takes the queue lock.
class SenderQueueStatsRecorder {
 public:
  enum class GateRefusal { kInflightYoung, kStaleInflight, kNoInflight, kProbeActive };

  // `clock` must outlive the recorder.
  SenderQueueStatsRecorder(const platform::Clock& clock, const SenderTunables& tunables)
      : clock_(clock), tunables_(tunables) {}

  // Is the frame one that the lifecycle trace follows?
  [[nodiscard]] bool traceWanted(const QueuedFrame& frame) const;

  void gateRefused(GateRefusal reason);
  void framesFlushedByProbe(uint32_t count);
  void probeBlockedFrame();
  [[nodiscard]] uint32_t probeBlockedFrames() const;
  void queueAge(uint32_t ageMs);
  // Returns the lane's total after adding `count`.
  uint32_t repairsDropped(bool recoveryLane, uint32_t count);

  // Sender thread: one frame handed to the sender, its log lines and the slow-send count.
  void frameSent(const QueuedFrame& frame, const FecSendParams& params, int64_t sendUs,
                 uint32_t budgetUs, unsigned displaySlot, int64_t lastQueueAgeMs);

  // Writes the recorder's fields of `s`; the sender-dependent ones (queue age) only when
  // `withSender`.
  void fill(SenderQueueStats& s, bool withSender) const;
  // Resets the peaks (send time, queue age) for the next diagnostics window.
  void resetPeaks();

 private:
  const platform::Clock& clock_;
  const SenderTunables tunables_;

  // Sender thread only.
  int64_t lastSlowLogNs_ = 0;

  std::atomic<uint32_t> lastFrameBytes_{0};
  std::atomic<bool> lastFrameKey_{false};
  std::atomic<uint32_t> lastFrameSendUs_{0};
  std::atomic<uint32_t> lastFrameQueueAgeMs_{0};
  std::atomic<int64_t> lastFrameSendMs_{0};
  std::atomic<uint32_t> sendUsAverage_{0};
  std::atomic<uint32_t> sendUsPeak_{0};

  std::atomic<uint32_t> framesFlushedByProbe_{0};
  std::atomic<uint32_t> probeBlockedFrames_{0};
  std::atomic<uint32_t> slowSends_{0};
  std::atomic<uint32_t> slowSendsInWindow_{0};
  std::atomic<uint32_t> gateInflightYoung_{0};
  std::atomic<uint32_t> gateStaleInflight_{0};
  std::atomic<uint32_t> gateNoInflight_{0};
  std::atomic<uint32_t> gateProbeActive_{0};
  std::atomic<uint32_t> sendTimeHistogram_[4] = {};
  std::atomic<uint32_t> queueFramesSent_{0};
  std::atomic<uint32_t> keyframesSent_{0};
  std::atomic<uint32_t> pFramesSent_{0};
  std::atomic<uint32_t> queueAgeMaxMs_{0};
  std::atomic<uint64_t> queueAgeTotalMs_{0};
  std::atomic<uint32_t> queueAgeSamples_{0};
  std::atomic<uint32_t> nackDropped_{0};
  std::atomic<uint32_t> repairDropped_{0};
};

}  // namespace quendix::host
