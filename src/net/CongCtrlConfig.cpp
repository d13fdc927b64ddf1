/*
 * Turns environment text into the rate-control record and holds the small lookups that go with it.
 * instance() runs fromEnv() once on the system environment. fromEnv() settles the visual CRF
 * first, because buildWanTierTable() writes it into each tier, and then resolves the other
 * settings through readEnvSwitch() and forceTierFrom(). Numeric text goes through decimalPrefix(),
 * so malformed input becomes a number, possibly 0, rather than an error. Nothing here changes the
 * record once it is built.
 */
#include "net/CongCtrlConfig.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace quendix::net {
namespace {

// The tier CRF range the encoder accepts as "visually transparent enough" for desktop content.
constexpr int32_t kVisualCrfDefault = 26;
constexpr int32_t kVisualCrfMin = 18;
constexpr int32_t kVisualCrfMax = 29;

// Holds just the values that differ between tiers; buildWanTierTable() supplies the constant ones.
// The rows below are initialized by position, so a field added or moved here must be added or
// moved in each row as well.
struct TierRow {
  const char* name;
  int32_t maxRttMs;
  uint32_t minCapacityBps;
  uint32_t videoBps;
  int32_t fps;
  uint32_t minBps;
  uint32_t maxBps;
  int32_t fecPercent;
  int32_t vbvKbits;
  uint32_t targetBps;
  uint32_t linkBps;
  int32_t deepStressFloorFps;
  bool deepStressPassiveSnapshot;
};

// linkBps is 1.33 x videoBps: the pacing budget before headroom.
constexpr TierRow kTierRows[kWanTierCount] = {
    {"WAN-10", 50, 20000000, 15000000, 60, 2000000, 15000000, 0, 2400, 15000000, 19950000, 0,
     false},
    {"WAN-9", 60, 9000000, 6000000, 60, 6000000, 6000000, 15, 1200, 6000000, 7980000, 0, false},
    {"WAN-8", 70, 7500000, 5000000, 45, 5000000, 5000000, 15, 1000, 5000000, 6650000, 0, false},
    {"WAN-7", 80, 6250000, 4000000, 45, 4000000, 4000000, 15, 800, 4000000, 5320000, 0, false},
    {"WAN-6", 100, 5000000, 3200000, 30, 3200000, 3200000, 15, 800, 3200000, 4256000, 0, false},
    {"WAN-5", 120, 4200000, 2500000, 30, 2500000, 2500000, 15, 800, 2500000, 3325000, 0, false},
    {"WAN-4", 150, 3400000, 2000000, 30, 2000000, 2000000, 15, 800, 2000000, 2660000, 0, false},
    {"WAN-3", 200, 2500000, 1500000, 30, 1500000, 1500000, 15, 800, 1500000, 1995000, 12, false},
    {"WAN-2", 300, 2000000, 1000000, 24, 1000000, 1000000, 15, 800, 1000000, 1330000, 10, true},
    {"WAN-1", 99999, 0, 500000, 24, 500000, 500000, 15, 800, 500000, 665000, 8, true},
};

// Unset or empty text gives 26, but unreadable text does not: "abc" parses as 0 and is raised to
// 18. "40" is lowered to 29.
int32_t visualCrfFrom(const platform::Env& env) {
  auto value = env.get("QUENDIX_VISUAL_CRF");
  if (!value || value->empty()) return kVisualCrfDefault;
  int64_t v = decimalPrefix(*value);
  // The limits are checked on the 64-bit value, before the narrowing cast. A text such as
  // 4294967322 (2^32 + 26) therefore ends at 29 instead of wrapping round to 26.
  if (v < kVisualCrfMin) return kVisualCrfMin;
  if (v > kVisualCrfMax) return kVisualCrfMax;
  return static_cast<int32_t>(v);
}

int32_t forceTierFrom(const platform::Env& env) {
  auto value = env.get("QUENDIX_FORCE_TIER");
  if (!value || value->empty()) return 0;
  int64_t v = decimalPrefix(*value);
  // Out-of-range numbers are dropped, not clamped: "11" and "-3" both mean no forced tier, while
  // "7x" still gives 7.
  return (v >= 1 && v <= 10) ? static_cast<int32_t>(v) : 0;
}

}  // namespace

