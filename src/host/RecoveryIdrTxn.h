#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Env.h"

namespace quendix::host {

// One recovery keyframe transaction of a video target: opened when a keyframe made for a
// recovery reason went out, it counts the repairs served for that keyframe and closes on the
// next keyframe made for any other reason. It never expires by itself; the deadline only feeds
// the reports. Guarded by the server's sessions lock.
struct RecoveryIdrTxn {
  static constexpr int64_t kTtlMs = 2500;
  static constexpr size_t kReasonChars = 31;

  bool active = false;
  uint16_t activeSeq = 0;
  // activeSeq 0 is also a real frame sequence (every 65,536th frame), so binding is its own flag.
  bool bound = false;
  int64_t startMs = 0;
  int64_t deadlineMs = 0;
  int64_t lastRepairMs = 0;
  uint32_t suppressCount = 0;
  uint32_t repairsFlagged = 0;
  uint32_t repairsUnflagged = 0;
  std::array<char, kReasonChars + 1> reason{};

  // The line written, or "" when nothing changed. Tag "FEC".
  std::string enter(const std::string& sid, const char* target, unsigned display,
                    std::string_view why, uint32_t bytes, int64_t nowMs);
  [[nodiscard]] std::string duplicate(const std::string& sid, const char* target, unsigned display,
                                      std::string_view why, uint32_t bytes, int64_t nowMs) const;
  // Closes an open transaction; a null reason prints "unknown".
  std::string exit(const std::string& sid, const char* target, unsigned display, const char* why,
                   int64_t nowMs);
  // A repair of `seq` was served; `cachedSeq`/`cachedMs` are the target's last cached recovery
  // keyframe (nothing when the target has no cache). True when it was counted.
  bool repairServed(uint16_t seq, bool flag, bool haveCache, uint16_t cachedSeq, int64_t cachedMs,
                    int64_t nowMs);
};

// Exactly one of the recovery reasons (case-sensitive; empty is not one).
[[nodiscard]] bool isRecoveryIdrReason(std::string_view reason);

// QUENDIX_RECOVERY_IDR_SINGLE_FLIGHT: off when exactly "0", "false" or "off".
[[nodiscard]] bool recoveryIdrSingleFlightEnabled(const platform::Env& env);
[[nodiscard]] bool recoveryIdrSingleFlightEnabled();  // the process's, read once
// QUENDIX_RECOVERY_STORM_GUARD: off when exactly "0" (the governor's configuration reads it).
[[nodiscard]] bool recoveryStormGuardEnabled(const platform::Env& env);
[[nodiscard]] bool recoveryStormGuardEnabled();

}  // namespace quendix::host
