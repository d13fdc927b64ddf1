/*
 * Runs the further displays of a viewer session, those beside its main one. A start first tears
 * down the session's old targets, then gives other displays a capture: one already shared, one
 * borrowed from the registry of main displays, or a new one. Each target sends through the primary
 * target's socket under its own logical id, and the viewer is then told the list. Releasing undoes
 * this by kind, stopping a shared capture when no other session or registry entry uses it. Where
 * both locks are needed, registryMutex_ is taken before sessionsMutex_.
 */
#include <cmath>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "host_capture/CaptureRegistry.h"
#include "host_capture/CaptureSession.h"
#include "host/HostServer.h"
#include "host_send/UdpSender.h"
#include "net/CongCtrlConfig.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "Capture";
constexpr int32_t kMaxFurtherDisplayIndex = 3;
constexpr uint8_t kMaxLogicalId = 3;
constexpr int64_t kWarmMs = 1500;

}  // namespace

// Clears the session's start flag on every exit of a start.
class HostServer::MultiMonitorStartGuard {
 public:
  MultiMonitorStartGuard(HostServer& server, std::string sid)
      : server_(server), sid_(std::move(sid)) {}
  ~MultiMonitorStartGuard() { server_.clearMultiMonitorStartInFlight(sid_); }
  // A copy would clear the flag a second time, possibly while a later start is already running.
  MultiMonitorStartGuard(const MultiMonitorStartGuard&) = delete;
  MultiMonitorStartGuard& operator=(const MultiMonitorStartGuard&) = delete;

 private:
  HostServer& server_;
  std::string sid_;
};

// Looks the session up again by id, since it may have ended during the start; then there is no
// flag left to clear.
void HostServer::clearMultiMonitorStartInFlight(const std::string& sid) {
  SessionLock lock(sessionsMutex_);
  if (HostSession* s = findLocked(sid)) s->multiMonitorStartInFlight = false;
}

