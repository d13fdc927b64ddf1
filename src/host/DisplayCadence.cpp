/*
 * Decides how many frames per second each display of a session gets and words the log lines about
 * it. CadenceTunables gathers the environment switches, planDisplayCadence turns recent activity
 * and sender pressure into one decision per display, and applyCadenceLimits then applies the
 * tier's floor and the viewer's caps. Pressure start times and the last logged values live with
 * the caller and are updated through references, so the same objects have to come back on each
 * call for episodes and repeat limits to work.
 */
#include "host/DisplayCadence.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "host_send/CongCtrl.h"
#include "host_send/HostTunables.h"

namespace quendix::host {

namespace {

// The attribute lets the compiler check arguments against the format string. Text beyond 767
// characters is cut off, since vsnprintf stops at the buffer's size and still ends the string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buffer[768];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

double mbps(uint32_t bps) { return static_cast<double>(bps) / 1'000'000.0; }

// The state an entry's own sender pressure gives, opening its episode when needed.
int32_t ownPressure(bool pressure, int64_t& sinceMs, int64_t now) {
  // A start time of 0 means no open episode. Clearing it here makes the next pressure count from
  // its own beginning.
  if (!pressure) {
    sinceMs = 0;
    return kPressureHealthy;
  }
  // With a start at 10000 the state is stressed up to 14999 and congested from 15000 on.
  if (sinceMs == 0) sinceMs = now;
  return now - sinceMs >= kCongestedAfterMs ? kPressureCongested : kPressureStressed;
}

// The rates one display can fall back on: base is its full rate, limit the cut for an active
// display under congestion, and inactiveFps the starting point for an inactive one.
struct Limits {
  uint32_t base = 60;
  uint32_t limit = 45;
  uint32_t inactiveFps = 15;
  bool lan = false;
};

Limits limitsFor(const CadenceEntry& e, bool useProtect, uint32_t protectFps,
                 const CadenceTunables& t) {
  Limits l;
  l.lan = e.grant.isLan;
  // The protected rate replaces the grant's rate rather than capping it, so it can also raise a
  // display above its grant. A rate of 0 counts as unset and becomes 60.
  l.base = useProtect ? protectFps : e.grant.fps;
  if (l.base == 0) l.base = 60;
  l.limit = l.lan ? 50 : 45;
  // The minimum of 5 is applied here as well, so it holds for tunables that were filled in by hand
  // instead of read from the environment.
  l.inactiveFps = std::max<uint32_t>(5, l.lan ? t.inactiveFpsLan : t.inactiveFpsWan);
  return l;
}

// An active display's rate; `sustained` names the congested cut "sustained" and applies it
// regardless of the other displays.
void decideActive(CadenceDecision& d, const CadenceEntry& e, const Limits& l, bool allActive,
                  bool sustained, const CadenceTunables& t) {
  const std::string side = l.lan ? "lan" : "wan";
  const std::string prefix = t.dynamicFpsPolicy ? "dynamic-" : "";
  d.fps = l.base;
  if (t.dynamicFpsPolicy) {
    d.reason =
        d.pressureState == kPressureHealthy ? "dynamic-active-healthy" : "dynamic-active-pressure";
  } else {
    d.reason = "active";
  }
  // The cut applies only where it lowers the rate: on a LAN, base 60 drops to 50, while base 30
  // stays at 30. With an inactive display in the session, the first pass leaves active ones at
  // base.
  if (d.pressureState == kPressureCongested && (allActive || sustained) && l.limit < l.base) {
    // Text content keeps its full rate even under congestion; only the reason records that a cut
    // was passed over.
    if (e.contentClass == 1) {
      d.reason = prefix + side + "-active-text-preserve";
    } else {
      d.fps = l.limit;
      d.reason = prefix + side + (sustained ? "-active-sustained" : "-active-all-active");
    }
  }
}

}  // namespace

const char* pressureStateName(int32_t state) {
  switch (state) {
    case kPressureHealthy:
      return "healthy";
    case kPressureStressed:
      return "stressed";
    case kPressureCongested:
      return "congested";
    default:
      return "?";
  }
}

const char* healthStateName(int32_t state) {
  // Any value other than 0 and 1 reads as CONGESTED, unlike pressureStateName, which answers "?"
  // for a value it does not know.
  return state == 0 ? "HEALTHY" : state == 1 ? "STRESSED" : "CONGESTED";
}

bool displayActivityRecent(const DisplayCadenceMap& cadence, int32_t displayIndex, int64_t nowMs) {
  if (displayIndex < 0) return false;
  auto it = cadence.find(static_cast<uint8_t>(displayIndex & 0xFF));
  // The end time is exclusive: a display active until 2000 is still recent at 1999 but not at
  // 2000.
  return it != cadence.end() && nowMs < it->second.activeUntilMs;
}

bool mmCadencePolicyEnabled(const platform::Env& env) {
  return envFlag(env, "QUENDIX_MM_CADENCE_POLICY", EnvRule::kOnWhenNonEmptyNotZero);
}

bool qualitySplitEnabled(const platform::Env& env) {
  const auto split = env.get("QUENDIX_DISPLAY_GRANT_SPLIT");
  // A non-empty value decides alone and the legacy switch is not read. Anything but "0" turns the
  // split on, even "false"; an empty value falls through to the legacy switch.
  if (split && !split->empty()) return *split != "0";
  return envFlag(env, "QUENDIX_LEGACY_QUALITY_SPLIT", EnvRule::kOnWhenNonEmptyNotZeroFalseOff);
}

bool safeBaselineEnabled(const platform::Env& env) {
  return envFlag(env, "QUENDIX_SAFE_BASELINE", EnvRule::kExactlyOne);
}

bool qualitySplitActive(const platform::Env& env) {
  // The baseline switch wins over the split. CadenceTunables stores this combined result, and
  // cadencePolicy() relies on it.
  return !safeBaselineEnabled(env) && qualitySplitEnabled(env);
}

bool mmActivePriorityEnabled(const platform::Env& env) {
  return envFlag(env, "QUENDIX_MM_ACTIVE_PRIORITY", EnvRule::kOnUnlessZero);
}

uint32_t mmActiveProtectFps(const platform::Env& env, uint32_t fallback) {
  return static_cast<uint32_t>(envInteger(env, "QUENDIX_MM_ACTIVE_PROTECT_FPS", fallback, 10, 240));
}

uint32_t mmInactiveFpsLan(const platform::Env& env) {
  return static_cast<uint32_t>(envInteger(env, "QUENDIX_MM_INACTIVE_FPS_LAN", 30, 5, 240));
}

uint32_t mmInactiveFpsWan(const platform::Env& env) {
  return static_cast<uint32_t>(envInteger(env, "QUENDIX_MM_INACTIVE_FPS_WAN", 15, 5, 240));
}

bool senderPressureV2Enabled(const platform::Env& env) {
  // Both switches must be on, so turning off either one falls back to the governor's health state
  // in planDisplayCadence.
  return envFlag(env, "QUENDIX_MM_SENDER_PRESSURE_V2", EnvRule::kOnUnlessZero) &&
         envFlag(env, "QUENDIX_SENDER_PRESSURE_V2", EnvRule::kOnUnlessZero);
}

CadenceTunables CadenceTunables::read(const platform::Env& env) {
  CadenceTunables t;
  t.cadencePolicyFlag = mmCadencePolicyEnabled(env);
  t.safeBaseline = safeBaselineEnabled(env);
  t.qualitySplit = qualitySplitActive(env);
  t.activePriority = mmActivePriorityEnabled(env);
  t.activeProtectFps = mmActiveProtectFps(env);
  t.inactiveFpsLan = mmInactiveFpsLan(env);
  t.inactiveFpsWan = mmInactiveFpsWan(env);
  t.senderPressureV2 = senderPressureV2Enabled(env);
  t.dynamicFpsPolicy = AdmissionTunables::read(env).dynamicFpsPolicy;
  t.presentationCaps = viewerLocalPressureFeedbackEnabled(net::CongCtrlConfig::fromEnv(env));
  return t;
}

const CadenceTunables& CadenceTunables::process() {
  // Read on the first call and kept until the process ends, so later changes to the environment
  // have no effect here. Initialization of a function-local static is thread-safe in C++.
  static const CadenceTunables tunables = read(platform::systemEnv());
  return tunables;
}

// Works in a fixed order: activity, session pressure, each inactive display's own pressure, rates,
// then a second look at the active displays. entries[0] must be the main display, because the
// session's sender pressure is tied to that position.
CadencePlan planDisplayCadence(std::vector<CadenceEntry>& entries, const DisplayCadenceMap& cadence,
                               bool sessionSenderPressure, int32_t healthState,
                               int64_t& pressureSinceMs, uint32_t protectFps,
                               const CadenceTunables& t, int64_t nowMs) {
  CadencePlan plan;
  plan.decisions.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    plan.decisions[i].displayIndex = entries[i].displayIndex;
    plan.decisions[i].active = displayActivityRecent(cadence, entries[i].displayIndex, nowMs);
  }

