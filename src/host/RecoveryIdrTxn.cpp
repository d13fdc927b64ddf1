/*
 * Tracks a recovery keyframe from its sending until it is closed, and produces the log lines that
 * describe it. enter opens a record, repairServed ties it to a frame sequence and counts repairs,
 * and exit reports the totals and clears it. The lines are returned to the caller, not logged
 * here.
 */
#include "host/RecoveryIdrTxn.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host_send/HostTunables.h"
#include "net/CongCtrlConfig.h"

namespace quendix::host {

namespace {

constexpr std::string_view kRecoveryReasons[] = {
    "fec",           "fec-on-idr",       "bounded-no-progress",     "akf-retry",
    "sub-akf-retry", "pending-progress", "recovery-tail-clean-idr", "viewer-idr-fired"};

}  // namespace

bool isRecoveryIdrReason(std::string_view reason) {
  return std::find(std::begin(kRecoveryReasons), std::end(kRecoveryReasons), reason) !=
         std::end(kRecoveryReasons);
}

bool recoveryIdrSingleFlightEnabled(const platform::Env& env) {
  return envFlag(env, "QUENDIX_RECOVERY_IDR_SINGLE_FLIGHT", EnvRule::kOnUnlessZeroFalseOff);
}

bool recoveryIdrSingleFlightEnabled() {
  // The environment is read on the first call only, so later changes to the variable have no
  // effect in this process.
  static const bool enabled = recoveryIdrSingleFlightEnabled(platform::systemEnv());
  return enabled;
}

bool recoveryStormGuardEnabled(const platform::Env& env) {
  return net::CongCtrlConfig::fromEnv(env).recoveryStormGuard;
}

bool recoveryStormGuardEnabled() { return net::CongCtrlConfig::instance().recoveryStormGuard; }

// Starts from a blank record, so entering while one is open discards its counts without an exit
// line.
std::string RecoveryIdrTxn::enter(const std::string& sid, const char* target, unsigned display,
                                  std::string_view why, uint32_t bytes, int64_t nowMs) {
  *this = RecoveryIdrTxn{};
  active = true;
  startMs = nowMs;
  deadlineMs = nowMs + kTtlMs;
  // A longer reason is cut to 31 characters. A string_view need not end in a zero byte, so the
  // length is copied and the terminator added by hand.
  const size_t n = std::min(why.size(), kReasonChars);
  std::memcpy(reason.data(), why.data(), n);
  reason[n] = '\0';
  char line[512];
  std::snprintf(line, sizeof line,
                "RECOVERY-IDR-TXN enter sid=%s target=%s display=%u reason=%s ttlMs=%lld bytes=%u",
                sid.c_str(), target, display, reason.data(), static_cast<long long>(kTtlMs), bytes);
  return line;
}

std::string RecoveryIdrTxn::duplicate(const std::string& sid, const char* target, unsigned display,
                                      std::string_view why, uint32_t bytes, int64_t nowMs) const {
  // Copied because "%s" needs a terminated string, which a string_view does not promise.
  const std::string whyText(why);
  char line[512];
  // The time left is held at 0 once the deadline has passed. Entered at 1,000, the deadline is
  // 3,500; at 4,000 the line shows an age of 3,000 and 0 left.
  std::snprintf(line, sizeof line,
                "RECOVERY-IDR-TXN duplicate-fire-bypass sid=%s target=%s display=%u reason=%s "
                "activeSeq=%u ageMs=%lld ttlLeftMs=%lld bytes=%u suppress=%u",
                sid.c_str(), target, display, whyText.c_str(), static_cast<unsigned>(activeSeq),
                static_cast<long long>(nowMs - startMs),
                static_cast<long long>(std::max<int64_t>(0, deadlineMs - nowMs)), bytes,
                suppressCount);
  return line;
}

std::string RecoveryIdrTxn::exit(const std::string& sid, const char* target, unsigned display,
                                 const char* why, int64_t nowMs) {
  if (!active) return "";
  char line[512];
  // The line must be built before the record is reset below, or it would print zeros.
  std::snprintf(line, sizeof line,
                "RECOVERY-IDR-TXN exit sid=%s target=%s display=%u reason=%s ageMs=%lld "
                "suppress=%u repairs=%u/%u",
                sid.c_str(), target, display, why ? why : "unknown",
                static_cast<long long>(nowMs - startMs), suppressCount, repairsFlagged,
                repairsUnflagged);
  *this = RecoveryIdrTxn{};
  return line;
}

bool RecoveryIdrTxn::repairServed(uint16_t seq, bool flag, bool haveCache, uint16_t cachedSeq,
                                  int64_t cachedMs, int64_t nowMs) {
  if (!active) return false;
  // The keyframe's sequence is learned from the first repair that matches the cache. The time
  // check rejects a keyframe cached before this transaction: opened at 1,000, one cached at 900
  // does not bind even if its sequence matches.
  if (!bound && haveCache && cachedSeq == seq && cachedMs >= startMs) {
    activeSeq = seq;
    bound = true;
  }
  // Repairs for other frames, or before binding, are not counted.
  if (!bound || seq != activeSeq) return false;
  if (flag) {
    ++repairsFlagged;
  } else {
    ++repairsUnflagged;
  }
  lastRepairMs = nowMs;
  return true;
}

}  // namespace quendix::host
