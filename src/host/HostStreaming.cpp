/*
 * Brings one session's video from nothing to streaming and keeps its encoder and sender in step
 * with the session's governor afterwards. The start runs in stages: choose a display, take a
 * registry reference on its capture, attach a UDP target, mark the session streaming, then
 * announce it to the viewer and start the workers. Shared session state is touched under
 * sessionsMutex_, which is released between stages, so each locked block looks the session up
 * again by id. Leaving after the acquire but before the session is marked streaming requires
 * giving the registry reference back. The two free functions work on a running session: one feeds
 * sender readings to the governor's inputs, the other carries its limits to the capture side.
 */
#include <algorithm>
#include <ctime>
#include <string_view>
#include <vector>

#include "foundation/Logger.h"
#include "host/HostServer.h"
#include "host_send/SenderQueue.h"
#include "host_send/UdpSender.h"
#include "net/CongCtrlConfig.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "Capture";
// A ceiling moves the target's bitrate only by more than the governor's own apply tolerance.
constexpr uint32_t kCeilingToleranceBps = 50000;

// The list must not be empty, as front() is read without a check. A primary display with a
// negative index is passed over for the first entry's index, because a negative index means "no
// display" to the callers.
int32_t primaryOrFirst(const std::vector<DisplayInfo>& displays) {
  for (const auto& d : displays) {
    if (d.isPrimary) return d.index >= 0 ? d.index : displays.front().index;
  }
  return displays.front().index;
}

// The returned pointer points into the caller's vector, so it is good only while that vector lives
// unchanged. Null means the index is not in the list.
const DisplayInfo* findDisplay(const std::vector<DisplayInfo>& displays, int32_t index) {
  for (const auto& d : displays) {
    if (d.index == index) return &d;
  }
  return nullptr;
}

}  // namespace

// The pinned display wins while it is still listed, then the primary one, then the first. With
// displays 0 and 1, 0 primary, a pin of 1 gives 1, while a pin of 5 is ignored and gives 0. An
// empty list also gives 0, so the result alone does not prove that a display exists.
int32_t HostServer::chooseDisplay() {
  const std::vector<DisplayInfo> displays = capture_.CaptureListDisplays();
  if (displays.empty()) return 0;
  if (pinnedDisplay >= 0 && findDisplay(displays, pinnedDisplay)) return pinnedDisplay;
  for (const auto& d : displays) {
    if (d.isPrimary) return d.index;
  }
  return displays.front().index;
}

// Without a primary capture or a sender it returns early and leaves `inputs` as the caller filled
// it. A missing queue or hook is no reason to stop: the reading then keeps its default for that
// part.
void readSenderPressure(CaptureApi& capture, const LifecycleHooks& hooks, HostSession& s,
                        const std::string& sid, int64_t nowMs, CongestionInputs& inputs) {
  if (s.primaryCaptureId < 0) return;
  std::shared_ptr<UdpSender> sender = capture.CaptureGetTargetSender(s.primaryCaptureId, sid);
  if (!sender) return;
  SenderPressureReading r;
  r.nowMs = nowMs;
  if (std::shared_ptr<SenderQueue> queue = capture.CaptureGetTargetQueue(s.primaryCaptureId, sid)) {
    r.queue = queue->snapshotStats();
  }
  if (hooks.preEncodeSkips) r.preEncodeSkips = hooks.preEncodeSkips(s.primaryCaptureId, sid);
  // Relaxed loads suffice because each value is a separate statistic; nothing here relies on the
  // three being from the same instant.
  r.wouldBlockStreak = sender->counters().wouldBlockStreak.load(std::memory_order_relaxed);
  r.lastQueueAgeMs = sender->controls().lastQueueAgeMs.load(std::memory_order_relaxed);
  r.fps = sender->controls().fps.load(std::memory_order_relaxed);
  // A new target's counters start from 0: its first reading only sets the starting points.
  if (sender->serial() != s.senderInputsSerial) {
    s.senderInputs.reset();
    s.senderInputsSerial = sender->serial();
  }
  const SenderPressure p = s.senderInputs.next(r);
  applySenderPressure(p, inputs);
  s.congCtrl.setNackState(p.nack);
}

