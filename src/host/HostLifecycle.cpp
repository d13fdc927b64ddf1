// Session stop, disconnect and pipeline rebuild.
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/AppSettings.h"
#include "foundation/Logger.h"
#include "host/HostServer.h"
#include "host_send/LockOrder.h"
#include "platform/SessionLock.h"

namespace quendix::host {

namespace {

// Takes streaming sessions down and, where needed, brings them back up. stopSession ends one
// session's stream in stages, and its mode decides whether audio and a running recording end for
// good or are kept for a restart. removeSession then deletes the session, while rebuildPipelines
// stops and restarts a list of sessions and hands the pending recording to the new capture. Shared
// state sits under the sessions lock, which is released before threads are joined, so handles are
// first moved out into local lists. A disconnect runs stop, then removal, then the host-wide
// clean-up once no session is left.
constexpr const char* kTag = "Capture";

// The size of the primary display (the one marked primary, else the one holding (0,0));
// 0 x 0 without a display.
std::pair<int32_t, int32_t> primaryScreenSize(const std::vector<DisplayInfo>& displays) {
  // The primary flag wins over position, so the second loop runs only when no display carries it.
  for (const auto& d : displays) {
    if (d.isPrimary) return {d.width, d.height};
  }
  for (const auto& d : displays) {
    // The right and bottom edges are exclusive: a display at left -1920 with width 1920 gives
    // -1920 + 1920 = 0, which is not above 0, so it does not hold the origin.
    if (d.left <= 0 && d.top <= 0 && d.left + d.width > 0 && d.top + d.height > 0) {
      return {d.width, d.height};
    }
  }
  return {0, 0};
}

}  // namespace

// The caller holds the sessions lock and must pass the collected handles to joinAll after
// releasing it. A worker waiting for that lock could otherwise never finish.
void HostServer::signalWorkersLocked(HostSession& s, std::vector<std::thread>& out) {
  {
    // The flags change under the workers' own mutex, so a worker that checks them under it cannot
    // miss the wake-up between its check and going to sleep.
    std::lock_guard lock(s.workers.mutex);
    s.workers.heartbeatRunning = false;
    s.workers.diagRunning = false;
  }
  s.workers.wake.notify_all();
  // A worker stopping its own session stays in place: the next start or the removal joins it
  // from another thread.
  const auto self = std::this_thread::get_id();
  for (std::thread* t : {&s.workers.heartbeatWorker, &s.workers.diagWorker}) {
    // Moving a handle out leaves the member not joinable, so a second call for the same session
    // adds nothing to the list.
    if (t->joinable() && t->get_id() != self) out.push_back(std::move(*t));
  }
}

// Picks up what signalWorkersLocked left in place, which is the calling thread's own handle. It is
// needed before a session is destroyed, because destroying a joinable std::thread terminates the
// process.
void HostServer::takeSelfWorkers(HostSession& s, std::vector<std::thread>& out) {
  for (std::thread* t : {&s.workers.heartbeatWorker, &s.workers.diagWorker}) {
    if (t->joinable()) out.push_back(std::move(*t));
  }
}

// A worker that removes its own session cannot join itself (that would throw); it is let go,
// counted until its loop ends, which it does at once when it finds the session gone.
void HostServer::joinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      countSelfDetachedWorker();
      t.detach();
    } else {
      t.join();
    }
  }
  threads.clear();
}

// A final stop ends the session's audio through one hook. A preserving stop only detaches it and
// clears audioAttached, so that reconcileAudio in rebuildPipelines can attach the sound to the
// restarted target.
void HostServer::stopSessionAudioStage(const std::string& sid, StopMode mode, bool& stop) {
  stop = false;
  if (mode == StopMode::kFinal) {
    if (lifecycleHooks.stopSessionAudio) lifecycleHooks.stopSessionAudio(sid);
    return;
  }
  if (lifecycleHooks.detachSessionAudio) lifecycleHooks.detachSessionAudio(sid);
  SessionLock lock(sessionsMutex_);
  if (HostSession* s = findLocked(sid)) s->audioAttached = false;
}

