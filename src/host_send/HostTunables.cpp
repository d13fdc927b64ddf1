/*
 * Turns environment variables into the settings of the sender, frame admission and the rate-factor
 * caps. envFlag(), envInteger() and envReal() do the parsing, and the read() functions supply each
 * variable's name, default and range. An unusable value is not reported: it ends as a default, a
 * zero or a range limit. Each process() reads the system environment on its first call and keeps
 * that result, so later changes to the variables have no effect on it.
 */
#include "host_send/HostTunables.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace quendix::host {
namespace {

bool startsWith(const std::string& value, char c) { return !value.empty() && value[0] == c; }

}  // namespace

// Unset and empty look the same to the rules, except kOnWhenSetNoLeadingZero, which is on for a
// variable set to nothing. The comparisons are case-sensitive, so under kOnUnlessZeroFalseOff
// "false" is off but "FALSE" is on.
bool envFlag(const platform::Env& env, const char* name, EnvRule rule) {
  const std::optional<std::string> value = env.get(name);
  const bool set = value.has_value();
  const std::string text = value.value_or("");
  switch (rule) {
    case EnvRule::kOnUnlessZero:
      return text != "0";
    case EnvRule::kOnUnlessZeroFalseOff:
      return text != "0" && text != "false" && text != "off";
    case EnvRule::kOffIfLeadingZero:
      // Only the first character counts, so "0", "01" and "0.5" are all off, while an unset
      // variable is on.
      return !startsWith(text, '0');
    case EnvRule::kOnWhenSetNoLeadingZero:
      return set && !startsWith(text, '0');
    case EnvRule::kOnWhenNonEmptyNoLeadingZero:
      return !text.empty() && !startsWith(text, '0');
    case EnvRule::kOnWhenNonEmptyNotZero:
      return !text.empty() && text != "0";
    case EnvRule::kOnWhenNonEmptyNotZeroFalseOff:
      return !text.empty() && text != "0" && text != "false" && text != "off";
    case EnvRule::kExactlyOne:
      return text == "1";
    case EnvRule::kDecimalNonZero:
      // Text without leading digits parses as 0 and is off; "2x" parses as 2 and is on.
      return std::strtoll(text.c_str(), nullptr, 10) != 0;
    case EnvRule::kOffWhenFalsy:
      if (text.empty() || text == "0") return false;
      // Only the first letter decides, so "no" and "False" are both off.
      return text[0] != 'F' && text[0] != 'f' && text[0] != 'N' && text[0] != 'n';
  }
  return false;
}

// Takes the leading number and ignores what follows, so "12ms" is 12. Text with no number gives
// the fallback, or 0 under NoDigits::kZero. The clamp applies to the fallback too, and a number
// too large for 64 bits saturates in strtoll and lands on a limit. lo must not exceed hi.
int64_t envInteger(const platform::Env& env, const char* name, int64_t fallback, int64_t lo,
                   int64_t hi, NoDigits noDigits) {
  int64_t value = fallback;
  const std::optional<std::string> text = env.get(name);
  if (text && !text->empty()) {
    char* end = nullptr;
    const long long parsed = std::strtoll(text->c_str(), &end, 10);
    if (end != text->c_str()) {
      value = parsed;
    } else if (noDigits == NoDigits::kZero) {
      value = 0;
    }
  }
  return std::clamp(value, lo, hi);
}

// Parses like envInteger(), but strtod also accepts "inf" and "nan": "inf" ends at hi.
double envReal(const platform::Env& env, const char* name, double fallback, double lo, double hi,
               NoDigits noDigits) {
  double value = fallback;
  const std::optional<std::string> text = env.get(name);
  if (text && !text->empty()) {
    char* end = nullptr;
    const double parsed = std::strtod(text->c_str(), &end);
    if (end != text->c_str()) {
      value = parsed;
    } else if (noDigits == NoDigits::kZero) {
      value = 0.0;
    }
  }
  if (!(value >= lo)) return lo;  // NaN lands on the lower end too
  return std::min(value, hi);
}

