#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host_send/ApplyDecision.h"

namespace quendix::host {

// The governor's five outlets. Any may be empty. They are called on the thread that finished a
// governor operation, after the governor mutex is released, in the order the governor decided
// them; a callback may call back into the governor.
struct CongCtrlCallbacks {
  std::function<void(const ApplyDecision&, const std::string& reason)> onApply;
  std::function<void(const std::string& reason)> onIdrRequest;
  std::function<void(const std::string& mode, int32_t crf)> onRateControlMode;
  std::function<void(const std::string& tierName)> onProfileName;
  std::function<void(StartupState state, const std::string& reason)> onStartupEvent;
};

// One congestion-feedback sample as the session's feedback handling reads it from the viewer
// and its own sender. Values come from the network: the governor checks them. Times are in the
// host's steady clock (the governor's `Clock::steadyMs`), 0 = none; the session converts any
// viewer time before it fills them, and the governor clamps what is still out of range.
struct CongestionInputs {
  int32_t healthState = 0;  // 0 HEALTHY, 1 STRESSED, 2 CONGESTED
  double lossRate = 0;
  double lossRate5s = 0;
  uint32_t preSkip = 0;
  uint32_t secondPressureCount = 0;
  uint32_t slowEma = 0;
  bool senderLimited = false;
  uint32_t queueDepth = 0;
  uint32_t queueAgeMs = 0;  // a duration, ms
  bool senderBlocked = false;
  // Host steady ms until which repairs are in flight; clamped to at most
  // CongCtrl::kMaxNackActiveAheadMs after the sample arrives, negative read as none.
  int64_t nackActiveUntilMs = 0;
  // Host steady ms of the last pressure event; a future time is read as now, negative as none.
  int64_t lastPressureEventMs = 0;
  int32_t zeroFrameCount = 0;
  double congestionCeilingBps = 0;  // 0 = none
};

// NACK bookkeeping, kept under its own short-lived lock.
struct NackState {
  int32_t nackCount = 0;
  int32_t repairCount = 0;
  std::string lastReason;
  std::string lastDetail;
};

// The encoder settings a session started with, for the startup equivalence test.
struct BootstrapSettings {
  bool valid = false;
  int32_t tierIndex = -1;
  int32_t fps = 0;
  int32_t fecPercent = 0;
  int32_t vbvKbits = 0;
};

struct DeadlinePacingState {
  bool enabled = false;
  int32_t ratioPercent = 0;
  int32_t deadlineClass = 0;  // 0 none, 1 clean, 2 pressure relax, 3 held off
  std::string reason = "reset";
};

// Windows the keyframe handling of the session consults (steady ms; 0 = never set).
struct RecoveryWindows {
  int64_t cooldownUntilMs = 0;
  int64_t suppressUntilMs = 0;
  std::string suppressReason;
  int64_t episodeOpenedMs = 0;
  int64_t episodeUntilMs = 0;
  int64_t stormGuardUntilMs = 0;
  int64_t recoveryEvidenceMs = 0;
  int64_t pipelineResetUntilMs = 0;
  int64_t postProbeQuietUntilMs = 0;
  int32_t shadowBackoff = 0;
  int64_t lastPressureEventMs = 0;  // the feedback's, as stored (clamped)
};

// What the RTT estimator holds, for diagnostics and tests.
struct RttEstimate {
  double trendMs = 0;
  double minBaseMs = 0;
  double ratio = 1.0;
  int32_t samples = 0;
  int32_t historySize = 0;
  int32_t windowSize = 0;
  int32_t networkRttMs = 0;
  double owdTrendMs = 0;
  double floorMs = 0;  // the smallest RTT since the session began, 0 = none yet
};

// Per-frame-rate cadence step of the multi-display policy: kind 1 is pressure, kind 2
// sustained pressure aged ageMs; the result is a lower rate from {30, 20, 15, 10, 5}.
[[nodiscard]] uint32_t cadenceFpsStep(uint32_t fps, int32_t kind, int64_t ageMs);

}  // namespace quendix::host