  bool pressure = false;
  // Only active displays put the session under pressure: the main one through the session's
  // sender, the others through their own flag. With no entries, the session's sender decides
  // alone.
  if (t.senderPressureV2) {
    const bool mainActive = !entries.empty() && plan.decisions[0].active;
    pressure = (entries.empty() || mainActive) && sessionSenderPressure;
    for (size_t i = 1; i < entries.size(); ++i) {
      pressure = pressure || (plan.decisions[i].active && entries[i].senderPressure);
    }
  } else {
    pressure = healthState != 0;
  }
  int32_t state = kPressureHealthy;
  if (pressure) {
    // The first pressured call opens the episode and later ones keep its start, so the state moves
    // from stressed to congested after 5 seconds without a break.
    if (pressureSinceMs == 0) pressureSinceMs = nowMs;
    state = nowMs - pressureSinceMs >= kCongestedAfterMs ? kPressureCongested : kPressureStressed;
  } else {
    pressureSinceMs = 0;
  }
  const int64_t age = pressure ? nowMs - pressureSinceMs : 0;
  plan.sessionState = state;
  for (size_t i = 0; i < entries.size(); ++i) {
    CadenceDecision& d = plan.decisions[i];
    d.pressureState = state;
    d.pressureAgeMs = age;
    // Active displays keep the session's state. An inactive one may be worse off than the session,
    // which left its pressure out above, so it is judged on its own episode.
    if (!t.senderPressureV2 || d.active) continue;
    CadenceEntry& e = entries[i];
    const bool own = e.isPrimary ? sessionSenderPressure : e.senderPressure;
    // Runs before the check on own because it also clears the start time once the pressure is
    // gone.
    const int32_t ownState = ownPressure(own, e.senderPressureSinceMs, nowMs);
    if (!own) continue;
    const int64_t ownAge = nowMs - e.senderPressureSinceMs;
    // The worse state wins, and on a tie the longer age does. If the session has been stressed for
    // 2 seconds and this display pressured for 6, it becomes congested with an age of 6000.
    if (ownState > d.pressureState) {
      d.pressureState = ownState;
      d.pressureAgeMs = ownAge;
    } else if (ownState == d.pressureState && ownAge > d.pressureAgeMs) {
      d.pressureAgeMs = ownAge;
    }
  }

