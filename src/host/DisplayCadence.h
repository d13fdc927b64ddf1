#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Env.h"

namespace quendix::host {

// The per-display cadence policy: how fast each display of a session is encoded, from the
// viewer's activity, the sender's pressure, the link and the viewer's caps. Everything here is
// pure (inputs, a time and the tunables in; decisions and report fields out), so the server's
// wrapper only gathers inputs under its locks and applies what comes back.

// A rate granted to a session or one display; fps 0 counts as unset.
struct DisplayRateGrant {
  uint32_t bitrateBps = 0;
  uint32_t fps = 0;
  uint32_t linkBps = 0;
  bool isLan = false;
};

// 0 healthy, 1 stressed (pressure for less than 5 s), 2 congested.
enum : int32_t { kPressureHealthy = 0, kPressureStressed = 1, kPressureCongested = 2 };
inline constexpr int64_t kCongestedAfterMs = 5000;
inline constexpr int64_t kCadenceReportRepeatMs = 5000;
inline constexpr int64_t kDisplayActivityHoldMs = 1500;
[[nodiscard]] const char* pressureStateName(int32_t state);  // "?" for unknown values
[[nodiscard]] const char* healthStateName(int32_t state);    // HEALTHY / STRESSED / CONGESTED

struct DisplayCadenceState {
  uint8_t displayIndex = 0;
  bool isActiveDisplay = false;
  int64_t stateSinceMs = 0;
  int64_t activeUntilMs = 0;
  int64_t lastEvalMs = 0;
  uint32_t lastAppliedFps = 0;
  bool lastActive = false;
  int32_t lastPressureState = 0;
  int64_t lastLogMs = 0;
  std::string reason = "init";
};
using DisplayCadenceMap = std::unordered_map<uint8_t, DisplayCadenceState>;

struct ViewerPresentationCap {
  int32_t capFps = 0;
  int64_t capUntilMs = 0;
  std::string text;
  int64_t lastApplyLogMs = 0;
  uint32_t lastEmittedFps = 0;
};
using ViewerPresentationCapMap = std::map<int32_t, ViewerPresentationCap>;

// False for a negative index; otherwise whether the index's low byte has an entry that is
// still active at `nowMs`.
[[nodiscard]] bool displayActivityRecent(const DisplayCadenceMap& cadence, int32_t displayIndex,
                                         int64_t nowMs);

// The switches and limits, each read once per process; the `const Env&` forms read any
// environment so tests can run every row.
[[nodiscard]] bool mmCadencePolicyEnabled(const platform::Env& env);
[[nodiscard]] bool qualitySplitEnabled(const platform::Env& env);
[[nodiscard]] bool safeBaselineEnabled(const platform::Env& env);
[[nodiscard]] bool qualitySplitActive(const platform::Env& env);
[[nodiscard]] bool mmActivePriorityEnabled(const platform::Env& env);
[[nodiscard]] uint32_t mmActiveProtectFps(const platform::Env& env, uint32_t fallback = 60);
[[nodiscard]] uint32_t mmInactiveFpsLan(const platform::Env& env);
[[nodiscard]] uint32_t mmInactiveFpsWan(const platform::Env& env);
[[nodiscard]] bool senderPressureV2Enabled(const platform::Env& env);

struct CadenceTunables {
  bool cadencePolicyFlag = false;  // QUENDIX_MM_CADENCE_POLICY
  bool qualitySplit = false;       // after safe baseline
  bool safeBaseline = false;
  bool activePriority = true;
  uint32_t activeProtectFps = 60;
  uint32_t inactiveFpsLan = 30;
  uint32_t inactiveFpsWan = 15;
  bool senderPressureV2 = true;
  bool dynamicFpsPolicy = true;
  bool presentationCaps = true;  // viewer-local pressure feedback

  // The policy applies only while the quality split is off.
  [[nodiscard]] bool cadencePolicy() const { return cadencePolicyFlag && !qualitySplit; }

  static CadenceTunables read(const platform::Env& env);
  static const CadenceTunables& process();
};

// One display of the session, main display first.
struct CadenceEntry {
  int32_t captureId = -1;
  std::string targetId;
  uint8_t displayIndex = 0;
  bool isPrimary = false;
  DisplayRateGrant grant;
  uint8_t contentClass = 0;  // 1 = text
  uint32_t viewerCap = 0;    // 0 = none (already checked against its expiry)
  uint32_t presentationCap = 0;
  bool senderPressure = false;
  int64_t senderPressureSinceMs = 0;  // in/out
};

struct CadenceDecision {
  uint8_t displayIndex = 0;
  bool active = false;
  uint32_t fps = 0;
  std::string reason;
  int32_t pressureState = 0;
  int64_t pressureAgeMs = 0;
};

struct CadencePlan {
  std::vector<CadenceDecision> decisions;  // one per entry, in order
  int32_t sessionState = 0;
  bool allActive = true;
};

// Steps from activity to decisions: marks activity from `cadence`, updates the pressure
// episode (`pressureSinceMs`, the entries' own start times) and decides every entry.
// `healthState` is the governor's, used without the per-display pressure model.
[[nodiscard]] CadencePlan planDisplayCadence(std::vector<CadenceEntry>& entries,
                                             const DisplayCadenceMap& cadence,
                                             bool sessionSenderPressure, int32_t healthState,
                                             int64_t& pressureSinceMs, uint32_t protectFps,
                                             const CadenceTunables& t, int64_t nowMs);

// The tier's deep-stress columns (0 / false outside the table).
struct DeepStress {
  int32_t floorFps = 0;
  bool passiveSnapshot = false;
};

// What one entry gets, and the lines its application writes.
struct CadenceApplied {
  uint32_t policyFps = 0;  // after floor and snapshot
  uint32_t applied = 0;    // 0 = no limit
  std::vector<std::string> lines;
};
[[nodiscard]] CadenceApplied applyCadenceLimits(const std::string& sid, const CadenceEntry& entry,
                                                const CadenceDecision& decision,
                                                const DeepStress& tier, const CadenceTunables& t);

// The "DISPLAY-CADENCE-APPLY" repeat rule of a presentation cap: emits (and records) on a
// changed rate or after 5 s. Returns the line or "".
[[nodiscard]] std::string presentationApplyLine(const std::string& sid, const CadenceEntry& entry,
                                                const CadenceApplied& applied,
                                                ViewerPresentationCap& cap, int64_t nowMs);

// The per-display report: the line (or "" when nothing changed within 5 s) and the stored
// state. `fpsEq` receives the display's emitted / base share.
[[nodiscard]] std::string cadenceReportLine(const std::string& sid, const char* trigger,
                                            const CadenceEntry& entry,
                                            const CadenceDecision& decision, uint32_t applied,
                                            bool cadencePolicy, DisplayCadenceState& state,
                                            int64_t nowMs, double& fpsEq);

std::string cadenceSumLine(const std::string& sid, const char* trigger, size_t displays, int active,
                           int inactive, double fpsEq, int32_t sessionState,
                           const DisplayRateGrant& sessionGrant, bool qualitySplit,
                           bool cadencePolicy);
std::string qualityCloneLine(const std::string& sid, const std::vector<CadenceEntry>& entries,
                             bool qualitySplit, uint32_t profileBr,
                             const DisplayRateGrant& sessionGrant);

}  // namespace quendix::host
