/*
 * Settles how many frames per second each display of a viewer's session gets and hands that rate
 * to its capture target. The small note methods and refreshSenderPressure leave their findings
 * (grant, activity, viewer caps, queue pressure) on the session under the sessions lock.
 * applyDisplayCadence later copies them out, has a plan made, applies it display by display and
 * logs the outcome. It lets go of the lock between these stages, so the session is looked up again
 * by id and may be gone by then.
 */
#include <algorithm>

#include "foundation/Logger.h"
#include "host_capture/CaptureInterface.h"
#include "host_capture/CaptureRegistry.h"
#include "host_capture/CaptureSession.h"
#include "host/DisplayCadence.h"
#include "host/HostServer.h"
#include "host_send/SenderQueue.h"
#include "net/CongCtrlConfig.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "Capture";

// The process's tunables, or those of the server's own environment (tests).
const CadenceTunables& tunablesFor(const platform::Env& env) {
  // The environments are compared by address, so an equal copy of the system environment is still
  // read afresh on each call.
  if (&env == &platform::systemEnv()) return CadenceTunables::process();
  // Thread-local so that the returned reference outlives the call; the next call on the same
  // thread with such an environment overwrites it.
  thread_local CadenceTunables scratch;
  scratch = CadenceTunables::read(env);
  return scratch;
}

// Zero means no cap. A cap of 30 until 5000 yields 30 at 4999 and 0 at 5000.
uint32_t capNow(uint32_t cap, int64_t untilMs, int64_t now) {
  return cap != 0 && now < untilMs ? cap : 0;
}

}  // namespace

// A hook set in setTargetCadence takes the place of the capture call, not an addition to it.
void HostServer::setCadence(int32_t captureId, const std::string& targetId, uint32_t fps) {
  if (setTargetCadence) {
    setTargetCadence(captureId, targetId, fps);
  } else {
    CaptureSetTargetCadenceFps(captureId, targetId, fps);
  }
}