// Compares what the governor grants now with the last decision it issued, and sends the capture a
// corrected copy of that decision when the two have drifted apart. `want` is the override in bits
// per second, where 0 means the last decision stands as it is.
void forwardGovernedLimits(CaptureApi& capture, HostSession& s, const std::string& sid) {
  if (s.primaryCaptureId < 0) return;
  const ApplyDecision last = s.congCtrl.lastDecision();
  if (last.bitrateBps == 0) return;  // nothing applied yet: the first decision carries it all
  const CongCtrlSnapshot snap = s.congCtrl.snapshot();
  const std::string_view clamp = snap.clamp != nullptr ? snap.clamp : "";
  const bool ceiling = clamp == "congestion";
  uint32_t want = 0;
  // With a last decision of 5,000,000, a ceiling of 4,900,000 is forwarded, since 4,950,000 is
  // below it. A ceiling of 4,950,000 is not, as the sum equals the decision and the comparison is
  // strict.
  if (ceiling && snap.bitrateBps + kCeilingToleranceBps < last.bitrateBps) want = snap.bitrateBps;
  // The decision the encoder holds was itself cut by a ceiling that has lifted since: the
  // encoder is told the rate granted now, not left to infer it.
  const CongCtrlSnapshot applied = s.congCtrl.lockedSnapshot();
  const std::string_view appliedClamp = applied.clamp != nullptr ? applied.clamp : "";
  // Example: the decision was cut to 3,000,000 by congestion, the clamp is gone and 4,000,000 is
  // granted now, so `want` becomes 4,000,000. This and the ceiling case exclude each other.
  if (!ceiling && appliedClamp == "congestion" &&
      snap.bitrateBps > last.bitrateBps + kCeilingToleranceBps) {
    want = snap.bitrateBps;
  }
  const uint32_t had = s.ceilingForwardedBps;
  // The values are unsigned, so the smaller is subtracted from the larger; the other way round
  // would wrap to a huge difference.
  const bool moved =
      want > had ? want - had > kCeilingToleranceBps : had - want > kCeilingToleranceBps;
  // Sends when an override begins, when it ends, or when it moves by more than the tolerance. From
  // 4,000,000, a new value of 4,030,000 stays silent and 4,060,000 goes out. The comparison is
  // with the value last forwarded, so small steps add up until they pass the tolerance.
  if ((want == 0) != (had == 0) || (want != 0 && moved)) {
    // When the override ends, `want` is 0 and this copy goes out unchanged, which puts the
    // decision's own bitrate back in force.
    ApplyDecision d = last;
    if (want != 0) {
      d.bitrateBps = want;
      // The link rate may only move the same way as the bitrate: a raise never lowers it and a cut
      // never raises it, whatever the pace budget says.
      d.linkBitrateBps = want > last.bitrateBps ? std::max(last.linkBitrateBps, snap.paceBudgetBps)
                                                : std::min(last.linkBitrateBps, snap.paceBudgetBps);
    }
    capture.CaptureSetPendingPolicy(s.primaryCaptureId, sid, d);
    s.ceilingForwardedBps = want;
    QLOG(1, kTag, "CEILING-FORWARD sid=%s clamp=%s br=%u->%u linkBr=%u applied=%u", sid.c_str(),
         want != 0 ? snap.clamp : "none", had != 0 ? had : last.bitrateBps, d.bitrateBps,
         d.linkBitrateBps, last.bitrateBps);
  }

  // The deadline follows the governor's pacing state sample by sample.
  if (std::shared_ptr<UdpSender> sender = capture.CaptureGetTargetSender(s.primaryCaptureId, sid)) {
    // In shadow mode this stays at its defaults and is still applied, so the governor's deadline
    // state does not reach the sender's controls.
    ApplyDecision pacing;
    if (!net::CongCtrlConfig::instance().wanDeadlinePacingShadow) {
      const DeadlinePacingState state = s.congCtrl.deadlinePacing();
      pacing.deadlineEnabled = state.enabled;
      pacing.deadlineRatioPercent = state.ratioPercent;
    }
    applyDeadlinePacing(sender->controls(), pacing);
    // A long frame drains faster than the pace only up to what the path is known to carry.
    sender->controls().pathRateBps.store(
        static_cast<uint32_t>(
            std::min(s.pathAdaptation.knownPathBps(s.congCtrl.getCapacity()), 4e9)),
        std::memory_order_relaxed);
  }
}