void HostServer::startMultiMonitor(const std::string& sid) {
  const std::vector<DisplayInfo> displays = capture_.CaptureListDisplays();
  if (displays.size() <= 1) {
    if (std::string held; viewerLineAllowed(sid, "multimonitor", held)) {
      QLOG(1, kTag, "Multi-monitor: only %zu display(s), nothing to do%s", displays.size(), held.c_str());
    }
    return;
  }
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    bool expected = false;
    // Checks and sets the flag in one step, so of two concurrent calls one goes on and the other
    // returns here without touching the flag.
    if (!s->multiMonitorStartInFlight.compare_exchange_strong(expected, true)) {
      if (std::string held; viewerLineAllowed(sid, "multimonitor", held)) {
        QLOG(1, kTag, "Multi-monitor: start already in flight [%s] — skipping concurrent call%s",
             sid.c_str(), held.c_str());
      }
      return;
    }
  }
  // Built only after the flag was won, so a rejected call cannot clear the flag of the running
  // one. The locks below live in inner blocks and are released before this destructor takes
  // sessionsMutex_.
  MultiMonitorStartGuard guard(*this, sid);
  // Starting over from an empty list keeps a repeated start from adding a second target for the
  // same display.
  stopSecondaryTargets(sid);

  int32_t mainDisplay = -1;
  int32_t primaryCaptureId = -1;
  int32_t vbv = 0;
  uint32_t bitrate = 0;
  int32_t fps = 0;
  int32_t crf = 0;
  std::shared_ptr<platform::UdpSocket> primarySocket;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s || !s->streaming) return;
    mainDisplay = s->displayIndex;
    primaryCaptureId = s->primaryCaptureId;
    vbv = s->congCtrl.vbvKbits();
    // A negative rate is raised to 0 before the cast, as it would otherwise wrap to a huge
    // unsigned value.
    bitrate = static_cast<uint32_t>(std::llround(std::max(0.0, s->congCtrl.videoBitrate())));
    fps = s->congCtrl.currentFps();
    crf = s->congCtrl.crf();
    if (primaryCaptureId >= 0) {
      if (auto sender = capture_.CaptureGetTargetSender(primaryCaptureId, sid)) {
        auto socket = sender->socket();
        if (socket && socket->isOpen()) primarySocket = std::move(socket);
      }
    }
  }
  // Without an open primary socket the further targets would have nothing to send through, so no
  // capture is started at all.
  if (!primarySocket) {
    QLOG(1, kTag, "Multi-monitor: primary socket not available [%s]", sid.c_str());
    return;
  }

  const net::CongCtrlConfig& config = net::CongCtrlConfig::instance();
  // Logical id 0 is the main display. The number moves on only after a display has started, so
  // failures leave no gap: with main display 0, if display 1 fails and display 2 starts, display 2
  // gets logical id 1.
  uint8_t nextLogicalId = 1;
  int started = 0;
  nlohmann::json list = nlohmann::json::array();
  for (const DisplayInfo& d : displays) {
    // Tested before the index limit below, so the main display is listed even when its index is
    // above 3.
    if (d.index == mainDisplay) {
      list.push_back(nlohmann::json{{"displayIndex", d.index},
                                    {"logicalId", 0},
                                    {"name", d.name},
                                    {"width", d.width},
                                    {"height", d.height}});
      continue;
    }
    if (d.index < 0 || d.index > kMaxFurtherDisplayIndex) continue;
    // Reached only if the main display lies outside 0 to 3. With main display 4, displays 0, 1 and
    // 2 take logical ids 1, 2 and 3, and display 3 is skipped.
    if (nextLogicalId > kMaxLogicalId) {
      QLOG(1, kTag, "Multi-monitor: logical id range exhausted, skipping display %d [%s]", d.index,
           sid.c_str());
      continue;
    }
    // Unique per session and display, for example "abc_d2" for session "abc" and display 2. The
    // primary target uses the bare session id, so the two never clash within a session.
    const std::string targetId = sid + "_d" + std::to_string(d.index);
    enum class Source { kReused, kBorrowed, kFresh } source = Source::kFresh;
    int32_t captureId = -1;
    int32_t port = 0;
    bool vanished = false;
    bool stopCapture = false;
    {
      // Held from the lookup until the target is recorded or rolled back. Otherwise a release in
      // another session could find the capture unused and stop it just after it was chosen here.
      std::unique_lock registryLock(registryMutex_);
      auto shared = sharedSecondaries_.find(d.index);
      auto registered = displayRegistry_.find(d.index);
      // A shared capture carries no count. Its users are found by scanning the sessions' target
      // lists when one of them is released.
      if (shared != sharedSecondaries_.end() && shared->second >= 0) {
        source = Source::kReused;
        captureId = shared->second;
        QLOG(1, kTag,
             "Multi-monitor: reusing existing shared-secondary capture for display %d "
             "(instance %d) [%s]",
             d.index, captureId, sid.c_str());
      } else if (registered != displayRegistry_.end() && registered->second.captureId >= 0) {
        source = Source::kBorrowed;
        captureId = registered->second.captureId;
        // The borrowed reference keeps the registry entry alive while this target exists.
        // registryCounted records it, so that the release gives it back through the registry.
        ++registered->second.refCount;
        QLOG(1, kTag,
             "Multi-monitor: borrowed primary-registry capture for display %d (instance %d, "
             "refCount=%d) [%s]",
             d.index, captureId, registered->second.refCount, sid.c_str());
      } else {
        CaptureStartRequest request;
        request.display = d.index;
        request.left = d.left;
        request.top = d.top;
        request.bitrateBps = config.wanTierTable[0].videoBps;
        request.fps = 30;
        request.crf = static_cast<float>(config.visualCrf);
        request.rateControl = "crf";
        request.preset = "veryfast";
        request.tune = "zerolatency";
        // The callback keeps a raw pointer to this server, so the capture must not deliver frames
        // after the server is gone.
        request.onFrameData = [this, display = d.index](FrameData&& report) {
          onCaptureFrameData(display, std::move(report));
        };
        captureId = capture_.CaptureStart(request);
        if (captureId < 0) {
          QLOG(1, kTag, "Multi-monitor: failed to start capture for display %d", d.index);
          // Nothing has been recorded for this display yet, so there is nothing to roll back.
          continue;
        }
        sharedSecondaries_[d.index] = captureId;
        QLOG(1, kTag,
             "Multi-monitor: created fresh secondary capture for display %d (instance %d) [%s]",
             d.index, captureId, sid.c_str());
      }

      // Starting a capture can take time and the session was unlocked meanwhile, so it is looked
      // up again before a target is attached to it.
      SessionLock lock(sessionsMutex_);
      HostSession* s = findLocked(sid);
      if (!s || !s->streaming) {
        vanished = true;
      } else {
        SecondaryDisplayTarget target;
        target.captureId = captureId;
        target.displayIndex = static_cast<uint8_t>(d.index);
        target.logicalId = nextLogicalId;
        target.registryCounted = source == Source::kBorrowed;
        target.targetId = targetId;
        s->secondaryTargets.push_back(std::move(target));
        port = capture_.CaptureAddUdpTarget(captureId, targetId, vbv, bitrate, fps, crf);
        if (port < 1) {
          QLOG(1, kTag, "Multi-monitor: failed to add UDP target for display %d", d.index);
          // The entry was appended under this same lock, so the last element is still the one to
          // drop.
          s->secondaryTargets.pop_back();
        } else if (auto sender = capture_.CaptureGetTargetSender(captureId, targetId)) {
          // The further target's own socket stays with its target (closed when the target
          // goes); its datagrams leave through the primary's, which it shares but never closes.
          sender->setSocket(primarySocket);
          sender->setDisplaySlot(nextLogicalId);
          // The primary's route as it stands now, under the sessions lock: a route that
          // becomes ready later aims this target too (aimFurtherDisplays), one that became
          // ready before is read here.
          if (auto primary = capture_.CaptureGetTargetSender(primaryCaptureId, sid)) {
            if (auto peer = primary->peer()) sender->setPeer(*peer);
          }
          // The capture may have been running for others already, and a decoder can only begin at
          // a keyframe.
          capture_.CaptureRequestKeyframe(captureId, targetId, "");
        }
        // A viewer whose video is switched off gets its further displays paused too.
        if (port >= 1 && s->videoPaused) pauseTarget(captureId, targetId, true);
      }
      // Undoes exactly what the source did. A reused capture was running before and is left alone,
      // a fresh one is forgotten and stopped, and a borrowed one gives back its reference: a count
      // of 1 went to 2 and returns to 1, so the capture goes on.
      if (vanished || port < 1) {
        if (source == Source::kBorrowed) {
          auto it = displayRegistry_.find(d.index);
          if (it != displayRegistry_.end() && it->second.captureId == captureId) {
            if (it->second.refCount > 0) --it->second.refCount;
            if (it->second.refCount == 0) {
              displayRegistry_.erase(it);
              stopCapture = true;
            }
          }
        } else if (source == Source::kFresh) {
          stopCapture = true;
          auto it = sharedSecondaries_.find(d.index);
          if (it != sharedSecondaries_.end() && it->second == captureId) {
            sharedSecondaries_.erase(it);
          }
        }
      }
    }
    if (vanished || port < 1) {
      // The capture is stopped after both locks are released. Its map entry is already gone, so no
      // other start can pick it up in between.
      if (stopCapture) {
        capture_.CaptureStop(captureId);
        QLOG(1, kTag, "Multi-monitor: rollback CaptureStop(%d) for display %d [%s]", captureId,
             d.index, sid.c_str());
      }
      if (vanished) {
        QLOG(1, kTag, "Multi-monitor: session vanished during resolve, aborting at display %d [%s]",
             d.index, sid.c_str());
        return;
      }
      continue;
    }
    QLOG(1, kTag,
         "Multi-monitor: started capture for display %d (instance %d, port=%d, logicalId=%u) "
         "[%s]",
         d.index, captureId, port, static_cast<unsigned>(nextLogicalId), sid.c_str());
    list.push_back(nlohmann::json{{"displayIndex", d.index},
                                  {"logicalId", nextLogicalId},
                                  {"name", d.name},
                                  {"width", d.width},
                                  {"height", d.height}});
    ++nextLogicalId;
    ++started;
  }

  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (s && s->streaming && s->peer) {
      s->peer->sendInput(nlohmann::json{{"type", "multimonitor-active"},
                                        {"displays", list},
                                        {"mainDisplayIndex", s->displayIndex}});
    }
  }
  {
    SessionLock lock(sessionsMutex_);
    if (HostSession* s = findLocked(sid)) {
      const int64_t now = nowMs();
      // Cadence states are keyed by an 8-bit index, so values outside 0 to 255 are refused; 256
      // would wrap and overwrite display 0. A warmed display counts as active for 1500 ms from
      // now.
      const auto warm = [&](int32_t display, bool main) {
        if (display < 0 || display > 255) return;
        DisplayCadenceState& st = s->displayCadence[static_cast<uint8_t>(display)];
        st.displayIndex = static_cast<uint8_t>(display);
        st.isActiveDisplay = main;
        st.stateSinceMs = now;
        st.activeUntilMs = now + kWarmMs;
        st.reason = "startup-warm";
      };
      // The log counts the main display too: two further targets and a valid main index give
      // displays=3.
      size_t count = s->secondaryTargets.size();
      if (s->displayIndex >= 0) {
        warm(s->displayIndex, true);
        ++count;
      }
      for (const SecondaryDisplayTarget& t : s->secondaryTargets) warm(t.displayIndex, false);
      QLOG(1, kTag, "[DISPLAY-CADENCE sid=%s] STARTUP-WARM displays=%zu primary=%d warmMs=%lld",
           sid.c_str(), count, s->displayIndex, static_cast<long long>(kWarmMs));
    }
  }
  applyDisplayCadence(sid, "warm");
  QLOG(1, kTag, "Multi-monitor: %d secondary captures started [%s]", started, sid.c_str());
}