  // A lone display counts as active from here on, however idle it is. This comes after the
  // pressure steps, which used its real activity.
  if (entries.size() < 2 && !entries.empty()) plan.decisions[0].active = true;
  for (const CadenceDecision& d : plan.decisions) plan.allActive = plan.allActive && d.active;
  // The protected rate matters only when several displays share the session; a lone display keeps
  // its grant as base.
  const bool useProtect = entries.size() >= 2 && t.cadencePolicy() && protectFps != 0;

  for (size_t i = 0; i < entries.size(); ++i) {
    const CadenceEntry& e = entries[i];
    CadenceDecision& d = plan.decisions[i];
    const Limits l = limitsFor(e, useProtect, protectFps, t);
    const std::string side = l.lan ? "lan" : "wan";
    if (d.active) {
      decideActive(d, e, l, plan.allActive, false, t);
    } else if (t.dynamicFpsPolicy && d.pressureState == kPressureHealthy) {
      d.fps = l.base;
      d.reason = "dynamic-inactive-healthy";
    } else {
      // The stepped rate can only lower a display: with a base of 10, an inactive rate of 15 still
      // gives at most 10.
      d.fps = std::min(l.base, cadenceFpsStep(l.inactiveFps, d.pressureState, d.pressureAgeMs));
      d.reason = t.dynamicFpsPolicy ? "dynamic-" + side + "-inactive-pressure" : side + "-inactive";
    }
  }

  // Inactive displays give way first. Active ones are cut only when each inactive one is already
  // at 5 fps or less: on a LAN, an active 60 stays while another display runs at 10, and drops to
  // 50 once that one reaches 5. This needs the rates of the loop above. When all displays are
  // active, that loop has already made the cut.
  if (state == kPressureCongested && !plan.allActive) {
    bool inactiveAtBottom = true;
    for (const CadenceDecision& d : plan.decisions) {
      if (!d.active && d.fps > 5) inactiveAtBottom = false;
    }
    if (inactiveAtBottom) {
      for (size_t i = 0; i < entries.size(); ++i) {
        CadenceDecision& d = plan.decisions[i];
        if (!d.active) continue;
        // decideActive starts again from the base rate, so the first pass's result is replaced,
        // not cut twice.
        decideActive(d, entries[i], limitsFor(entries[i], useProtect, protectFps, t),
                     plan.allActive, true, t);
      }
    }
  }
  return plan;
}