namespace {

// The whole value must be a number from 50 to 85; anything else (90, "70x") gives 85, because
// a ratio outside that band either starves the frame of wire time or removes the deadline.
uint32_t strictRatioPercent(const platform::Env& env) {
  constexpr uint32_t kDefaultRatio = 85;
  const std::optional<std::string> text =
      env.get("QUENDIX_STRICT_WAN_FRAME_DEADLINE_RATIO_PERCENT");
  if (!text || text->empty()) return kDefaultRatio;
  // A sign, a space or a decimal point rejects the whole value, where envInteger() would use the
  // part it could read.
  if (!std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultRatio;
  }
  // The length limit keeps atoi within int, where an overflow would be undefined. "070" still
  // passes as 70.
  if (text->size() > 3) return kDefaultRatio;
  const int value = std::atoi(text->c_str());
  return (value >= 50 && value <= 85) ? static_cast<uint32_t>(value) : kDefaultRatio;
}

// An on/off value that, when not given, follows another switch.
bool flagOr(const platform::Env& env, const char* name, bool inherited) {
  const std::optional<std::string> text = env.get(name);
  if (!text || text->empty()) return inherited;
  // When given, the value wins over the inherited switch in both directions: "0" is off, any other
  // non-empty text is on.
  return *text != "0";
}

}  // namespace

SenderTunables SenderTunables::read(const platform::Env& env) {
  SenderTunables t;
  t.recoveryIdrTransportV2 = readRecoveryIdrTransportV2(env);
  // Deadline pacing and the pacing log are off until their variables are set; the recovery
  // switches below are on until turned off.
  t.strictWanDeadlinePacing =
      envFlag(env, "QUENDIX_STRICT_WAN_FRAME_DEADLINE_PACING", EnvRule::kOnWhenSetNoLeadingZero);
  // Read whether or not deadline pacing is on, so the ratio alone does not show that pacing is
  // active.
  t.strictWanDeadlineRatioPercent = strictRatioPercent(env);
  t.senderPacingLog = envFlag(env, "QUENDIX_LOG_SENDER_PACING", EnvRule::kOnWhenSetNoLeadingZero);
  t.recoveryIdrPriority =
      envFlag(env, "QUENDIX_RECOVERY_IDR_PRIORITY", EnvRule::kOnUnlessZeroFalseOff);
  t.recoveryProtectV2 = envFlag(env, "QUENDIX_RECOVERY_PROTECT_V2", EnvRule::kOnUnlessZeroFalseOff);
  t.frameLifecycleTrace = envFlag(env, "QUENDIX_FRAME_LIFECYCLE_TRACE", EnvRule::kOffWhenFalsy);
  // The limits are positive and fit 32 bits, so the narrowing casts here and below lose nothing.
  t.lifecycleLargeBytes = static_cast<uint32_t>(envInteger(
      env, "QUENDIX_FRAME_LIFECYCLE_LARGE_BYTES", 20000, 4096, 1048576, NoDigits::kDefault));
  t.lifecycleDirtyMin =
      envReal(env, "QUENDIX_FRAME_LIFECYCLE_DIRTY_MIN", 0.05, 0.0, 1.0, NoDigits::kDefault);
  t.lifecycleQueueAgeMs = static_cast<uint32_t>(
      envInteger(env, "QUENDIX_FRAME_LIFECYCLE_QAGE_MS", 30, 1, 10000, NoDigits::kDefault));
  t.lifecycleSlowUs = static_cast<uint32_t>(envInteger(env, "QUENDIX_FRAME_LIFECYCLE_SLOW_US",
                                                       20000, 1000, 10000000, NoDigits::kDefault));
  return t;
}

// A function-local static is initialised once, even when several threads make the first call
// together, and all callers share the object.
const SenderTunables& SenderTunables::process() {
  static const SenderTunables tunables = read(platform::systemEnv());
  return tunables;
}

bool SenderTunables::readRecoveryIdrTransportV2(const platform::Env& env) {
  return envFlag(env, "QUENDIX_RECOVERY_IDR_TRANSPORT_V2", EnvRule::kOnUnlessZeroFalseOff);
}

