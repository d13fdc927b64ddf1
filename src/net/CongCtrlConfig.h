#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/Env.h"

namespace quendix::net {

// One quality tier of the WAN ladder. Index 0 of the table is the best tier.
struct WanTier {
  const char* name = "";
  int32_t maxRttMs = 0;
  uint32_t minCapacityBps = 0;
  uint32_t minBurstBps = 0;
  uint32_t videoBps = 0;
  int32_t fps = 0;
  bool light = false;
  uint32_t minBps = 0;
  uint32_t maxBps = 0;
  bool crfMode = true;
  int32_t crf = 0;
  int32_t fecPercent = 0;
  int32_t vbvKbits = 0;
  uint32_t targetBps = 0;
  uint32_t linkBps = 0;
  int32_t pacingPolicy = 0;
  int32_t deepStressFloorFps = 0;
  bool deepStressPassiveSnapshot = false;
};

inline constexpr int kWanTierCount = 10;
// The governor never applies a tier below this one; "WAN-1" only ends the directional search.
inline constexpr int kWanFloorIndex = 8;
// Named rows read directly by the governor.
inline constexpr int kWanLowConfidenceIndex = 7;
inline constexpr int kWanDesignCapRowIndex = 2;

using WanTierTable = std::array<WanTier, kWanTierCount>;

// Fills the ten rows in index order; `crf` of every row is the given visual CRF.
[[nodiscard]] WanTierTable buildWanTierTable(int32_t visualCrf);

// "Interactive60", "Interactive30", "LowMotionSafe" or "None".
[[nodiscard]] const char* pacingPolicyName(int32_t policy);

enum class IdrReasonCategory : int32_t {
  Recovery = 0,
  PipelineReset = 1,
  DisplaySwitch = 2,
  Startup = 3,
  DecoderError = 4,
  ManualResync = 5,
  Other = 6,
};

// Exact comparison; an empty (or null) reason is Other.
[[nodiscard]] IdrReasonCategory idrReasonCategory(std::string_view reason);

// How an on/off environment switch reads its text. Each switch keeps the rule it always had,
// so the same value can mean different things for different variables.
enum class EnvSwitchRule {
  kOnUnlessExactlyZero,      // unset, empty and anything but "0" are on
  kOffIfStartsWithZero,      // unset and empty are on
  kOnIfSetAndNotZeroPrefix,  // unset is off; set (even empty) and not starting with '0' is on
  kNonZeroDecimal,           // the decimal prefix is not 0; unset is off
};

[[nodiscard]] bool readEnvSwitch(const platform::Env& env, const char* name, EnvSwitchRule rule);

// The leading decimal number of a text as atol reads it (0 when there is none); saturates.
[[nodiscard]] int64_t decimalPrefix(std::string_view text);

struct ProbeSizeRow {
  int32_t maxRttMs;
  int32_t bytes;
};

// The process-wide rate-control configuration, read by the host governor and by the viewer.
// Every field is fixed after construction, so readers use it without a lock.
struct CongCtrlConfig {
  uint32_t resetMinBitrateBps = 1000000;
  uint32_t resetMaxBitrateBps = 8000000;
  int32_t lowRttFastStartMs = 50;
  int32_t resetNetworkRttMs = 80;
  int32_t feedbackIntervalMs = 500;
  int32_t feedbackFramesGraceMs = 5000;
  WanTierTable wanTierTable{};
  int32_t profileGraceMs = 5000;
  int32_t probePingCount = 3;
  int32_t probePingWaitMs = 1000;
  std::array<ProbeSizeRow, 3> probeSizeTable{{{30, 512000}, {100, 204800}, {99999, 102400}}};
  int32_t probeSustainedMs = 200;
  int32_t probePayloadBytes = 1200;
  int32_t probeTimeoutMs = 2000;
  int32_t probePingSpacingMs = 50;
  double rttTrendAlpha = 0.3;
  int32_t rttHistoryUnit = 30;
  double probeCeilingFactor = 0.85;
  uint8_t probeMarker = 0xFE;
  int32_t hostDiagIntervalMs = 5000;
  int32_t viewerDiagIntervalMs = 3000;

  // Environment settings of the rate-control code, each read once when the record is built.
  int32_t visualCrf = 26;                   // QUENDIX_VISUAL_CRF, 18..29
  bool cleanUpgradeFpsRebase = true;        // QUENDIX_CLEAN_UPGRADE_FPS_REBASE
  int32_t forceTier = 0;                    // QUENDIX_FORCE_TIER, 1..10 or 0 for none
  bool legacyRawRttRatioTierGate = false;   // QUENDIX_LEGACY_RAW_RTT_RATIO_TIER_GATE
  bool legacyReprobeDemote = false;         // QUENDIX_LEGACY_REPROBE_DEMOTE
  bool adaptiveWanDeadlinePacing = true;    // QUENDIX_ADAPTIVE_WAN_DEADLINE_PACING
  bool wanDeadlinePacingShadow = false;     // QUENDIX_WAN_DEADLINE_PACING_SHADOW
  bool recoveryStormGuard = true;           // QUENDIX_RECOVERY_STORM_GUARD
  bool viewerPresentationV2 = true;         // QUENDIX_VIEWER_PRESENTATION_V2
  bool viewerLocalPressureFeedback = true;  // QUENDIX_VIEWER_LOCAL_PRESSURE_FEEDBACK

  // Built from the process environment on first use (thread-safe); never fails.
  static const CongCtrlConfig& instance();
  // A record built from the given environment; for tests and for instance().
  [[nodiscard]] static CongCtrlConfig fromEnv(const platform::Env& env);

  // Probe bytes for a median RTT: the first row whose maxRttMs is above it, else 102400.
  [[nodiscard]] int32_t probeBytesForRtt(double medianRttMs) const;
  // The raw RTT history keeps this many samples.
  [[nodiscard]] int32_t rttHistoryCapacity() const { return 18 * rttHistoryUnit; }
};

// The cached switch of the process-wide record.
[[nodiscard]] bool cleanUpgradeFpsRebaseEnabled();

}  // namespace quendix::net