// Three stages: snapshot and plan under the lock, apply each entry without keeping that lock, then
// report under it again. The trigger serves the log lines only.
void HostServer::applyDisplayCadence(const std::string& sid, const char* trigger) {
  const CadenceTunables& t = tunablesFor(env_);
  const bool policy = t.cadencePolicy();
  std::vector<CadenceEntry> entries;
  CadencePlan plan;
  uint32_t profileBr = 0;
  DisplayRateGrant sessionGrant;
  const int64_t now = nowMs();
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    // Without a main capture or a granted rate there is nothing to share out, and the targets keep
    // the cadence they have.
    if (!s || s->primaryCaptureId < 0 || s->sessionGrant.fps == 0) return;
    profileBr = s->congCtrl.lockedSnapshot().encoderCeilingBps;
    sessionGrant = s->sessionGrant;
    // The session's own protected rate wins over the tunable; with active priority off it is 0.
    const uint32_t protectFps =
        t.activePriority ? (s->activeProtectFps != 0 ? s->activeProtectFps : t.activeProtectFps)
                         : 0;
    // The viewer's suggested limit for one display, or 0 when caps are switched off, none was
    // noted, it has run out, or its value is not positive.
    const auto presentation = [&](int32_t display) -> uint32_t {
      if (!t.presentationCaps) return 0;
      auto it = s->viewerPresentationCaps.find(display);
      if (it == s->viewerPresentationCaps.end() || now >= it->second.capUntilMs ||
          it->second.capFps <= 0) {
        return 0;
      }
      return static_cast<uint32_t>(it->second.capFps);
    };
    CadenceEntry main;
    main.captureId = s->primaryCaptureId;
    main.targetId = s->streamSid.empty() ? sid : s->streamSid;
    main.displayIndex = static_cast<uint8_t>(s->displayIndex < 1 ? 0 : s->displayIndex);
    main.isPrimary = true;
    // A display without a rate grant of its own falls back to the session's; the further displays
    // below do the same.
    main.grant = s->primaryGrant.fps > 0 ? s->primaryGrant : s->sessionGrant;
    main.contentClass = s->contentClass;
    main.viewerCap = capNow(s->viewerFpsCap, s->viewerFpsCapUntilMs, now);
    main.presentationCap = presentation(main.displayIndex);
    main.senderPressure = s->senderPressure;
    main.senderPressureSinceMs = s->senderPressureSinceMs;
    // The main display must stay first: the write-back after planning takes entries[0] as the main
    // one and matches the rest from index 1.
    entries.push_back(main);
    for (const SecondaryDisplayTarget& d : s->secondaryTargets) {
      CadenceEntry e;
      e.captureId = d.captureId;
      e.targetId = d.targetId;
      e.displayIndex = d.displayIndex;
      e.grant = d.rateGrant.fps > 0 ? d.rateGrant : s->sessionGrant;
      e.contentClass = d.contentClass;
      e.viewerCap = capNow(d.viewerFpsCap, d.viewerFpsCapUntilMs, now);
      e.presentationCap = presentation(d.displayIndex);
      e.senderPressure = d.senderPressure;
      e.senderPressureSinceMs = d.senderPressureSinceMs;
      entries.push_back(e);
    }
    // With senderPressureV2 the congestion controller's health is withheld from the planner, which
    // then sees 0.
    const int32_t health = t.senderPressureV2 ? 0 : s->congCtrl.getHealthState();
    plan = planDisplayCadence(entries, s->displayCadence, s->senderPressure, health,
                              s->pressureSinceMs, protectFps, t, now);
    // The entries are copies, so the pressure start times they hold after planning have to be
    // carried back to the session for the next run.
    s->senderPressureSinceMs = entries[0].senderPressureSinceMs;
    for (size_t i = 1; i < entries.size(); ++i) {
      for (SecondaryDisplayTarget& d : s->secondaryTargets) {
        if (d.targetId == entries[i].targetId) {
          d.senderPressureSinceMs = entries[i].senderPressureSinceMs;
        }
      }
    }
  }

  // Runs parallel to entries and plan.decisions; the report loop reads all three by the same
  // index.
  std::vector<uint32_t> applied(entries.size(), 0);
  const net::CongCtrlConfig& config = net::CongCtrlConfig::instance();
  for (size_t i = 0; i < entries.size(); ++i) {
    const CadenceEntry& e = entries[i];
    DeepStress tier;
    if (!t.safeBaseline) {
      // The lock covers just the tier lookup and is released before setCadence. With no session,
      // or an index outside 0 to kWanTierCount - 1, the tier keeps its defaults.
      SessionLock lock(sessionsMutex_);
      if (HostSession* s = findLocked(sid)) {
        const int32_t index = s->congCtrl.getTierIndex();
        if (index >= 0 && index < net::kWanTierCount) {
          tier.floorFps = config.wanTierTable[static_cast<size_t>(index)].deepStressFloorFps;
          tier.passiveSnapshot =
              config.wanTierTable[static_cast<size_t>(index)].deepStressPassiveSnapshot;
        }
      }
    }
    const CadenceApplied a = applyCadenceLimits(sid, e, plan.decisions[i], tier, t);
    for (const std::string& line : a.lines) QLOG(1, kTag, "%s", line.c_str());
    applied[i] = a.applied;
    setCadence(e.captureId, e.targetId, a.applied);
    if (!t.safeBaseline && e.presentationCap != 0) {
      SessionLock lock(sessionsMutex_);
      if (HostSession* s = findLocked(sid)) {
        const std::string line = presentationApplyLine(
            sid, e, a, s->viewerPresentationCaps[static_cast<int32_t>(e.displayIndex)], now);
        if (!line.empty()) QLOG(1, kTag, "%s", line.c_str());
      }
    }
  }

  // The session may have ended while the cadences were being applied; then there is nothing left
  // to report on.
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s) return;
  bool logged = false;
  int active = 0;
  double fpsEq = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const CadenceDecision& d = plan.decisions[i];
    active += d.active ? 1 : 0;
    DisplayCadenceState& st = s->displayCadence[entries[i].displayIndex];
    st.displayIndex = entries[i].displayIndex;
    double eq = 0;
    const std::string line =
        cadenceReportLine(sid, trigger, entries[i], d, applied[i], policy, st, now, eq);
    // Summed for each display, whether or not it produced a line, so the total covers the whole
    // session.
    fpsEq += eq;
    if (!line.empty()) {
      QLOG(1, kTag, "%s", line.c_str());
      logged = true;
    }
  }
  // The summary follows at least one display line; a run in which no display had anything to say
  // stays silent.
  if (!logged) return;
  QLOG(1, kTag, "%s",
       cadenceSumLine(sid, trigger, entries.size(), active,
                      static_cast<int>(entries.size()) - active, fpsEq, plan.sessionState,
                      sessionGrant, t.qualitySplit, policy)
           .c_str());
  if (entries.size() >= 2) {
    QLOG(1, kTag, "%s",
         qualityCloneLine(sid, entries, t.qualitySplit, profileBr, sessionGrant).c_str());
  }
}

// Stores the rate controller's decision as the session grant. A rate of zero or less is kept as 0,
// which makes applyDisplayCadence return early.
void HostServer::noteSessionGrant(const std::string& sid, const ApplyDecision& decision,
                                  bool isLan) {
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s) return;
  s->sessionGrant.bitrateBps = decision.bitrateBps;
  s->sessionGrant.fps = decision.fps > 0 ? static_cast<uint32_t>(decision.fps) : 0;
  s->sessionGrant.linkBps = decision.linkBitrateBps;
  s->sessionGrant.isLan = isLan;
}

void HostServer::noteDisplayActivity(const std::string& sid, int32_t displayIndex, bool pointer) {
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s) return;
  int32_t display = displayIndex;
  // A negative index means the display is unknown. Keyboard-like activity then counts for the
  // display the pointer last used, say 2; pointer activity counts for the main display, or 0 if
  // that is negative.
  if (display < 0) {
    display = !pointer && s->lastActivityDisplay >= 0 ? s->lastActivityDisplay
                                                      : std::max(0, s->displayIndex);
  }
  // The state map is keyed by a byte: 256 would wrap round and mark display 0 as active.
  if (display > 255) return;
  if (pointer) s->lastActivityDisplay = display;
  DisplayCadenceState& st = s->displayCadence[static_cast<uint8_t>(display)];
  st.displayIndex = static_cast<uint8_t>(display);
  st.activeUntilMs = nowMs() + kDisplayActivityHoldMs;
}

