#pragma once

#include <cstdint>

namespace quendix::host {

// A snapshot of one target's sender queue and sender, returned by value for the diagnostics
// and the encode step's pressure gate. The sender fields stay zero when no sender is attached.
struct SenderQueueStats {
  uint32_t framesWaiting = 0;
  uint32_t auxQueueLength = 0;
  uint32_t nackQueueLength = 0;
  uint32_t framesFlushedByProbe = 0;
  uint32_t probeBlockedFrames = 0;
  uint32_t slowSends = 0;
  uint32_t sendUsAverage = 0;
  uint32_t sendUsPeak = 0;
  // From the sender.
  uint64_t bytesSent = 0;
  uint32_t sendErrors = 0;
  uint32_t wouldBlockStreakMax = 0;
  uint32_t framesEnqueued = 0;
  uint32_t preDrainPasses = 0;
  uint32_t preDrainPackets = 0;
  uint64_t preDrainUsTotal = 0;
  uint32_t preDrainUsMax = 0;
  uint32_t queueAgeMaxMs = 0;
  uint64_t queueAgeTotalMs = 0;
  uint32_t queueAgeSamples = 0;
  // Pressure-gate refusals by reason.
  uint32_t gateInflightYoung = 0;
  uint32_t gateStaleInflight = 0;
  uint32_t gateNoInflight = 0;
  uint32_t gateProbeActive = 0;
  // Send time per frame: < 5 ms, < 20 ms, < 50 ms, >= 50 ms.
  uint32_t sendTimeHistogram[4] = {0, 0, 0, 0};
  uint32_t queueFramesSent = 0;
  uint32_t keyframesSent = 0;
  uint32_t pFramesSent = 0;
  bool inFlight = false;
  uint32_t inFlightBytes = 0;
  bool inFlightKey = false;
  uint32_t inFlightAgeMs = 0;
  uint32_t lastFrameBytes = 0;
  bool lastFrameKey = false;
  uint32_t lastFrameSendUs = 0;
  uint32_t lastFrameQueueAgeMs = 0;
  int64_t lastFrameSendMs = 0;
  // Repair datagrams dropped because their deque was full (oldest first).
  uint32_t nackDatagramsDropped = 0;
  uint32_t repairDatagramsDropped = 0;
  // NACK answers the repair service queued (cumulative) and how long ago the last came, on
  // the queue's clock (-1 = none yet): the governor's evidence that the viewer repairs losses.
  uint32_t nackBatchesQueued = 0;
  uint32_t nackDatagramsQueued = 0;
  int64_t lastNackAgeMs = -1;
};

}  // namespace quendix::host