AdmissionTunables AdmissionTunables::read(const platform::Env& env) {
  AdmissionTunables t;
  t.dynamicFpsPolicy = envFlag(env, "QUENDIX_DYNAMIC_FPS_POLICY", EnvRule::kOnUnlessZero);
  t.dirtyController = envFlag(env, "QUENDIX_DYNAMIC_DIRTY_CONTROLLER", EnvRule::kOnUnlessZero);
  // 0 is a valid choice: FrameAdmissionScheduler then admits no keep-alives.
  t.idleFps = static_cast<uint32_t>(envInteger(env, "QUENDIX_DYNAMIC_FPS_IDLE_FPS", 3, 0, 30));
  t.noiseFloor = envReal(env, "QUENDIX_DYNAMIC_DIRTY_NOISE_FLOOR", 0.003, 0.0, 0.5);
  t.emaAlpha = envReal(env, "QUENDIX_DYNAMIC_DIRTY_EMA_ALPHA", 0.25, 0.01, 1.0);
  t.demandAlpha = envReal(env, "QUENDIX_DYNAMIC_DIRTY_DEMAND_ALPHA", 0.3, 0.01, 1.0);
  // The value is clamped in milliseconds before it becomes nanoseconds, so the product is at most
  // 5,000,000,000 and cannot overflow 64 bits.
  t.idleHoldNs = envInteger(env, "QUENDIX_DYNAMIC_DIRTY_IDLE_HOLD_MS", 500, 0, 5000) * 1'000'000;
  t.contentChangedPixels = static_cast<uint32_t>(
      envInteger(env, "QUENDIX_DYNAMIC_DIRTY_CONTENT_CHANGED_PIXELS", 32, 0, 1048576));
  t.minFps = static_cast<uint32_t>(envInteger(env, "QUENDIX_DYNAMIC_DIRTY_MIN_FPS", 3, 1, 30));
  t.maxFps = static_cast<uint32_t>(envInteger(env, "QUENDIX_DYNAMIC_DIRTY_MAX_FPS", 60, 5, 240));
  t.interactiveFps =
      static_cast<uint32_t>(envInteger(env, "QUENDIX_DYNAMIC_DIRTY_INTERACTIVE_FPS", 30, 1, 240));
  // Both variables can veto this: it is on by default, and "0" in either one turns it off.
  t.regimeReset = envFlag(env, "QUENDIX_DYNAMIC_FPS_REGIME_RESET", EnvRule::kOnUnlessZero) &&
                  envFlag(env, "QUENDIX_VIEWER_PRESENTATION_V2", EnvRule::kOnUnlessZero);
  return t;
}

const AdmissionTunables& AdmissionTunables::process() {
  static const AdmissionTunables tunables = read(platform::systemEnv());
  return tunables;
}