void HostServer::notePresentationCaps(const std::string& sid, const nlohmann::json& feedback) {
  if (!feedback.is_object()) return;
  auto list = feedback.find("displayPresentation");
  if (list == feedback.end() || !list->is_array()) return;
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s) return;
  const int64_t now = nowMs();
  for (const nlohmann::json& item : *list) {
    if (!item.is_object()) continue;
    auto fps = item.find("suggestedMaxFps");
    if (fps == item.end() || !fps->is_number()) continue;
    int64_t display = -1;
    if (auto d = item.find("displayIndex"); d != item.end()) {
      if (!d->is_number_integer()) continue;  // malformed: never the main display by default
      display = d->get<int64_t>();
    }
    // An explicit -1 is treated like a missing index and stands for the main display.
    if (display < -1 || display > 255) continue;
    if (display == -1) display = std::max(0, s->displayIndex);
    const double value = fps->get<double>();
    ViewerPresentationCap& cap = s->viewerPresentationCaps[static_cast<int32_t>(display)];
    // Written as a negation so that NaN lands here along with zero and negative values; all of
    // them clear the cap.
    if (!(value > 0)) {
      cap.capFps = 0;
      cap.capUntilMs = 0;
      continue;
    }
    // Limited before the cast, so a huge number cannot overflow the integer: 1000 becomes 240 and
    // 59.94 becomes 59. A value such as 0.5 becomes 0, which applyDisplayCadence reads as no cap.
    cap.capFps = static_cast<int32_t>(std::min(value, 240.0));
    cap.capUntilMs = now + kDisplayActivityHoldMs;
  }
}

void HostServer::noteSenderPressure(const std::string& sid, const std::string& targetId,
                                    bool pressure) {
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s) return;
  // The main display answers to two names, the session id and the stream id. A target that matches
  // nothing changes nothing.
  if (targetId == sid || targetId == s->streamSid) {
    s->senderPressure = pressure;
    return;
  }
  for (SecondaryDisplayTarget& d : s->secondaryTargets) {
    if (d.targetId == targetId) d.senderPressure = pressure;
  }
}

// Copies out what to probe, asks the captures without keeping the sessions lock, then stores the
// verdicts under it. The flags are the same ones noteSenderPressure writes, so the later call
// wins.
void HostServer::refreshSenderPressure(const std::string& sid) {
  struct Probe {
    int32_t captureId = -1;
    std::string targetId;
    uint32_t seen = 0;
    int64_t lastMs = 0;
    uint32_t skips = 0;
    uint32_t queueAgeMs = 0;
  };
  std::vector<Probe> probes;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s || s->primaryCaptureId < 0) return;
    probes.push_back({s->primaryCaptureId, sid, s->preEncodeSkipsSeen, s->senderPressureCheckMs});
    for (const SecondaryDisplayTarget& t : s->secondaryTargets) {
      probes.push_back({t.captureId, t.targetId, t.preEncodeSkipsSeen, t.senderPressureCheckMs});
    }
  }
  for (Probe& p : probes) {
    p.skips = CaptureGetTargetPreEncodeSkips(p.captureId, p.targetId);
    withCaptureSession(p.captureId, [&](CaptureSession& capture) {
      std::lock_guard lock(capture.targetsMutex);
      UdpTarget* target = capture.findTarget(p.targetId);
      // Without a target or a queue the age stays 0 and cannot signal pressure.
      if (target && target->queue)
        p.queueAgeMs = target->queue->snapshotStats().lastFrameQueueAgeMs;
    });
  }
  const int64_t now = nowMs();
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s) return;
  for (const Probe& p : probes) {
    // The first check has no earlier time to measure from, so its rate is 0 and only the queue age
    // can raise pressure.
    const double secs = p.lastMs > 0 ? static_cast<double>(now - p.lastMs) / 1000.0 : 0;
    // A counter below the last seen value has started over, so its whole value counts as growth:
    // seen 100, now 5, gives 5.
    const uint32_t grown = p.skips >= p.seen ? p.skips - p.seen : p.skips;
    // Three skips in 2000 ms are 1.5 a second and count as pressure; two are exactly 1.0 and do
    // not. A queue age of 31 ms does, 30 does not.
    const bool pressure = (secs > 0 && grown / secs > 1.0) || p.queueAgeMs > 30;
    if (p.targetId == sid) {
      s->senderPressure = pressure;
      s->preEncodeSkipsSeen = p.skips;
      s->senderPressureCheckMs = now;
      continue;
    }
    // Matched by id again because the targets may have changed during the probing; a result whose
    // target has gone is dropped.
    for (SecondaryDisplayTarget& t : s->secondaryTargets) {
      if (t.targetId != p.targetId) continue;
      t.senderPressure = pressure;
      t.preEncodeSkipsSeen = p.skips;
      t.senderPressureCheckMs = now;
    }
  }
}

}  // namespace quendix::host