CadenceApplied applyCadenceLimits(const std::string& sid, const CadenceEntry& e,
                                  const CadenceDecision& d, const DeepStress& tier,
                                  const CadenceTunables& t) {
  CadenceApplied out;
  // In this mode the presentation cap is the only limit; the decision, the tier and viewerCap are
  // ignored, and policyFps stays 0.
  if (t.safeBaseline) {
    out.applied = e.presentationCap;
    if (e.presentationCap != 0) {
      out.lines.push_back(
          format("SAFE-BASELINE-VIEWER-CAP-APPLIED sid=%s display=%d fpsCap=%u "
                 "reason=viewer-local-presentation",
                 sid.c_str(), e.displayIndex, e.presentationCap));
    }
    return out;
  }
  // From here on 0 means no limit, not a stopped display. The steps below have to keep the two
  // apart.
  uint32_t applied = t.cadencePolicy() ? d.fps : 0;
  // The floor raises active displays only: a policy rate of 45 with a floor of 50 becomes 50. A
  // rate of 0 is skipped, since raising it would turn no limit into a limit.
  if (d.active && applied != 0 && tier.floorFps > 0 &&
      applied < static_cast<uint32_t>(tier.floorFps)) {
    out.lines.push_back(format(
        "DEEP-STRESS-CADENCE-FLOOR sid=%s display=%u policyFps=%u floor=%d -> appliedFps=%d",
        sid.c_str(), static_cast<unsigned>(e.displayIndex), applied, tier.floorFps, tier.floorFps));
    applied = static_cast<uint32_t>(tier.floorFps);
  }
  if (tier.passiveSnapshot && !d.active && applied > 1) {
    out.lines.push_back(
        format("DEEP-STRESS-PASSIVE-SNAPSHOT sid=%s display=%u policyFps=%u snapshotFps=%u -> "
               "appliedFps=%u",
               sid.c_str(), static_cast<unsigned>(e.displayIndex), applied, 1u, 1u));
    applied = 1;
  }
  // Taken before the viewer's caps, so the report can show the policy's rate beside the one
  // finally applied.
  out.policyFps = applied;
  // The caps come after the floor and may go below it: floor 50 with cap 30 gives 30. No limit is
  // first read as 60, because the minimum of 0 and 30 would be 0 and lose the cap.
  if (e.presentationCap != 0) applied = std::min(applied == 0 ? 60u : applied, e.presentationCap);
  if (e.viewerCap != 0) {
    // This cap measures an unlimited rate against the display's own grant, so a grant of 24 with a
    // cap of 30 gives 24.
    const uint32_t grantFps = e.grant.fps == 0 ? 60 : e.grant.fps;
    applied = std::min(applied == 0 ? grantFps : applied, e.viewerCap);
  }
  out.applied = applied;
  return out;
}

std::string presentationApplyLine(const std::string& sid, const CadenceEntry& e,
                                  const CadenceApplied& a, ViewerPresentationCap& cap,
                                  int64_t nowMs) {
  if (e.presentationCap == 0) return "";
  // A last log time of 0 marks a cap that has not been logged yet, so its first call writes a line
  // whatever the rate. Both fields change only when a line is written, so the 5 seconds run from
  // the last line.
  if (a.applied == cap.lastEmittedFps && cap.lastApplyLogMs != 0 &&
      nowMs - cap.lastApplyLogMs < kCadenceReportRepeatMs) {
    return "";
  }
  cap.lastApplyLogMs = nowMs;
  cap.lastEmittedFps = a.applied;
  return format("DISPLAY-CADENCE-APPLY sid=%s display=%d policyFps=%u viewerCap=%u emittedFps=%u",
                sid.c_str(), e.displayIndex, a.policyFps, e.presentationCap, a.applied);
}

