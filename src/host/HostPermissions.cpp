// The host user's four switches per viewer and the further displays' feed reports.
#include "foundation/Logger.h"
#include "host_capture/CaptureInterface.h"
#include "host/HostServer.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "Capture";

}  // namespace

// The toggles call this after changing the flag and with sessionsMutex_ held, so the handler sees
// the new values and should return quickly.
void HostServer::firePermissionsChanged(const std::string& sid, const HostSession& s) {
  if (onPermissionsChanged) {
    onPermissionsChanged(sid, s.inputAllowed, s.videoPaused, s.audioMuted, s.fileTransferAllowed);
  }
}

// If setTargetPaused is set, it replaces the capture call rather than adding to it.
void HostServer::pauseTarget(int32_t captureId, const std::string& targetId, bool paused) {
  if (setTargetPaused) {
    setTargetPaused(captureId, targetId, paused);
  } else {
    CaptureSetTargetPaused(captureId, targetId, paused);
  }
}

// Flips the permission and tells the viewer the new state. Only a revoke goes on to
// refreshHostControls, after the lock is released and with both requests already cleared.
void HostServer::toggleInputControl(const std::string& sid) {
  bool revoked = false;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    const bool was = s->inputAllowed;
    s->inputAllowed = !was;
    if (s->peer) s->peer->sendInput(nlohmann::json{{"type", "input-control"}, {"granted", !was}});
    firePermissionsChanged(sid, *s);
    QLOG(1, kTag, "Input control %s for %s", was ? "revoked" : "granted", sid.c_str());
    revoked = was;
    if (revoked) {
      // The host's user takes control back: the viewer's block and blank end and are not
      // resumed by a later grant.
      s->inputBlockRequested = false;
      s->blankScreenRequested = false;
    }
  }
  if (revoked) refreshHostControls();
}

// Pauses this session's own targets, not the captures behind them: the primary goes by the session
// id, the further ones by their target ids. Displays started while video is off are paused by
// startMultiMonitor.
void HostServer::toggleVideo(const std::string& sid) {
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s) return;
  const bool paused = !s->videoPaused;
  s->videoPaused = paused;
  if (s->primaryCaptureId >= 0) {
    pauseTarget(s->primaryCaptureId, sid, paused);
    if (!paused) capture_.CaptureRequestKeyframe(s->primaryCaptureId, sid, "");
  }
  for (const auto& t : s->secondaryTargets) pauseTarget(t.captureId, t.targetId, paused);
  if (s->peer) s->peer->sendInput(nlohmann::json{{"type", "view-paused"}, {"paused", paused}});
  // The viewer has missed the frames sent during the pause, and later frames that refer to them
  // cannot be decoded, so the primary and each further target need a keyframe.
  if (!paused) {
    if (s->primaryCaptureId >= 0) capture_.CaptureRequestKeyframe(s->primaryCaptureId, sid, "");
    for (const auto& t : s->secondaryTargets) {
      capture_.CaptureRequestKeyframe(t.captureId, t.targetId, "");
    }
  }
  QLOG(1, kTag, "Video %s for session %s (%zu secondary captures)", paused ? "paused" : "resumed",
       sid.c_str(), s->secondaryTargets.size());
  firePermissionsChanged(sid, *s);
}

// Muting detaches the viewer but leaves audioRequested as it was, so unmuting attaches again only
// if the viewer had asked for sound.
void HostServer::toggleAudio(const std::string& sid) {
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s) return;
  s->audioMuted = !s->audioMuted;
  if (s->audioMuted) {
    if (audioCapture_) audioCapture_->removeTarget(sid);
    s->audioAttached = false;
    if (s->peer) s->peer->sendInput(nlohmann::json{{"type", "audio-stopped"}});
  } else if (s->audioRequested && audioCapture_ && audioCapture_->isRunning() &&
             s->primaryCaptureId >= 0) {
    if (!attachAudioLocked(sid, *s)) {
      QLOG(1, kTag, "Audio unmute: sender null [%s], will reconcile", sid.c_str());
    }
  }
  QLOG(1, kTag, "Audio %s for session %s (desired=%d attached=%d)",
       s->audioMuted ? "muted" : "unmuted", sid.c_str(), s->audioRequested ? 1 : 0,
       s->audioAttached ? 1 : 0);
  firePermissionsChanged(sid, *s);
}

// The switch is kept in the session and reported to the host even when no peer is connected; only
// the message to the viewer is left out then.
void HostServer::toggleFileTransfer(const std::string& sid) {
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s) return;
  const bool was = s->fileTransferAllowed;
  s->fileTransferAllowed = !was;
  if (s->peer) {
    s->peer->sendInput(nlohmann::json{{"type", "file-transfer-permission"}, {"enabled", !was}});
  }
  QLOG(1, kTag, "File transfer %s for session %s", was ? "blocked" : "allowed", sid.c_str());
  firePermissionsChanged(sid, *s);
}

// Takes no lock itself and works on the caller's session reference; stopSecondaryTargets calls it
// with sessionsMutex_ held. Without a peer nothing is sent or logged.
void HostServer::sendDisplayFeedState(HostSession& s, const std::string& sid, int32_t displayIndex,
                                      const std::string& state, const std::string& reason) {
  if (!s.peer) return;
  s.peer->sendInput(nlohmann::json{{"type", "display-feed-state"},
                                   {"displayIndex", displayIndex},
                                   {"state", state},
                                   {"reason", reason}});
  QLOG(1, kTag, "display-feed-state emitted [%s] display=%d state=%s reason=%s", sid.c_str(),
       displayIndex, state.c_str(), reason.c_str());
}

}  // namespace quendix::host