// Takes the whole list out under the lock and releases the captures afterwards.
// releaseSecondaryCapture locks registryMutex_ before sessionsMutex_, so calling it with the
// sessions lock held would reverse that order and could deadlock.
void HostServer::stopSecondaryTargets(const std::string& sid) {
  std::vector<SecondaryDisplayTarget> targets;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    for (const SecondaryDisplayTarget& t : s->secondaryTargets) {
      sendDisplayFeedState(*s, sid, t.displayIndex, "paused", "session-stopped");
    }
    targets = std::move(s->secondaryTargets);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    s->secondaryTargets.clear();
  }
  for (const SecondaryDisplayTarget& t : targets) releaseSecondaryCapture(sid, t);
}

// Removes the target first, then decides about the capture. If sessions A and B share capture 7,
// A's release finds it in B's list and keeps it; B's later release finds no user, drops the map
// entry and stops it. Must be called without registryMutex_ or sessionsMutex_ held.
void HostServer::releaseSecondaryCapture(const std::string& sid,
                                         const SecondaryDisplayTarget& target) {
  capture_.CaptureRemoveUdpTarget(target.captureId, target.targetId);
  if (target.registryCounted) {
    registryRelease(target.displayIndex);
    QLOG(1, kTag,
         "Multi-monitor: released borrowed primary-registry capture for display %d (instance "
         "%d) [%s]",
         target.displayIndex, target.captureId, sid.c_str());
    return;
  }
  bool inUse = false;
  {
    std::lock_guard registryLock(registryMutex_);
    SessionLock lock(sessionsMutex_);
    for (const auto& [otherSid, s] : sessions_) {
      if (otherSid == sid) continue;
      for (const SecondaryDisplayTarget& t : s->secondaryTargets) {
        // Borrowed targets are not counted here, because the registry entry checked below stands
        // for them.
        inUse = inUse || (t.captureId == target.captureId && !t.registryCounted);
      }
    }
    // A capture the registry adopted (the display became a viewer's main display) belongs to
    // the registry now: stopping it here would end that viewer's stream.
    for (const auto& [display, entry] : displayRegistry_) {
      inUse = inUse || entry.captureId == target.captureId;
    }
    if (!inUse) {
      auto it = sharedSecondaries_.find(target.displayIndex);
      // The display may have been given a newer capture by now, and that entry must stay.
      if (it != sharedSecondaries_.end() && it->second == target.captureId) {
        sharedSecondaries_.erase(it);
      }
    }
  }
  if (inUse) {
    QLOG(1, kTag,
         "Multi-monitor: kept secondary capture display %d (instance %d, still in use) [%s]",
         target.displayIndex, target.captureId, sid.c_str());
    return;
  }
  capture_.CaptureStop(target.captureId);
  QLOG(1, kTag, "Multi-monitor: stopped secondary capture display %d (instance %d) [%s]",
       target.displayIndex, target.captureId, sid.c_str());
}