RfCapTunables RfCapTunables::read(const platform::Env& env, int32_t baseCrf) {
  RfCapTunables t;
  t.policy = envFlag(env, "QUENDIX_RF_CAP_POLICY", EnvRule::kOnUnlessZero);
  // The sharpness mode cannot be on without the policy. It is settled first because it picks the
  // defaults of several settings below.
  t.dualBudgetSharpness =
      t.policy && envFlag(env, "QUENDIX_DUAL_BUDGET_SHARPNESS", EnvRule::kOnUnlessZero);
  const bool sharp = t.dualBudgetSharpness;

  // The stable cap stays above the base CRF, so a cap never forces more quality than the
  // encoder's own target, and at most 30 so text stays sharp.
  constexpr int64_t kStableCapMax = 30;
  constexpr int64_t kCrfMax = 51;  // x264's highest rate factor
  // A base of 26 gives 27, and so does a base of 20 through the lower limit; 29 gives 30.
  const int64_t stableDefault = std::clamp<int64_t>(baseCrf + 1, 27, kStableCapMax);
  // The range here only keeps the value within 32 bits; the real limits follow in the next
  // statement.
  const int64_t stable =
      envInteger(env, "QUENDIX_RF_CAP_STABLE", stableDefault, INT32_MIN, INT32_MAX);
  // With a base of 26, a setting of 24 is raised to 27 and one of 40 is cut to 30. The upper limit
  // is applied last, so it wins if the base is 30 or more.
  t.stableCrf =
      static_cast<int32_t>(std::min(std::max<int64_t>(stable, baseCrf + 1), kStableCapMax));
  // The lower limit is the stable cap just computed, so the motion cap is never the stricter of
  // the two: with stable at 29, a motion setting of 20 becomes 29.
  t.motionCrf =
      static_cast<int32_t>(envInteger(env, "QUENDIX_RF_CAP_MOTION", 30, t.stableCrf, kCrfMax));

  t.uiSettleFastExit = envFlag(env, "QUENDIX_RF_CAP_UI_SETTLE_FAST_EXIT", EnvRule::kOnUnlessZero);
  t.uiCoalesce = flagOr(env, "QUENDIX_RF_CAP_UI_COALESCE", sharp);
  const int64_t coalesceMs =
      envInteger(env, "QUENDIX_RF_CAP_UI_COALESCE_MS", sharp ? 140 : 350, 0, 1000);
  // The hard limit cannot be shorter than the ordinary wait. In sharp mode, a wait of 400 ms lifts
  // the default of 220 to 400; otherwise the default is the wait itself. Since the wait is at most
  // 1000, the range up to 3000 stays valid.
  const int64_t hardMs = envInteger(env, "QUENDIX_RF_CAP_UI_COALESCE_HARD_MS",
                                    sharp ? 220 : coalesceMs, coalesceMs, 3000);
  t.uiCoalesceNs = coalesceMs * 1'000'000;
  t.uiCoalesceHardNs = hardMs * 1'000'000;
  // Both IDR switches are off unless given a non-empty value other than "0", unlike the fast exit
  // above, which is on by default.
  t.settleIdr = envFlag(env, "QUENDIX_RF_CAP_SETTLE_IDR", EnvRule::kOnWhenNonEmptyNotZero);
  t.snapshotIdr = envFlag(env, "QUENDIX_RF_CAP_SNAPSHOT_IDR", EnvRule::kOnWhenNonEmptyNotZero);

  // Follows the sharpness mode unless set. The thresholds below are read either way, so their
  // values do not show that the gate is on.
  t.stablePressureGate = flagOr(env, "QUENDIX_RF_CAP_STABLE_PRESSURE_GATE", sharp);
  t.stablePressureNs =
      envInteger(env, "QUENDIX_RF_CAP_STABLE_PRESSURE_MS", 180, 50, 500) * 1'000'000;
  t.stablePressureDirty = envReal(env, "QUENDIX_RF_CAP_STABLE_PRESSURE_DIRTY", 0.18, 0.03, 1.0);
  t.stablePressureBytes = static_cast<uint32_t>(
      envInteger(env, "QUENDIX_RF_CAP_STABLE_PRESSURE_BYTES", 32000, 12000, 160000));
  t.stablePressureQueueAgeMs =
      static_cast<uint32_t>(envInteger(env, "QUENDIX_RF_CAP_STABLE_PRESSURE_QAGE_MS", 30, 5, 250));
  t.stablePressureSlowUs = static_cast<uint32_t>(
      envInteger(env, "QUENDIX_RF_CAP_STABLE_PRESSURE_SLOW_US", 15000, 3000, 100000));
  t.stablePressureInflightMs = static_cast<uint32_t>(
      envInteger(env, "QUENDIX_RF_CAP_STABLE_PRESSURE_INFLIGHT_MS", 80, 10, 500));
  t.dualBudgetStableBps = static_cast<uint32_t>(
      envInteger(env, "QUENDIX_DUAL_BUDGET_STABLE_BPS", 15000000, 3000000, 30000000));
  t.dualBudgetStableVbvKbits = static_cast<int32_t>(
      envInteger(env, "QUENDIX_DUAL_BUDGET_STABLE_VBV_KBITS", 2400, 600, 6000));
  return t;
}

const RfCapTunables& RfCapTunables::process() {
  static const RfCapTunables tunables = [] {
    const platform::Env& env = platform::systemEnv();
    // At most 29, so that base + 1 still fits under the stable limit of 30. With nothing set, the
    // base is 26 and the stable cap 27.
    const auto baseCrf = static_cast<int32_t>(envInteger(env, "QUENDIX_VISUAL_CRF", 26, 18, 29));
    return read(env, baseCrf);
  }();
  return tunables;
}

}  // namespace quendix::host
