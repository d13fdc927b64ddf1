#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>

#include "host_send/ApplyDecision.h"
#include "host_send/CongCtrlTypes.h"

namespace quendix::host {

// The governor's record, guarded by its mutex. Defaults are those after construction; reset()
// restores most of them.
struct CongCtrlState {
  std::string sessionId;

  // Tier. tierIndex -1 = none.
  int32_t tierIndex = -1;
  std::string tierName;
  bool isWanProfile = false;

  // Probe result.
  double capacityBps = 0;
  double burstBps = 0;
  double confidence = 0;
  int32_t probeRttMs = 0;

  // Budget; the current frame rate is min(fps, fpsCap).
  double videoBps = 15000000;
  double minBps = 1000000;
  double maxBps = 8000000;
  int32_t fps = 30;
  int32_t fpsCap = 30;
  int32_t fecPercent = 15;

  // RTT estimator (steady state after four samples).
  double rttTrendMs = 0;
  double rttMinBaseMs = 0;
  // The smallest RTT since the session (or its transport) began, warm-up samples included:
  // those come before the session's own video can have filled the path.
  double rttFloorMs = 0;
  std::deque<double> rttHistory;
  struct WindowEntry {
    double rawMs;
    int64_t steadyMs;  // when the sample arrived; the wall clock may jump
  };
  std::deque<WindowEntry> rttMinWindow;
  double rttRatio = 1.0;
  int32_t rttSamples = 0;
  int64_t owdBaseMs = 0;
  bool owdBaseSet = false;
  double owdDeltaMs = 0;
  double owdTrendMs = 0;
  int32_t networkRttMs = 80;

  // Feedback inputs.
  std::deque<double> feedbackHistory;  // loss of recent samples; only its length is reported
  CongestionInputs inputs;             // the last accepted sample; resets clear parts of it
  int32_t pathFamily = 0;
  // The path's own ceiling, set by the adaptation from what the path delivers (0 = none); the
  // smaller of it and the sample's applies.
  double pathCeilingBps = 0;
  double pathCeilingWireBps = 0;  // the same on the wire, 0 = not known

  // Recovery and self-heal windows.
  int64_t recoveryEvidenceMs = 0;
  int64_t episodeOpenedMs = 0;
  int64_t episodeUntilMs = 0;
  int64_t suppressUntilMs = 0;
  std::string suppressReason;
  int64_t postProbeQuietUntilMs = 0;
  int64_t cooldownUntilMs = 0;
  int64_t selfHealEvidenceSinceMs = 0;
  std::string selfHealEvidenceReason;
  int64_t stormGuardUntilMs = 0;
  int64_t pipelineResetUntilMs = 0;

  // Probe progress and measurement.
  bool probeActive = false;
  bool reprobePending = false;
  bool reprobeActive = false;
  double designedSustainedBps = 0;
  bool designCapped = false;
  int64_t probeResultMs = 0;
  int64_t probeWindowStartMs = 0;
  int64_t probeWindowLengthMs = 0;

  // Shadow accuracy of a bandwidth estimate against the probe.
  double shadowSourceBps = 0;
  double shadowEstimateBps = 0;
  double shadowActualBps = 0;
  double shadowError = 0;
  double shadowErrorAvg = 0;
  int32_t shadowCount = 0;
  bool shadowOptimistic = false;
  double shadowFloorBps = 0;
  int64_t shadowLastMs = 0;
  int32_t shadowBackoff = 0;

  // Decisions.
  CongCtrlSnapshot lastSnapshot;
  ApplyDecision lastDecision;
  bool decisionPending = false;
  std::string pendingReason;
  bool deferDecisions = false;
  ApplyDecision pendingDecision;
  bool moveInProgress = false;

  // Deadline pacing.
  DeadlinePacingState deadline;
  int64_t deadlineCleanSinceMs = 0;
  int64_t deadlineSoftSinceMs = 0;
  int64_t deadlineLastChangeMs = 0;
  int64_t deadlineLastLogMs = 0;
  int64_t deadlineActiveSinceMs = 0;

  int64_t graceUntilMs = 0;
  int64_t floorEnteredMs = 0;
  int64_t lastApplyMs = 0;
  int32_t rttFpsFloor = 0;

  // Startup.
  StartupState startupState = StartupState::Created;
  int64_t startupDeadlineMs = 0;
  BootstrapSettings bootstrap;
  bool startupIdrArmed = false;
  struct PendingEvent {
    StartupState state;
    std::string reason;
  };
  std::array<PendingEvent, 4> pendingEvents{};
  int32_t pendingEventCount = 0;
};

}  // namespace quendix::host