// Points the session's further targets at a new route. An unparsable address changes nothing, and
// one failing target does not hold up the others.
void aimFurtherDisplays(CaptureApi& capture, const std::vector<SecondaryDisplayTarget>& targets,
                        const std::string& address, uint16_t port) {
  const auto to = platform::SocketAddress::parse(address, port);
  if (!to) return;
  for (const SecondaryDisplayTarget& t : targets) {
    auto sender = capture.CaptureGetTargetSender(t.captureId, t.targetId);
    if (!sender) continue;
    // A target already aimed there is skipped, so repeated calls with the same route do not force
    // extra keyframes.
    if (const auto was = sender->peer(); was && *was == *to) continue;
    if (!capture.CaptureSetUdpTargetAddress(t.captureId, t.targetId, address, port)) continue;
    capture.CaptureRequestKeyframe(t.captureId, t.targetId, "");
  }
}

// Returns whether the session has a target for this display, not whether a keyframe was produced.
// The ids are copied out first, so the capture is called outside withSession. The index is
// compared at full width: 257 does not match display 1.
bool requestFurtherDisplayKeyframe(HostServer& server, CaptureApi& capture, const std::string& sid,
                                   int64_t displayIndex, const std::string& reason) {
  int32_t captureId = -1;
  std::string targetId;
  server.withSession(sid, [&](HostSession& s) {
    for (const SecondaryDisplayTarget& t : s.secondaryTargets) {
      if (t.displayIndex == displayIndex) {
        captureId = t.captureId;
        targetId = t.targetId;
      }
    }
  });
  if (captureId < 0) return false;
  capture.CaptureRequestKeyframe(captureId, targetId, reason);
  return true;
}

