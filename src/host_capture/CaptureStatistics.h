#pragma once

#include <cstdint>

namespace quendix::host {

class CaptureSession;

// The capture thread's window accumulators; they live as long as the thread.
struct CaptureWindowStats {
  int64_t windowStartMs = 0;
  int64_t lastOneSecondMs = 0;
  uint32_t iterations = 0;
  int64_t lastIterationNs = 0;
  double iterationSumMs = 0;
  double iterationMaxMs = 0;
  double acquireSumMs = 0;
  double acquireMaxMs = 0;
  uint32_t acquireCount = 0;
  double encodeSumMs = 0;
  double encodeMaxMs = 0;
  uint32_t encodeCount = 0;
  uint32_t encodePasses = 0;
  double crfSum = 0;
  uint32_t crfCount = 0;
  uint32_t contentFrames = 0;
  uint32_t pointerFrames = 0;
  uint32_t timeouts = 0;
  double intervalSumMs = 0;
  double intervalMinMs = 999999.0;
  double intervalMaxMs = 0;
  uint32_t slowIntervals = 0;
  int64_t lastImageNs = 0;  // survives the window close
  uint64_t accumulatedSum = 0;
  uint32_t accumulatedMax = 0;
  uint32_t microCount = 0;
  uint64_t microAreaSum = 0;
  uint32_t microAreaMax = 0;
  uint32_t artifacts = 0;
  uint32_t meaningfulAreaMax = 0;
  uint64_t lastSourceContent = 0;
  uint64_t lastIdleAttempts = 0;

  void resetWindow(int64_t nowMs, int64_t nowNs);
};

// Run at the end of every iteration that brought a new desktop image: the one-second
// per-target line (when asked for) and the five-second window (logged and published).
void CaptureStatisticsCheck(CaptureSession& session, CaptureWindowStats& window);

bool dynamicFpsDebugOneSecondEnabled();

}  // namespace quendix::host