// A failed restart is reported as a host error and the session is kept. A failed first start is
// reported for the session, which is then disconnected, so the callback runs before the session is
// taken down.
void HostServer::failStart(const std::string& sid, bool isRestart, bool noDisplays) {
  if (isRestart) {
    if (callbacks.onHostError) {
      callbacks.onHostError(noDisplays ? "No displays available" : "Failed to start capture");
    }
    return;
  }
  if (callbacks.onSessionError) {
    callbacks.onSessionError(sid, noDisplays ? "no-displays" : "capture-start-failed");
  }
  handleSessionDisconnect(sid);
}

// Called for a first start and for a rebuild of the capture (`isRestart`). A session that is gone
// or already streaming makes it a no-op, and a restart keeps the governor's learned state instead
// of resetting it.
void HostServer::startStreaming(const std::string& sid, bool isRestart) {
  int32_t wantedIndex = -1;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s || s->streaming) return;
    if (!isRestart) {
      s->congCtrl.reset();
      s->congCtrl.setSessionId(sid);
      // Every session is governed by the WAN tiers, loopback and LAN routes too: the tiers,
      // the deadline pacing and the cadence policy read it as a WAN path.
      s->congCtrl.setPathFamily(1);
      s->ppRefresh = false;
    }
    // Copied out because the display list and the registry are consulted without the lock; a
    // negative value means the session has no display of its own yet.
    wantedIndex = s->displayIndex;
  }

  // The display: the session's own while it exists, else the primary one.
  const std::vector<DisplayInfo> displays = capture_.CaptureListDisplays();
  bool fallback = false;
  int32_t previousIndex = -1;
  int32_t chosen = -1;
  if (displays.empty()) {
    if (wantedIndex < 0) {
      QLOG(1, kTag, "No displays found [%s]!", sid.c_str());
      if (!isRestart) {
        QLOG(1, kTag, "No displays on initial start for session %s — disconnecting", sid.c_str());
      }
    } else {
      QLOG(1, kTag,
           "[FALLBACK] session [%s] pinned to display %d but inventory is empty — aborting start",
           sid.c_str(), wantedIndex);
      // A restart of a pinned session ends quietly here: no error callback runs and the pinned
      // index stays stored. The other empty-list cases go through failStart.
      if (isRestart) return;
    }
    failStart(sid, isRestart, true);
    return;
  }
  if (wantedIndex < 0) {
    chosen = primaryOrFirst(displays);
  } else if (findDisplay(displays, wantedIndex)) {
    chosen = wantedIndex;
  } else {
    chosen = displays.front().index;
    for (const auto& d : displays) {
      if (d.isPrimary && d.index >= 0) {
        chosen = d.index;
        break;
      }
    }
    QLOG(1, kTag,
         "[FALLBACK] session [%s] pinned display %d no longer exists — reassigning to display %d",
         sid.c_str(), wantedIndex, chosen);
    previousIndex = wantedIndex;
    fallback = true;
    SessionLock lock(sessionsMutex_);
    // The new index has to be stored before the acquire. The later drift check compares it with
    // the acquired display, and the old index would make this start unwind itself.
    if (HostSession* s = findLocked(sid)) s->displayIndex = chosen;
  }
  if (const DisplayInfo* info = findDisplay(displays, chosen)) registryPromoteSecondary(*info);

  // From here a registry reference is held. It is released by `acquired.display`, the display the
  // registry reports, rather than by `chosen`.
  const DisplayAcquireResult acquired = registryAcquire(chosen);
  if (acquired.captureId < 0) {
    QLOG(1, kTag, "[start] acquireDisplayCapture failed for display %d [%s]", chosen, sid.c_str());
    failStart(sid, isRestart, false);
    return;
  }
  // Applies only when a restart lands on a capture that already existed; a newly created one does
  // not take this path.
  const bool rearm = isRestart && !acquired.created && managedBootstrap && managedEpoch != 0;
  if (acquired.created) {
    QLOG(1, kTag, "Capture created (instance %d, display=%d, %dx%d)", acquired.captureId,
         acquired.display, acquired.width, acquired.height);
  } else if (rearm) {
    capture_.CaptureSetBootstrapPending(acquired.captureId, managedEpoch);
    QLOG(1, kTag,
         "[Managed-XITION] bootstrap-pending armed on reused capture %d (display=%d epoch=%u) "
         "[%s]",
         acquired.captureId, acquired.display, managedEpoch, sid.c_str());
  }

  // Null means the start may go on; otherwise it names why the acquired reference has to be given
  // back.
  const char* unwind = nullptr;
  int32_t vbv = 0, fps = 0, crf = 0;
  uint32_t bitrate = 0;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) {
      unwind = "session-disappeared";
    } else if (s->streaming) {
      unwind = "already-streaming";
    } else if (s->displayIndex >= 0 && s->displayIndex != acquired.display) {
      // The session's display was changed while the acquire ran. If display 1 was acquired and the
      // session now wants 2, attaching would stream the wrong screen. A negative index accepts
      // whatever was acquired.
      unwind = "display-drifted";
    } else {
      s->streamSid = sid;
      s->width = acquired.width;
      s->height = acquired.height;
      s->displayIndex = acquired.display;
      // The governor's settings are read under the lock and kept in locals, so the target can be
      // attached without holding it.
      vbv = s->congCtrl.vbvKbits();
      bitrate = static_cast<uint32_t>(s->congCtrl.videoBitrate());
      fps = s->congCtrl.currentFps();
      crf = s->congCtrl.crf();
    }
  }
  if (unwind) {
    QLOG(1, kTag, "[start] unwinding acquire (reason=%s) [%s]", unwind, sid.c_str());
    registryRelease(acquired.display);
    return;
  }

  const int32_t port =
      capture_.CaptureAddUdpTarget(acquired.captureId, sid, vbv, bitrate, fps, crf);
  if (port <= 0) {
    QLOG(1, kTag, "[start] CaptureAddUdpTarget failed [%s] — unwinding acquire", sid.c_str());
    registryRelease(acquired.display);
    return;
  }
  {
    // What the encoder starts on, for the probe's start-up equivalence test: a probe that picks
    // these very settings needs no start-up keyframe.
    SessionLock lock(sessionsMutex_);
    // If the session vanished during the attach nothing is recorded, and the next locked block
    // undoes the attach. The fps and VBV are the values the target was given, not fresh reads,
    // since the governor may have moved on.
    if (HostSession* s = findLocked(sid)) {
      BootstrapSettings b;
      b.valid = true;
      b.tierIndex = s->congCtrl.getTierIndex();
      b.fps = fps;
      b.fecPercent = s->congCtrl.getFecPercent();
      b.vbvKbits = vbv;
      s->congCtrl.setBootstrap(b);
      s->ceilingForwardedBps = 0;  // the new target starts on the governor's own bitrate
    }
  }
  if (rearm) {
    capture_.CaptureSetBootstrapPending(acquired.captureId, managedEpoch);
    QLOG(1, kTag,
         "[Managed-XITION] bootstrap-pending refreshed after target attach capture=%d epoch=%u "
         "[%s]",
         acquired.captureId, managedEpoch, sid.c_str());
  }

  // Decided under the lock but acted on after it is released.
  bool firstRecording = false;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    // The session went away during the attach. The steps are undone in reverse order, target first
    // and then the registry reference, after letting go of the lock.
    if (!s) {
      lock.unlock();
      capture_.CaptureRemoveUdpTarget(acquired.captureId, sid);
      registryRelease(acquired.display);
      return;
    }
    // The host's own capture record is filled by the first stream and refreshed by a later one on
    // the same display, for instance when a rebuild gave it a new capture id. With display 0
    // recorded, a session starting on display 1 leaves it alone.
    if (hostCaptureId_ < 0 || acquired.display == hostCaptureDisplay_) {
      hostCaptureId_ = acquired.captureId;
      hostCaptureDisplay_ = acquired.display;
      hostCaptureWidth_ = acquired.width;
      hostCaptureHeight_ = acquired.height;
    }
    s->primaryCaptureId = acquired.captureId;
    // Set only once the target exists. It is also what makes a second, concurrent start of this
    // session stop or unwind.
    s->streaming = true;
    // Approved without video (or switched off before a rebuild): nothing is streamed until the
    // host's user switches it on.
    if (s->videoPaused) pauseTarget(acquired.captureId, sid, true);
    updateCursorSnapshotInterest();
    if (acquired.created) {
      // Only a first start that created its capture can begin the recording, and only while that
      // has not been decided yet.
      firstRecording =
          !isRestart && !recordingDecided_ && recordingEnabled && !recordingPath.empty();
      if (s->inputAllowed) {
        inputGeometry_ = {acquired.width, acquired.height, acquired.left, acquired.top};
      }
    }
    QLOG(1, kTag, "Viewer joined shared capture [%s] (port=%d, %dx%d)", sid.c_str(), port,
         acquired.width, acquired.height);
    // A rebuilt target has no peer address, so the known one is set again and a keyframe asked
    // for, as the viewer cannot decode the new stream without one. The request is skipped when
    // setting the address failed.
    if (isRestart && !s->viewerUdpAddress.empty() && s->viewerUdpPort != 0) {
      QLOG(1, kTag, "Restart: re-attaching known UDP target %s:%d and forcing IDR [%s]",
           s->viewerUdpAddress.c_str(), s->viewerUdpPort, sid.c_str());
      const bool set = capture_.CaptureSetUdpTargetAddress(acquired.captureId, sid,
                                                           s->viewerUdpAddress, s->viewerUdpPort);
      if (set) capture_.CaptureRequestKeyframe(acquired.captureId, sid, "");
      if (s->desktopTransitionPending) {
        if (!set) {
          QLOG(1, kTag, "DESKTOP-XITION-FAST-IDR-SKIP sid=%s reason=set-target-failed",
               sid.c_str());
          // With no address there is no early keyframe to wait for, so the pending transition is
          // dropped completely.
          s->desktopTransitionPending = false;
          s->desktopTransitionEpoch = 0;
          s->desktopTransitionIdrSent = false;
        } else {
          QLOG(1, kTag,
               "DESKTOP-XITION-FAST-IDR sid=%s epoch=%u route=known captureId=%d "
               "target=%s:%u",
               sid.c_str(), s->desktopTransitionEpoch, acquired.captureId,
               s->viewerUdpAddress.c_str(), static_cast<unsigned>(s->viewerUdpPort));
          s->desktopTransitionIdrSent = true;
          // If the host's active transition is the very one this session waits for, it is
          // completed here. Zero means no transition is active, so it never counts as a match.
          if (activeTransitionEpoch != 0 && activeTransitionEpoch == s->desktopTransitionEpoch) {
            QLOG(1, kTag,
                 "DESKTOP-XITION-FAST-IDR-LATE-READY sid=%s transportEpoch=%u activeEpoch=%u",
                 sid.c_str(), s->transportEpoch, activeTransitionEpoch);
            s->desktopTransitionPending = false;
            s->desktopTransitionEpoch = 0;
            s->desktopTransitionIdrSent = false;
            if (auto cb = callbacks.onDesktopTransitionReady) {
              const uint32_t epoch = s->transportEpoch;
              // The callback runs through spawn with copies of the id and epoch, so it neither
              // runs under the sessions lock nor touches the session after it may have gone.
              spawn([cb, sid, epoch] { cb(sid, epoch); });
            }
          }
        }
      }
    }
  }

  if (firstRecording) startFirstRecording(acquired.captureId, acquired.display);

  bool routeKnown = false;
  bool probeRestart = false;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    if (s->peer) sendStartMessages(*s, fallback, previousIndex);
    // Unlike the restart branch above, this needs a route marked ready. When the route becomes
    // ready only later, onRouteReady sets the address and starts the echo.
    if (!s->viewerUdpAddress.empty() && s->viewerUdpPort != 0 && s->routeReady) {
      capture_.CaptureSetUdpTargetAddress(acquired.captureId, sid, s->viewerUdpAddress,
                                          s->viewerUdpPort);
      routeKnown = true;
    }
    // The flag is set under the lock together with the decision, so a further start cannot queue a
    // second probe while it stays set.
    if (s->probeOnRestart && !s->probeRestartScheduled) {
      s->probeRestartScheduled = true;
      probeRestart = true;
    }
  }
  if (routeKnown) startRttEcho(sid);
  if (lifecycleOptions.startWorkers) {
    startDdaStatsPoller(sid);
    startHeartbeatThread(sid);
    startDiagPoller(sid);
  }
  // Sound asked for before the stream began attaches now.
  reconcileAudio();
  if (probeRestart) {
    spawn([this, sid] {
      // A false return from the sleep drops the probe.
      if (sleepMs(options_.timings.probeRestartDelayMs)) startProbe(sid, 0);
    });
  }
}