std::string cadenceReportLine(const std::string& sid, const char* trigger, const CadenceEntry& e,
                              const CadenceDecision& d, uint32_t applied, bool cadencePolicy,
                              DisplayCadenceState& st, int64_t nowMs, double& fpsEq) {
  const uint32_t base = e.grant.fps == 0 ? 60 : e.grant.fps;
  const char* mode = nullptr;
  if (cadencePolicy) {
    // A rate of 0 reads differently by policy: "stop" with it, "disabled" without it.
    mode = applied == 0 ? "stop" : applied < base ? "gated" : "nominal";
  } else {
    mode = applied != 0 && applied < base ? "disabled-cap" : "disabled";
  }
  // Without the policy 0 means no limit, so the display counts at its full base rate. With base
  // 60, an applied 15 gives a share of 0.25. The share can exceed 1 when a floor or the protected
  // rate lies above the grant.
  const uint32_t emitted = (!cadencePolicy && applied == 0) ? base : applied;
  fpsEq = static_cast<double>(emitted) / static_cast<double>(base);
  std::string line;
  // Compares with the values of the previous call, so the stored state may be overwritten only
  // after this check.
  if (applied != st.lastAppliedFps || d.active != st.lastActive ||
      d.pressureState != st.lastPressureState || nowMs - st.lastLogMs >= kCadenceReportRepeatMs) {
    line = format(
        "[DISPLAY-CADENCE sid=%s trigger=%s] disp=%s physical=%u state=%s appliedFps=%u mode=%s "
        "policyFps=%u qualityBr=%.2fMbps link=%.2fMbps reason=%s tier=%s holdMs=%lld policy=%d",
        sid.c_str(), trigger ? trigger : "?", e.isPrimary ? "primary" : "secondary",
        static_cast<unsigned>(e.displayIndex), d.active ? "active" : "inactive", applied, mode,
        d.fps, mbps(e.grant.bitrateBps), mbps(e.grant.linkBps), d.reason.c_str(),
        pressureStateName(d.pressureState),
        static_cast<long long>(std::max<int64_t>(0, st.activeUntilMs - nowMs)),
        cadencePolicy ? 1 : 0);
    st.lastLogMs = nowMs;
  }
  // Stored on each call, with or without a line, so a change is measured between consecutive
  // calls. lastLogMs moves only with a written line.
  st.lastEvalMs = nowMs;
  st.lastAppliedFps = applied;
  st.lastActive = d.active;
  st.lastPressureState = d.pressureState;
  return line;
}

std::string cadenceSumLine(const std::string& sid, const char* trigger, size_t displays, int active,
                           int inactive, double fpsEq, int32_t sessionState,
                           const DisplayRateGrant& g, bool qualitySplit, bool cadencePolicy) {
  return format(
      "[DISPLAY-CADENCE-SUM sid=%s trigger=%s] displays=%zu active=%d inactive=%d fpsEq=%.2f "
      "tier=%s qualityClone=%d session[br=%.2fMbps link=%.2fMbps fps=%u] splitter=%d policy=%d",
      sid.c_str(), trigger ? trigger : "?", displays, active, inactive, fpsEq,
      pressureStateName(sessionState), qualitySplit ? 0 : 1, mbps(g.bitrateBps), mbps(g.linkBps),
      g.fps, qualitySplit ? 1 : 0, cadencePolicy ? 1 : 0);
}

std::string qualityCloneLine(const std::string& sid, const std::vector<CadenceEntry>& entries,
                             bool qualitySplit, uint32_t profileBr, const DisplayRateGrant& g) {
  uint32_t maxBr = 0;
  // Starts from the first entry, because a start of 0 would win every minimum. Without entries
  // both ends report 0.
  uint32_t minBr = entries.empty() ? 0 : entries[0].grant.bitrateBps;
  for (const CadenceEntry& e : entries) {
    maxBr = std::max(maxBr, e.grant.bitrateBps);
    minBr = std::min(minBr, e.grant.bitrateBps);
  }
  if (profileBr == 0) profileBr = g.bitrateBps;
  // Without the split, displays count as clones when the highest rate reaches about 95% of the
  // profile: for a profile of 10 Mbps, 9.6 is "clone" and 9.0 is "debug-split". A highest rate of
  // 0 also counts as "clone".
  const char* mode = qualitySplit ? "split"
                     : (maxBr == 0 || static_cast<double>(maxBr) >= 0.95 * profileBr)
                         ? "clone"
                         : "debug-split";
  return format(
      "[QUALITY-CLONE-CHECK sid=%s] displays=%zu splitter=%d qualityClone=%d profileBr=%.2fMbps "
      "grantBr=%.2fMbps perDisplayQualityBrMin=%.2fMbps perDisplayQualityBrMax=%.2fMbps mode=%s",
      sid.c_str(), entries.size(), qualitySplit ? 1 : 0, qualitySplit ? 0 : 1, mbps(profileBr),
      mbps(g.bitrateBps), mbps(minBr), mbps(maxBr), mode);
}

}  // namespace quendix::host
