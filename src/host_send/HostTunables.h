#pragma once

#include <cstdint>

#include "platform/Env.h"

namespace quendix::host {

// How a switch variable is read. The host's switches grew one rule at a time and callers
// depend on each exact rule, so the rule is named where the switch is read.
enum class EnvRule {
  kOnUnlessZero,                   // on unless exactly "0"
  kOnUnlessZeroFalseOff,           // on unless "0", "false" or "off"
  kOffIfLeadingZero,               // off only when the value starts with '0'
  kOnWhenSetNoLeadingZero,         // on when set and not starting with '0' (empty is on)
  kOnWhenNonEmptyNoLeadingZero,    // on when set, non-empty and not starting with '0'
  kOnWhenNonEmptyNotZero,          // on when set, non-empty and not exactly "0"
  kOnWhenNonEmptyNotZeroFalseOff,  // as above and also not "false" or "off"
  kExactlyOne,                     // exactly "1"
  kDecimalNonZero,                 // a decimal value other than 0
  kOffWhenFalsy,                   // off when unset, empty, "0" or starting with F/f/N/n
};

[[nodiscard]] bool envFlag(const platform::Env& env, const char* name, EnvRule rule);

// What a number without digits ("abc") gives: atol's 0 (then clamped), or the default.
enum class NoDigits { kZero, kDefault };

// A decimal integer (leading digits, like atol) clamped to [lo, hi]; unset or empty gives
// `fallback` (also clamped).
[[nodiscard]] int64_t envInteger(const platform::Env& env, const char* name, int64_t fallback,
                                 int64_t lo, int64_t hi, NoDigits noDigits = NoDigits::kZero);
// A real number (leading part, like strtod) clamped to [lo, hi].
[[nodiscard]] double envReal(const platform::Env& env, const char* name, double fallback, double lo,
                             double hi, NoDigits noDigits = NoDigits::kZero);

// Switches and limits of the sender path (the packetiser's transport switch, the queue's
// deadline budget and frame-lifecycle tracing). Read once per process by process().
struct SenderTunables {
  bool recoveryIdrTransportV2 = true;
  bool strictWanDeadlinePacing = false;
  uint32_t strictWanDeadlineRatioPercent = 85;
  bool senderPacingLog = false;
  bool recoveryIdrPriority = true;
  bool recoveryProtectV2 = true;
  bool frameLifecycleTrace = false;
  uint32_t lifecycleLargeBytes = 20000;
  double lifecycleDirtyMin = 0.05;
  uint32_t lifecycleQueueAgeMs = 30;
  uint32_t lifecycleSlowUs = 20000;

  static SenderTunables read(const platform::Env& env);
  static const SenderTunables& process();
  // The one reader of QUENDIX_RECOVERY_IDR_TRANSPORT_V2; the packetiser's switches use it too.
  [[nodiscard]] static bool readRecoveryIdrTransportV2(const platform::Env& env);
};

// Frame admission and the dynamic dirty controller.
struct AdmissionTunables {
  bool dynamicFpsPolicy = true;
  bool dirtyController = true;
  uint32_t idleFps = 3;  // 0 turns the idle keep-alive off
  double noiseFloor = 0.003;
  double emaAlpha = 0.25;
  double demandAlpha = 0.3;
  int64_t idleHoldNs = 500'000'000;
  uint32_t contentChangedPixels = 32;
  uint32_t minFps = 3;
  uint32_t maxFps = 60;
  uint32_t interactiveFps = 30;
  bool regimeReset = true;

  static AdmissionTunables read(const platform::Env& env);
  static const AdmissionTunables& process();
};

// The reference-frame cap regime, its two gates and the dual-budget floors.
struct RfCapTunables {
  bool policy = true;
  bool dualBudgetSharpness = true;
  int32_t stableCrf = 27;
  int32_t motionCrf = 30;
  bool uiSettleFastExit = true;
  bool uiCoalesce = true;
  int64_t uiCoalesceNs = 140'000'000;  // 0 turns coalescing off
  int64_t uiCoalesceHardNs = 220'000'000;
  bool settleIdr = false;
  bool snapshotIdr = false;
  bool stablePressureGate = true;
  int64_t stablePressureNs = 180'000'000;
  double stablePressureDirty = 0.18;
  uint32_t stablePressureBytes = 32000;
  uint32_t stablePressureQueueAgeMs = 30;
  uint32_t stablePressureSlowUs = 15000;
  uint32_t stablePressureInflightMs = 80;
  uint32_t dualBudgetStableBps = 15'000'000;
  int32_t dualBudgetStableVbvKbits = 2400;

  // `baseCrf` is the encoder's visual CRF; the stable cap never goes below it + 1.
  static RfCapTunables read(const platform::Env& env, int32_t baseCrf);
  // Reads the visual CRF the way the encoder does (QUENDIX_VISUAL_CRF, 18..29, 26).
  static const RfCapTunables& process();
};

}  // namespace quendix::host