WanTierTable buildWanTierTable(int32_t visualCrf) {
  WanTierTable table{};
  for (int i = 0; i < kWanTierCount; ++i) {
    const TierRow& r = kTierRows[i];
    WanTier& t = table[i];
    t.name = r.name;
    t.maxRttMs = r.maxRttMs;
    t.minCapacityBps = r.minCapacityBps;
    // This field, like light, crfMode and pacingPolicy below, has the same value in all tiers and
    // so has no column in TierRow.
    t.minBurstBps = 0;
    t.videoBps = r.videoBps;
    t.fps = r.fps;
    t.light = false;
    t.minBps = r.minBps;
    t.maxBps = r.maxBps;
    t.crfMode = true;
    t.crf = visualCrf;
    t.fecPercent = r.fecPercent;
    t.vbvKbits = r.vbvKbits;
    t.targetBps = r.targetBps;
    t.linkBps = r.linkBps;
    // Policy 1 is the one pacingPolicyName() prints as "Interactive60"; the 24 and 30 fps tiers
    // get it too.
    t.pacingPolicy = 1;
    t.deepStressFloorFps = r.deepStressFloorFps;
    t.deepStressPassiveSnapshot = r.deepStressPassiveSnapshot;
  }
  return table;
}

// Returns string literals, so the caller frees nothing. Numbers outside 1..3, including the
// WanTier default of 0, print as "None".
const char* pacingPolicyName(int32_t policy) {
  switch (policy) {
    case 1:
      return "Interactive60";
    case 2:
      return "Interactive30";
    case 3:
      return "LowMotionSafe";
    default:
      return "None";
  }
}

// A linear scan over whole strings, with no prefix matching: a new reason such as "fec-late" would
// count as Other until it gets its own row.
IdrReasonCategory idrReasonCategory(std::string_view reason) {
  struct Entry {
    std::string_view text;
    IdrReasonCategory category;
  };
  static constexpr Entry kEntries[] = {
      {"fec", IdrReasonCategory::Recovery},
      {"fec-on-idr", IdrReasonCategory::Recovery},
      {"akf-retry", IdrReasonCategory::Recovery},
      {"sub-akf-retry", IdrReasonCategory::Recovery},
      {"sub-soft-budget", IdrReasonCategory::Recovery},
      {"sub-hard-budget", IdrReasonCategory::Recovery},
      {"viewer-soft-resync", IdrReasonCategory::Recovery},
      {"pipeline-reset", IdrReasonCategory::PipelineReset},
      {"local-pipeline-reset", IdrReasonCategory::PipelineReset},
      {"display-switch", IdrReasonCategory::DisplaySwitch},
      {"topology", IdrReasonCategory::DisplaySwitch},
      {"startup-initial", IdrReasonCategory::Startup},
      {"startup-initial-idr", IdrReasonCategory::Startup},
      {"first-encoded-video", IdrReasonCategory::Startup},
      {"same-resolution-reannounce", IdrReasonCategory::Startup},
      {"udp-setup", IdrReasonCategory::Startup},
      {"initial-probe", IdrReasonCategory::Startup},
      {"decoder-error", IdrReasonCategory::DecoderError},
      {"bounded-no-progress", IdrReasonCategory::DecoderError},
      {"recovery-tail-clean-idr", IdrReasonCategory::DecoderError},
      {"manual-resync", IdrReasonCategory::ManualResync},
      {"operator-resync", IdrReasonCategory::ManualResync},
  };
  if (reason.empty()) return IdrReasonCategory::Other;
  for (const Entry& e : kEntries) {
    if (e.text == reason) return e.category;
  }
  return IdrReasonCategory::Other;
}

// Skips leading white space, takes one optional sign and stops at the first non-digit: " -12abc"
// gives -12, and a lone "-" gives 0.
int64_t decimalPrefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    // Tests for overflow before multiplying. With value 922337203685477580, a digit of 7 still
    // fits and lands exactly on the maximum, while a digit of 8 saturates.
    if (value > (kMax - digit) / 10) {
      value = kMax;  // saturate like strtol instead of overflowing
      break;
    }
    value = value * 10 + digit;
  }
  // The magnitude never exceeds kMax, so negating it cannot overflow; the lowest result is -kMax,
  // one above the int64_t minimum.
  return negative ? -value : value;
}