// Safe to repeat in the sense that a session which is unknown or no longer streaming gets only the
// first two stages, secondary targets and audio. The streaming flag is cleared under the lock, so
// just one caller goes on to release the display reference.
void HostServer::stopSession(const std::string& sid, StopMode mode) {
  const bool preserve = mode == StopMode::kPreserve;
  const int64_t start = nowMs();
  int64_t stageStart = start;
  // Returns the time since the previous call and restarts the clock, so each stage line must call
  // it exactly once for the stage times to add up.
  const auto stageMs = [&] {
    const int64_t now = nowMs();
    const int64_t ms = now - stageStart;
    stageStart = now;
    return static_cast<long long>(ms);
  };

  if (lifecycleHooks.stopSecondaryTargets) lifecycleHooks.stopSecondaryTargets(sid);
  QLOG(1, kTag, "[Managed-XITION] stop-detail sid=%s stage=multiMonitor ms=%lld preserve=%d",
       sid.c_str(), stageMs(), preserve ? 1 : 0);

  bool unused = false;
  stopSessionAudioStage(sid, mode, unused);
  QLOG(1, kTag, "[Managed-XITION] stop-detail sid=%s stage=audio ms=%lld preserve=%d", sid.c_str(),
       stageMs(), preserve ? 1 : 0);

  int32_t display = -1;
  int32_t primaryCap = -1;
  std::vector<std::thread> workers;
  std::unique_ptr<RttEchoListener> echo;
  {
    // Everything the later stages need is copied or moved out here, because the session may be
    // removed by another thread once the lock is released.
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s || !s->streaming) return;
    s->streaming = false;
    s->probeRestartScheduled = false;
    s->deferredStartupProbe = false;
    signalWorkersLocked(*s, workers);
    echo = std::move(s->rttEcho);
    s->rttEchoStarted = false;
    display = s->displayIndex;
    primaryCap = s->primaryCaptureId;
    // One-shot threads that use the target's socket or sender finish before it goes.
    leaseCv_.wait(lock, [&] {
      // The session is looked up again on each wake-up: waiting releases the lock, and the session
      // may have been erased meanwhile, which also ends the wait.
      HostSession* x = findLocked(sid);
      return !x || x->targetLeases == 0;
    });
  }
  // The listener is destroyed and the workers are joined with the sessions lock released, and
  // before the UDP target they may still be using is removed.
  echo.reset();
  joinAll(workers);
  stopDdaStatsPoller(sid);
  QLOG(1, kTag, "[Managed-XITION] stop-detail sid=%s stage=phaseA ms=%lld display=%d cap=%d",
       sid.c_str(), stageMs(), display, primaryCap);

  int32_t cap = primaryCap;
  if (display >= 0) {
    const RegistryLookup found = registryLookup(display);
    // The registry's capture id takes precedence over the one the session remembered. With display
    // 0 registered on capture 7 and a remembered id of 4, the target is removed from 7.
    if (found.found && found.entry.captureId >= 0) cap = found.entry.captureId;
  }
  if (cap < 0) {
    QLOG(1, kTag, "Stop: no capture bound to session [%s] (displayIndex=%d, sessionPrimaryCap=%d)",
         sid.c_str(), display, primaryCap);
  } else {
    capture_.CaptureRemoveUdpTarget(cap, sid);
    QLOG(1, kTag, "Viewer left shared capture [%s]", sid.c_str());
  }
  QLOG(1, kTag, "[Managed-XITION] stop-detail sid=%s stage=removeTarget ms=%lld capture=%d",
       sid.c_str(), stageMs(), cap);

  bool lastOnDisplay = false;
  if (display >= 0) {
    const RegistryLookup found = registryLookup(display);
    // This session's own reference is still counted, so a count of 1 means it is the last. With
    // two viewers the count is 2 and the result is false. Reading it after registryRelease would
    // show 1 and wrongly report the last viewer.
    lastOnDisplay = !found.found || found.entry.refCount < 2;
  }
  bool lastOverall = true;
  {
    SessionLock lock(sessionsMutex_);
    // The stopping session has already cleared its own flag, so it does not count here. With no
    // other session streaming the result stays true.
    for (const auto& [id, other] : sessions_) lastOverall = lastOverall && !other->streaming;
  }
  QLOG(1, kTag,
       "[Managed-XITION] stop-detail sid=%s stage=lastFlags ms=%lld lastOnDisplay=%d "
       "lastOverall=%d",
       sid.c_str(), stageMs(), lastOnDisplay ? 1 : 0, lastOverall ? 1 : 0);

  if (lastOnDisplay && cap >= 0) {
    // A final stop ends the recording only when no session streams on any display. If a viewer
    // remains on another display, the recording is left alone.
    if (!preserve) {
      if (lastOverall && lifecycleHooks.stopRecording) lifecycleHooks.stopRecording();
    } else {
      bool decided = false;
      {
        SessionLock lock(sessionsMutex_);
        decided = recordingDecided_;
      }
      // The recording is lifted off the capture while the display reference is still held.
      // finishPendingRecording later puts it on the new capture or finalises it.
      if (decided && lifecycleHooks.captureIsRecording && lifecycleHooks.captureDetachRecording &&
          lifecycleHooks.captureIsRecording(cap)) {
        PendingRecordingHandle detached = lifecycleHooks.captureDetachRecording(cap);
        PendingRecordingHandle older;
        {
          SessionLock lock(sessionsMutex_);
          // The swap happens under the lock, but the older handle is finalised after it is
          // released, so the hook does not run while other threads wait for the sessions.
          older = std::exchange(pendingRecording_, std::move(detached));
        }
        // A recording already pending is given up for the newer one.
        if (older && lifecycleHooks.finalizeRecording) lifecycleHooks.finalizeRecording(older);
        QLOG(1, kTag, "Recording detached to pending (session stop w/ preserve)");
      }
    }
  }
  QLOG(1, kTag, "[Managed-XITION] stop-detail sid=%s stage=recording ms=%lld", sid.c_str(),
       stageMs());

  // Pairs with the reference the stream held on its display. It comes after the target removal and
  // the recording stage, which both still work with the capture id.
  if (display >= 0) registryRelease(display);
  QLOG(1, kTag, "[Managed-XITION] stop-detail sid=%s stage=releaseDisplay ms=%lld totalMs=%lld",
       sid.c_str(), stageMs(), static_cast<long long>(nowMs() - start));

  {
    SessionLock lock(sessionsMutex_);
    // The ids are reset so that nothing later uses a capture this session has let go. The host and
    // recording ids are cleared only if they referred to this display or capture, since other
    // viewers may still share them.
    if (HostSession* s = findLocked(sid)) s->primaryCaptureId = -1;
    if (lastOnDisplay && display == hostCaptureDisplay_) hostCaptureId_ = -1;
    if (lastOnDisplay && cap >= 0 && recordingCaptureId_ == cap) recordingCaptureId_ = -1;
  }
  if (lastOverall && !preserve) {
    QLOG(1, kTag, "Shared capture stopped (no viewers left)");
    unblockHostInput();
  } else if (lastOnDisplay && preserve) {
    QLOG(1, kTag, "Shared capture stopped (restart pending)");
  }
}