// onIdrConfirmed: HostRecovery.cpp, beside the recovery transactions it drives.

void HostServer::sendStartMessages(HostSession& s, bool fallback, int32_t previousIndex) {
  using nlohmann::json;
  // The caller holds the sessions lock and has checked that `s.peer` is set. The session's size
  // and display index must already be those of the acquired capture, as these messages quote them.
  s.peer->sendInput(json{
      {"type", "use-encoded-video"}, {"codec", "h264"}, {"width", s.width}, {"height", s.height}});
  s.peer->sendInput(json{{"type", "screen-info"},
                         {"width", s.width},
                         {"height", s.height},
                         {"scaleFactor", 1},
                         {"platform", "win"}});
  json list = json::array();
  const std::vector<DisplayInfo> displays = capture_.CaptureListDisplays();
  for (size_t i = 0; i < displays.size(); ++i) {
    const DisplayInfo& d = displays[i];
    // The name counts list positions from 1 while `index` is the display's own identifier, so a
    // first entry with index 3 is called "Screen 1". A viewer has to refer to displays by `index`.
    list.push_back(json{{"index", d.index},
                        {"name", "Screen " + std::to_string(i + 1)},
                        {"width", d.width},
                        {"height", d.height},
                        {"left", d.left},
                        {"top", d.top},
                        {"primary", d.isPrimary},
                        {"isPrimary", d.isPrimary}});
  }
  s.peer->sendInput(
      json{{"type", "display-list"}, {"activeIndex", s.displayIndex}, {"displays", list}});
  // Sent after the display list, so the viewer already knows the display that `activeIndex` names
  // when it learns of the reassignment.
  if (fallback) {
    s.peer->sendInput(json{{"type", "screen-switched"},
                           {"activeIndex", s.displayIndex},
                           {"reason", "primary-display-missing"},
                           {"previousIndex", previousIndex}});
    s.peer->sendInput(
        resolutionStateLocked(s, s.streamSid, nullptr, "primary-display-missing-fallback", ""));
    QLOG(1, kTag, "[FALLBACK] session [%s] reassignment broadcast sent (display %d -> %d)",
         s.streamSid.c_str(), previousIndex, s.displayIndex);
  }
  resyncCursorShapes(s.streamSid, fallback ? "reassign-primary-missing" : "display-inventory");
  // After this announcement the viewer keeps its input and file gates closed until the host
  // says what it grants, so both answers follow it at once; a paused view is said too.
  s.peer->sendInput(
      json{{"type", "host-capabilities"}, {"capabilities", {{"initialPermissionBurst", true}}}});
  s.peer->sendInput(json{{"type", "file-transfer-permission"}, {"enabled", s.fileTransferAllowed}});
  s.peer->sendInput(json{{"type", "input-control"}, {"granted", s.inputAllowed}});
  if (s.videoPaused) s.peer->sendInput(json{{"type", "view-paused"}, {"paused", true}});
}

}  // namespace quendix::host