// Serves a viewer's request to resend lost packets of a further display. A missing or non-integer
// displayIndex, an ended session or an unmatched display gives kUnknownDisplay. The ids and
// round-trip time are copied under the sessions lock, which is released before the capture is
// entered.
RepairService::Outcome HostServer::serveFurtherDisplayNack(const std::string& sid,
                                                           RepairService& repair,
                                                           const nlohmann::json& nack) {
  if (!nack.is_object()) return RepairService::Outcome::kInvalid;
  auto index = nack.find("displayIndex");
  if (index == nack.end() || !index->is_number_integer()) {
    return RepairService::Outcome::kUnknownDisplay;
  }
  const int64_t display = index->get<int64_t>();
  int32_t captureId = -1;
  std::string targetId;
  int32_t rttMs = 0;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return RepairService::Outcome::kUnknownDisplay;
    for (const SecondaryDisplayTarget& t : s->secondaryTargets) {
      if (t.displayIndex == display) {
        captureId = t.captureId;
        targetId = t.targetId;
      }
    }
    rttMs = s->congCtrl.getNetworkRttMs();
  }
  if (captureId < 0) return RepairService::Outcome::kUnknownDisplay;
  repair.setRttMs(rttMs);
  // Stays the answer if the capture or its target has gone since the lookup above.
  RepairService::Outcome outcome = RepairService::Outcome::kNotCached;
  // The cache and queue belong to the target, which the capture may drop at any time: both are
  // borrowed only while the capture's target lock is held.
  withCaptureSession(captureId, [&](CaptureSession& capture) {
    std::lock_guard lock(capture.targetsMutex);
    UdpTarget* target = capture.findTarget(targetId);
    if (!target || !target->queue || !target->recoveryCache) return;
    // The queue pointer has a deleter that does nothing, so it does not keep the queue alive. It
    // must therefore be removed from the repair service again before targetsMutex is released.
    repair.setFurtherTarget(static_cast<int>(display),
                            {target->recoveryCache, std::shared_ptr<SenderQueue>(
                                                        target->queue.get(), [](SenderQueue*) {})});
    outcome = repair.handleNack(nack);
    repair.removeFurtherTarget(static_cast<int>(display));
  });
  // Reported only when packets were really queued, and after the capture's target lock has been
  // released.
  if (outcome == RepairService::Outcome::kQueued) {
    const NackFrame frame = nackFrameOf(nack);
    onRepairServed(targetId, frame.frameSeq, frame.whole);
  }
  return outcome;
}

}  // namespace quendix::host