void HostServer::stopStream(const std::string& sid) { stopSession(sid, StopMode::kFinal); }

// Call stopSession first: this method clears the streaming flag but drops neither the UDP target
// nor the display reference, and a later stopSession would return early without doing so either.
void HostServer::removeSession(const std::string& sid) {
  std::unique_ptr<HostSession> gone;
  std::vector<std::thread> workers;
  {
    SessionLock lock(sessionsMutex_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return;
    it->second->streaming = false;
    leaseCv_.wait(lock, [&] {
      HostSession* x = findLocked(sid);
      return !x || x->targetLeases == 0;
    });
    // The iterator from before the wait may be stale, because the lock was released while waiting
    // and another thread may have erased the session.
    it = sessions_.find(sid);
    if (it == sessions_.end()) return;
    signalWorkersLocked(*it->second, workers);
    takeSelfWorkers(*it->second, workers);
    // Ownership moves to a local, so the session is out of the map at once but its object outlives
    // the join of the workers that may still refer to it.
    gone = std::move(it->second);
    sessions_.erase(it);
  }
  arbiter_.removeViewer(sid);
  arbiter_.rebalance();
  joinAll(workers);
  stopDdaStatsPoller(sid);
  gone->rttEcho.reset();
  if (gone->peer) gone->peer->close();
  QLOG(1, kTag, "Session removed");
  // No helper thread exists on this platform; nothing to stop when the last one went.
  gone.reset();
  // A block or blank the leaving viewer asked for ends unless another viewer holds it too.
  refreshHostControls();
}

// Unknown ids return at once, so a repeated disconnect does nothing after the session has been
// removed.
void HostServer::handleSessionDisconnect(const std::string& sid) {
  QLOG(1, kTag, "Session disconnected");
  bool ownerLeft = false;
  {
    SessionLock lock(sessionsMutex_);
    if (!findLocked(sid)) return;
    // The owner is checked and cleared under one lock, so only one caller can take the restore
    // path for it.
    if (resolutionApplied_ && resolutionOwnerSid_ == sid) {
      resolutionApplied_ = false;
      resolutionOwnerSid_.clear();
      ownerLeft = true;
    }
  }

  if (ownerLeft) {
    QLOG(1, kTag, "Resolution owner disconnected [%s] — restoring host-wide", sid.c_str());
    if (lifecycleHooks.restoreAllResolutions) lifecycleHooks.restoreAllResolutions();
    // The preserving mode turns a recording on the leaving viewer's display into a pending one,
    // which rebuildPipelines below re-attaches or finalises.
    stopSession(sid, StopMode::kPreserve);
    std::vector<std::string> rebuildList;
    std::vector<std::string> multiMonitorList;
    {
      SessionLock lock(sessionsMutex_);
      resolutionApplied_ = false;
      resolutionOwnerSid_.clear();
      for (auto& [id, s] : sessions_) {
        if (id == sid) continue;
        // Every other session gets a fresh route, but only those that are streaming are restarted.
        // One with secondary targets joins the second list even if its main stream is not running.
        resetRouteForRebuild(*s);
        if (s->streaming) rebuildList.push_back(id);
        if (lifecycleHooks.hasSecondaryTargets && lifecycleHooks.hasSecondaryTargets(id)) {
          multiMonitorList.push_back(id);
        }
      }
    }
    rebuildPipelines(rebuildList, multiMonitorList);
    const auto [width, height] = primaryScreenSize(capture_.CaptureListDisplays());
    SessionLock lock(sessionsMutex_);
    const bool allowed = resolutionPolicyAllowed_;
    const nlohmann::json state = restoredResolutionState(
        width, height, allowed, allowed ? "restored" : "host-policy-disabled", "");
    for (auto& [id, s] : sessions_) {
      if (id != sid && s->peer) s->peer->sendInput(state);
    }
  }

  // After the owner path the stream is already stopped, so this call only repeats the secondary
  // targets stage and ends the audio that was merely detached before. Otherwise it does the full
  // stop.
  stopSession(sid, StopMode::kFinal);
  if (callbacks.onSessionRemoved) callbacks.onSessionRemoved(sid);
  removeSession(sid);
  size_t remaining = 0;
  {
    SessionLock lock(sessionsMutex_);
    if (lifecycleHooks.updateCursorSnapshotInterest) lifecycleHooks.updateCursorSnapshotInterest();
    remaining = sessions_.size();
  }
  // The last viewer's actions join threads and read settings: never under the sessions lock.
  if (remaining == 0) {
    unblockHostInput();
    const bool autoLock = lifecycleHooks.autoLockOnDisconnect
                              ? lifecycleHooks.autoLockOnDisconnect()
                              : AppSettings().data.autoLockOnDisconnect;
    if (autoLock) {
      QLOG(1, kTag, "Auto-locking workstation (all viewers disconnected)");
      std::string error;
      // Owns the lock object only when no hook supplies one. It must stay in scope until locker
      // has been used, since locker is a plain pointer into it.
      std::unique_ptr<platform::SessionLock> logind;
      platform::SessionLock* locker = lifecycleHooks.sessionLock;
      if (!locker) {
        logind = platform::createLogindSessionLock();
        locker = logind.get();
      }
      if (!locker->lock(error)) {
        QLOG(1, kTag, "Workstation lock failed: %s", error.c_str());
        if (callbacks.onWorkstationLockFailed) callbacks.onWorkstationLockFailed(error);
      } else {
        QLOG(1, kTag, "Workstation locked");
      }
    }
  }
  // The host-wide restore below would change the screen for viewers still connected, so it waits
  // for the last one to leave.
  if (remaining > 0) {
    QLOG(1, kTag, "Resolution restore skipped [%s] — %d viewers remain", sid.c_str(),
         static_cast<int>(remaining));
    return;
  }
  if (lifecycleHooks.restoreAllResolutions) lifecycleHooks.restoreAllResolutions();
  SessionLock lock(sessionsMutex_);
  resolutionApplied_ = false;
  resolutionOwnerSid_.clear();
}

// A recording taken out for a restart goes back onto its display's new capture, or is
// finalised when the display did not come back.
void HostServer::finishPendingRecording() {
  int32_t display = -1;
  {
    SessionLock lock(sessionsMutex_);
    if (!pendingRecording_ || recordingDisplay_ < 0) return;
    display = recordingDisplay_;
  }
  const RegistryLookup found = registryLookup(display);
  PendingRecordingHandle pending;
  {
    SessionLock lock(sessionsMutex_);
    pending = std::move(pendingRecording_);
  }
  // The lock was released for the registry lookup, so another thread may have taken the recording
  // in between.
  if (!pending) return;
  if (!found.found || found.entry.captureId < 0) {
    QLOG(1, kTag, "[REBUILD] Recording target display %d not re-acquired — finalizing", display);
    if (lifecycleHooks.finalizeRecording) lifecycleHooks.finalizeRecording(pending);
    SessionLock lock(sessionsMutex_);
    recordingDecided_ = false;
    recordingDisplay_ = -1;
    recordingCaptureId_ = -1;
    return;
  }
  const int32_t cap = found.entry.captureId;
  if (lifecycleHooks.captureAttachRecording) lifecycleHooks.captureAttachRecording(cap, pending);
  recordingCaptureId_ = cap;
  QLOG(1, kTag, "[REBUILD] Recording re-attached on capture %d (display %d)", cap, display);
}

void HostServer::rebuildPipelines(const std::vector<std::string>& rebuildList,
                                  const std::vector<std::string>& multiMonitorList) {
  LockRankScope rank(LockRank::kPipelineRebuild);
  // Rebuilds run one at a time, and the lock is held through the pause and the restarts, so a
  // second caller waits until the first has finished.
  std::lock_guard rebuild(pipelineRebuildMutex_);
  if (rebuildList.empty() && multiMonitorList.empty()) {
    // Nothing restarts, but a recording detached by the stop before must not stay pending.
    finishPendingRecording();
    return;
  }
  {
    SessionLock lock(sessionsMutex_);
    if (lifecycleHooks.resetCursorTracking) lifecycleHooks.resetCursorTracking();
  }
  // All sessions stop before the first one starts. Two viewers on one display take its count from
  // 2 to 1 to 0, whereas restarting them one by one would never let the old capture reach 0.
  for (const auto& id : rebuildList) stopSession(id, StopMode::kPreserve);
  if (!waitUnlessEnding(lifecycleOptions.rebuildPauseMs)) return;
  for (const auto& id : rebuildList) {
    startStreaming(id, true);
    startUdpEndpointThread(id);
  }
  // The preserving stop detached the restarted sessions' sound; the new targets take it.
  reconcileAudio();
  // Must follow the restarts: the registry lookup inside needs the display's new capture id, and
  // without one the recording would be finalised.
  finishPendingRecording();
  for (const auto& id : multiMonitorList) {
    if (lifecycleHooks.stopSecondaryTargets) lifecycleHooks.stopSecondaryTargets(id);
    if (lifecycleHooks.startMultiMonitor) lifecycleHooks.startMultiMonitor(id);
  }
}

// Returns false for an unknown display, an unknown session or the display already in use, and in
// those cases nothing is touched.
bool HostServer::switchScreen(const std::string& sid, int32_t display) {
  bool known = false;
  for (const auto& d : capture_.CaptureListDisplays()) known = known || d.index == display;
  if (!known) return false;
  bool streaming = false;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s || s->displayIndex == display) return false;
    streaming = s->streaming;
  }
  // The running stream still holds its display's reference: it is stopped on its own display
  // before the session moves. The restarted target has a new port, so the route starts over.
  if (!streaming) {
    // Not streaming yet: its first start takes the new display.
    SessionLock lock(sessionsMutex_);
    if (HostSession* s = findLocked(sid)) s->displayIndex = display;
    return true;
  }
  stopSession(sid, StopMode::kPreserve);
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return false;
    s->displayIndex = display;
    // The same route reset as in resetRouteForRebuild, except that no pipeline-reset message goes
    // to the viewer. The sessions lock covers all of it, so other threads holding that lock never
    // see a half-reset route.
    s->congCtrl.notifyPipelineReset();
    s->stun = false;
    s->viewerUdpAddress.clear();
    s->viewerUdpPort = 0;
    s->rttEchoStarted = false;
    // The epoch grows with each route reset, so a value kept from before the switch no longer
    // matches.
    ++s->transportEpoch;
    s->routeReady = false;
    s->routeReadyMs = 0;
    s->endpointAcked = false;
    s->claimedRoutes.clear();
    s->workers.switchTicks = 5;
  }
  // The stop inside the rebuild returns early because streaming is already false. On a switch from
  // display 0 to 1, the reference on 0 was released above and none is released on 1 before the
  // start.
  rebuildPipelines({sid}, {});
  return true;
}