bool readEnvSwitch(const platform::Env& env, const char* name, EnvSwitchRule rule) {
  auto value = env.get(name);
  switch (rule) {
    case EnvSwitchRule::kOnUnlessExactlyZero:
      // Compares the whole text, so "00" and "0 " leave the switch on, whereas the prefix rules
      // below read both as off.
      return !(value && *value == "0");
    case EnvSwitchRule::kOffIfStartsWithZero:
      return !(value && !value->empty() && (*value)[0] == '0');
    case EnvSwitchRule::kOnIfSetAndNotZeroPrefix:
      return value && (value->empty() || (*value)[0] != '0');
    case EnvSwitchRule::kNonZeroDecimal:
      // Text without a leading number, such as "yes" or "", parses as 0 and reads as off; "-1"
      // reads as on.
      return value && decimalPrefix(*value) != 0;
  }
  return false;
}

CongCtrlConfig CongCtrlConfig::fromEnv(const platform::Env& env) {
  CongCtrlConfig config;
  config.visualCrf = visualCrfFrom(env);
  // Must follow the line above, since the CRF is copied into the rows and not looked up later.
  config.wanTierTable = buildWanTierTable(config.visualCrf);
  config.cleanUpgradeFpsRebase =
      readEnvSwitch(env, "QUENDIX_CLEAN_UPGRADE_FPS_REBASE", EnvSwitchRule::kOnUnlessExactlyZero);
  config.forceTier = forceTierFrom(env);
  config.legacyRawRttRatioTierGate =
      readEnvSwitch(env, "QUENDIX_LEGACY_RAW_RTT_RATIO_TIER_GATE", EnvSwitchRule::kNonZeroDecimal);
  config.legacyReprobeDemote =
      readEnvSwitch(env, "QUENDIX_LEGACY_REPROBE_DEMOTE", EnvSwitchRule::kNonZeroDecimal);
  config.adaptiveWanDeadlinePacing = readEnvSwitch(env, "QUENDIX_ADAPTIVE_WAN_DEADLINE_PACING",
                                                   EnvSwitchRule::kOffIfStartsWithZero);
  config.wanDeadlinePacingShadow = readEnvSwitch(env, "QUENDIX_WAN_DEADLINE_PACING_SHADOW",
                                                 EnvSwitchRule::kOnIfSetAndNotZeroPrefix);
  config.recoveryStormGuard =
      readEnvSwitch(env, "QUENDIX_RECOVERY_STORM_GUARD", EnvSwitchRule::kOnUnlessExactlyZero);
  config.viewerPresentationV2 =
      readEnvSwitch(env, "QUENDIX_VIEWER_PRESENTATION_V2", EnvSwitchRule::kOnUnlessExactlyZero);
  config.viewerLocalPressureFeedback = readEnvSwitch(env, "QUENDIX_VIEWER_LOCAL_PRESSURE_FEEDBACK",
                                                     EnvSwitchRule::kOnUnlessExactlyZero);
  return config;
}

const CongCtrlConfig& CongCtrlConfig::instance() {
  // A function-local static is initialized once even when threads race for it. Changes to the
  // environment after the first call have no effect on the record.
  static const CongCtrlConfig config = fromEnv(platform::systemEnv());
  return config;
}

// The comparison is strict: 29.9 ms takes the 512000-byte row, but exactly 30 ms moves on to
// 204800. The first match wins, so the rows must stay in ascending maxRttMs order.
int32_t CongCtrlConfig::probeBytesForRtt(double medianRttMs) const {
  for (const ProbeSizeRow& row : probeSizeTable) {
    if (row.maxRttMs > medianRttMs) return row.bytes;
  }
  return 102400;  // beyond every row: the smallest probe
}

bool cleanUpgradeFpsRebaseEnabled() { return CongCtrlConfig::instance().cleanUpgradeFpsRebase; }

}  // namespace quendix::net
