#pragma once

#include <cstdint>
#include <string>

namespace quendix::host {

// The budget handed to the session's sender and encoder through the governor's onApply.
struct ApplyDecision {
  uint32_t bitrateBps = 0;  // encoder bitrate
  int32_t fps = 0;
  uint32_t linkBitrateBps = 0;  // pacing budget of the sender
  int32_t fecPercent = 0;
  bool light = false;
  bool crfMode = false;
  int32_t vbvKbits = 0;
  uint32_t targetBps = 0;  // encoder ceiling, for the budget log
  uint32_t linkBps = 0;    // containment budget
  int32_t pacingPolicy = 0;
  bool preserve = true;
  int32_t pacingMode = 0;
  bool cap = true;
  bool deadlineEnabled = false;
  int32_t deadlineRatioPercent = 0;
  int32_t deadlineClass = 0;
  bool strictDeadline = false;

  bool operator==(const ApplyDecision&) const = default;
};

// The governed budget with the ceilings that produced it. Ceilings of -1 mean none.
struct CongCtrlSnapshot {
  uint32_t bitrateBps = 0;
  uint32_t paceBudgetBps = 0;
  int32_t fps = 0;
  int32_t fecPercent = 0;
  int32_t vbvKbits = 0;
  bool light = false;
  bool crfMode = false;
  uint32_t encoderCeilingBps = 0;
  int32_t probeCeilingBps = -1;
  int32_t senderCeilingBps = -1;
  int32_t congestionCeilingBps = -1;
  const char* clamp = "profile";  // "profile", "probe", "sender" or "congestion"
  uint32_t targetBps = 0;
  uint32_t linkBps = 0;
  int32_t pacingPolicy = 0;
};

// Startup stages of a session; the governor only moves them forward.
enum class StartupState : int32_t {
  Created = 0,
  Signaled = 1,
  RouteReady = 2,
  ProbeRunning = 3,
  ProfileSelected = 4,
  WaitingInitialIdr = 5,
  Settled = 6,
};

[[nodiscard]] const char* startupStateName(StartupState state);

// What a probe result decided; the caller carries it out after releasing the governor (and
// holding no lock the apply path takes in the wrong order).
struct ProbeResultActions {
  bool applyWanted = false;
  bool startupIdrArmed = false;
  int32_t startupIdrDelayMs = 0;
  ApplyDecision decision;
  std::string applyReason;
};

}  // namespace quendix::host