void HostServer::unblockHostInput() {
  endInputBlock();
  endBlankScreen();
}

void HostServer::endInputBlock() {
  std::lock_guard lock(controlsMutex_);
  // The exchange lets only the call that finds the flag set run the hook, so repeated calls do
  // nothing. endBlankScreen works the same way with its own flag.
  if (hostInputBlocked.exchange(false)) {
    if (lifecycleHooks.stopInputBlockThread) lifecycleHooks.stopInputBlockThread();
    QLOG(1, kTag, "Host physical input unblocked");
  }
}

void HostServer::endBlankScreen() {
  std::lock_guard lock(controlsMutex_);
  if (blankScreenOn.exchange(false)) {
    if (lifecycleHooks.disableBlankScreen) lifecycleHooks.disableBlankScreen();
    QLOG(1, kTag, "Blank screen disabled");
  }
}

void HostServer::stopAllSessions() {
  if (lifecycleHooks.stopRecording) lifecycleHooks.stopRecording();
  finishPendingRecording();
  std::vector<std::string> ids;
  {
    SessionLock lock(sessionsMutex_);
    for (const auto& [sid, s] : sessions_) ids.push_back(sid);
  }
  // Further-display captures and the shared audio capture push into targets and queues that
  // the drain below destroys: they stop first.
  if (lifecycleHooks.stopSecondaryTargets) {
    for (const auto& sid : ids) lifecycleHooks.stopSecondaryTargets(sid);
  }
  if (lifecycleHooks.stopSharedAudio) lifecycleHooks.stopSharedAudio();

  std::vector<std::unique_ptr<HostSession>> gone;
  std::vector<std::thread> workers;
  {
    SessionLock lock(sessionsMutex_);
    for (auto& [sid, s] : sessions_) s->streaming = false;
    // One wait covers all sessions: a single outstanding lease on any of them keeps it waiting.
    // The lock stays held from here until the map is cleared, so no session is left behind half
    // taken down.
    leaseCv_.wait(lock, [&] {
      for (const auto& [sid, s] : sessions_) {
        if (s->targetLeases != 0) return false;
      }
      return true;
    });
    for (auto& [sid, s] : sessions_) {
      signalWorkersLocked(*s, workers);
      takeSelfWorkers(*s, workers);
      gone.push_back(std::move(s));
    }
    sessions_.clear();
  }
  joinAll(workers);
  stopAllDdaStatsPollers();
  for (const auto& sid : ids) arbiter_.removeViewer(sid);
  for (auto& s : gone) {
    s->rttEcho.reset();
    if (s->peer) s->peer->close();
  }

  int32_t hostCapture = -1;
  int32_t hostDisplay = -1;
  {
    SessionLock lock(sessionsMutex_);
    hostCapture = std::exchange(hostCaptureId_, -1);
    hostDisplay = hostCaptureDisplay_;
  }
  if (hostCapture >= 0) {
    // The registry entry goes before the capture stops, so a lookup does not return the id of a
    // capture that has already ended.
    registryForget(hostDisplay, hostCapture);
    capture_.CaptureStop(hostCapture);
  }
  registryDrain();
  unblockHostInput();
  if (lifecycleHooks.restoreAllResolutions) lifecycleHooks.restoreAllResolutions();
  {
    SessionLock lock(sessionsMutex_);
    resolutionApplied_ = false;
    resolutionOwnerSid_.clear();
    recordingCaptureId_ = -1;
  }
  // The session objects are destroyed last, after the captures that could still push into them
  // have been stopped and the registry drained.
  gone.clear();
}

// A rebuild starts the session's route over: the viewer re-announces and the probe runs again.
void HostServer::resetRouteForRebuild(HostSession& s) {
  s.congCtrl.notifyPipelineReset();
  if (s.peer) s.peer->sendControl(nlohmann::json{{"type", "pipeline-reset"}});
  s.stun = false;
  s.viewerUdpAddress.clear();
  s.viewerUdpPort = 0;
  s.rttEchoStarted = false;
  ++s.transportEpoch;
  s.routeReady = false;
  s.routeReadyMs = 0;
  s.endpointAcked = false;
  s.claimedRoutes.clear();
}

}  // namespace quendix::host
