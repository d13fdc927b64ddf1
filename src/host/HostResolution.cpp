// Resolution matching for viewers: one owner at a time changes the host's display to its
// viewer's size (offered modes only), every stream is rebuilt at the new size, and the owner's
// leaving or its "restore-resolution" puts the modes back.
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "host/HostServer.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "Capture";

// Falls back to the first listed display when none is marked primary, and to 0x0 for an empty
// list.
std::pair<int32_t, int32_t> primaryScreenSize(const std::vector<DisplayInfo>& displays) {
  for (const auto& d : displays) {
    if (d.isPrimary) return {d.width, d.height};
  }
  if (!displays.empty()) return {displays.front().width, displays.front().height};
  return {0, 0};
}

}  // namespace

bool HostServer::installResolutionHook() {
  // The hook captures this, so it must not be called after the server is gone.
  lifecycleHooks.restoreAllResolutions = [this] { restoreAllResolutions(); };
  return true;
}

// Turning the policy off does not undo a match already applied; it refuses later viewer requests
// and changes the flags reported to viewers.
void HostServer::setResolutionPolicy(bool allowed) {
  SessionLock lock(sessionsMutex_);
  resolutionPolicyAllowed_ = allowed;
}

// Expects resolutionMutex_ to be held, as that lock guards resManager_. The manager is built on
// first need and then kept. A failure is not remembered, so the next request tries to open the
// display modes again.
ResManager* HostServer::resManagerLocked() {
  if (resManager_) return resManager_.get();
  std::unique_ptr<platform::DisplayModes> modes;
  std::string error;
  if (makeDisplayModes) {
    modes = makeDisplayModes();
  } else {
    modes = platform::openRandrDisplayModes("", error);
  }
  if (!modes) {
    QLOG(1, kTag, "Display modes unavailable: %s", error.empty() ? "none" : error.c_str());
    return nullptr;
  }
  resManager_ = std::make_unique<ResManager>(std::move(modes));
  return resManager_.get();
}

// Takes resolutionMutex_ itself and leaves resolutionApplied_ and the owner id alone;
// onRestoreResolution clears those afterwards.
ResolutionResult HostServer::restoreAllResolutions() {
  std::lock_guard lock(resolutionMutex_);
  if (!resManager_) {
    // Nothing was ever changed.
    ResolutionResult none;
    none.aggregate = "already-matching";
    return none;
  }
  ResolutionResult result = resManager_->restoreAll();
  if (!result.entries.empty()) {
    QLOG(1, kTag, "Resolution restore: %s", result.aggregate.c_str());
  }
  return result;
}

// Needs the sessions lock. The state is written from the receiving session's view: while A owns
// the match, A gets canRestoreResolution true, whereas B gets it false, canControlResolution false
// and A's viewer name. A null request reports a requested size of 0x0.
nlohmann::json HostServer::resolutionStateLocked(const HostSession& s, const std::string& sid,
                                                 const ViewerScreenRequest* request,
                                                 const std::string& reason,
                                                 const std::string& error) const {
  const bool owner = resolutionApplied_ && resolutionOwnerSid_ == sid;
  std::string ownerName;
  if (resolutionApplied_) {
    if (const HostSession* o = findLocked(resolutionOwnerSid_)) ownerName = o->viewerName;
  }
  return nlohmann::json{
      {"type", "resolution-state"},
      {"enabled", resolutionApplied_},
      {"applied", resolutionApplied_},
      {"restorable", owner},
      {"ownerSession", owner},
      {"canControlResolution", resolutionPolicyAllowed_ && (owner || !resolutionApplied_)},
      {"canRestoreResolution", owner},
      {"ownerViewerName", ownerName},
      {"hostPlatform", "win"},
      {"currentWidth", s.width},
      {"currentHeight", s.height},
      {"currentUnits", "physical-pixels"},
      {"requestedWidth", request ? request->width : 0},
      {"requestedHeight", request ? request->height : 0},
      {"requestedUnits", request ? request->units : std::string()},
      {"reason", reason},
      {"error", error}};
}

// Carries the same fields as resolutionStateLocked but depends on no session, so one message can
// go to every viewer once nobody owns the resolution.
nlohmann::json restoredResolutionState(int32_t width, int32_t height, bool allowed,
                                       const std::string& reason, const std::string& error) {
  return {{"type", "resolution-state"},
          {"enabled", false},
          {"applied", false},
          {"restorable", false},
          {"ownerSession", false},
          {"canRestoreResolution", false},
          {"canControlResolution", allowed},
          {"ownerViewerName", ""},
          {"hostPlatform", "win"},
          {"currentWidth", width},
          {"currentHeight", height},
          {"currentUnits", "physical-pixels"},
          {"requestedWidth", 0},
          {"requestedHeight", 0},
          {"requestedUnits", ""},
          {"reason", reason},
          {"error", error}};
}

// Every session's route starts over and every stream restarts at the new display size.
void HostServer::rebuildForResolutionChange() {
  std::vector<std::string> rebuildList;
  std::vector<std::string> multiMonitorList;
  {
    SessionLock lock(sessionsMutex_);
    for (auto& [id, s] : sessions_) {
      // Routes are reset for idle sessions too, but only streaming ones join the rebuild list. The
      // multi-monitor list is filled independently, so an id can be in both.
      resetRouteForRebuild(*s);
      if (s->streaming) rebuildList.push_back(id);
      if (lifecycleHooks.hasSecondaryTargets && lifecycleHooks.hasSecondaryTargets(id)) {
        multiMonitorList.push_back(id);
      }
    }
  }
  // Only ids are carried out of the locked block, because a session may disappear before its
  // pipeline is rebuilt.
  rebuildPipelines(rebuildList, multiMonitorList);
}

void HostServer::onViewerScreen(const std::string& sid, const ViewerScreenRequest& request) {
  if (!request.matchRequested) return;
  if (!request.valid) {
    if (std::string held; viewerLineAllowed(sid, "viewer-screen", held)) {
      QLOG(1, kTag, "viewer-screen [%s] ignored: %s%s", sid.c_str(), request.error.c_str(), held.c_str());
    }
    return;
  }
  int32_t display = -1;
  {
    // Held from the ownership check until ownership is recorded, so two viewers cannot both pass
    // the check and change the display. The order is resolution lock first, sessions lock second.
    std::lock_guard resolution(resolutionMutex_);
    const char* refusal = nullptr;
    {
      SessionLock lock(sessionsMutex_);
      HostSession* s = findLocked(sid);
      if (!s) return;
      if (!resolutionPolicyAllowed_) {
        refusal = "host-policy-disabled";
      } else if (resolutionApplied_ && resolutionOwnerSid_ != sid) {
        refusal = "owned-by-other-viewer";
      }
      if (refusal) {
        if (std::string held; viewerLineAllowed(sid, "viewer-screen", held)) {
          QLOG(1, kTag, "viewer-screen [%s] %ux%u refused: %s%s", sid.c_str(), request.width,
               request.height, refusal, held.c_str());
        }
        if (s->peer) s->peer->sendInput(resolutionStateLocked(*s, sid, &request, refusal, ""));
        return;
      }
      // Copied because the session pointer must not be used once the sessions lock is released.
      display = s->displayIndex;
    }

    // The output showing the session's display is the one with the display's rectangle.
    const std::vector<DisplayInfo> displays = capture_.CaptureListDisplays();
    const DisplayInfo* shown = nullptr;
    for (const auto& d : displays) {
      if (d.index == display) shown = &d;
    }
    // If the session's display index is no longer listed, the primary display stands in. With no
    // primary either, shown stays null and no manager is requested.
    if (!shown) {
      for (const auto& d : displays) {
        if (!shown && d.isPrimary) shown = &d;
      }
    }
    ResolutionResult result;
    if (ResManager* manager = shown ? resManagerLocked() : nullptr) {
      result =
          manager->applyMatch(shown->left, shown->top, static_cast<uint32_t>(shown->width),
                              static_cast<uint32_t>(shown->height), request.width, request.height);
    } else {
      result.computeAggregate(false);
    }
    if (std::string held; viewerLineAllowed(sid, "viewer-screen-result", held)) {
      QLOG(1, kTag, "viewer-screen [%s] %ux%u: %s%s", sid.c_str(), request.width, request.height,
           result.aggregate.c_str(), held.c_str());
    }

    // Any other outcome is answered to the requester alone: ownership stays as it was and no
    // stream is rebuilt. The session is looked up again since it may have left while the modes
    // were changing.
    if (result.aggregate != "applied") {
      SessionLock lock(sessionsMutex_);
      if (HostSession* s = findLocked(sid); s && s->peer) {
        s->peer->sendInput(
            resolutionStateLocked(*s, sid, &request, result.aggregate, result.firstError()));
      }
      return;
    }
    SessionLock lock(sessionsMutex_);
    resolutionApplied_ = true;
    resolutionOwnerSid_ = sid;
  }

  // Captures restart at the new size; the rebuild runs without the resolution lock, which the
  // owner's leaving (a restore) takes.
  rebuildForResolutionChange();
  SessionLock lock(sessionsMutex_);
  // Every connected viewer hears of the change, but only the requester sees its request echoed. If
  // A asked for 1920x1080, A's message has requestedWidth 1920 and B's has 0.
  for (auto& [id, s] : sessions_) {
    if (!s->peer) continue;
    s->peer->sendInput(
        resolutionStateLocked(*s, id, id == sid ? &request : nullptr, "applied", ""));
  }
}

// Only the current owner can restore. The order is restore the modes, drop ownership, rebuild the
// streams, then tell every viewer, so the size reported is read after the modes were put back.
void HostServer::onRestoreResolution(const std::string& sid) {
  {
    SessionLock lock(sessionsMutex_);
    if (!findLocked(sid)) return;
    if (!resolutionApplied_ || resolutionOwnerSid_ != sid) {
      if (std::string held; viewerLineAllowed(sid, "restore-resolution", held)) {
        QLOG(1, kTag, "restore-resolution [%s] ignored: not the resolution owner%s", sid.c_str(), held.c_str());
      }
      return;
    }
  }
  // Called with the sessions lock released: it takes the resolution lock, which onViewerScreen
  // acquires before the sessions lock, and the opposite nesting here could deadlock.
  const ResolutionResult result = restoreAllResolutions();
  {
    SessionLock lock(sessionsMutex_);
    resolutionApplied_ = false;
    resolutionOwnerSid_.clear();
  }
  rebuildForResolutionChange();

  const auto [width, height] = primaryScreenSize(capture_.CaptureListDisplays());
  SessionLock lock(sessionsMutex_);
  const bool allowed = resolutionPolicyAllowed_;
  // A restore that did not bring every display back says so instead of "restored".
  const bool restored = result.aggregate == "restored" || result.aggregate == "already-matching";
  // A failed restore outranks the policy. With the policy off, a successful restore reports
  // "host-policy-disabled", while an unsuccessful one still reports its own aggregate.
  const std::string reason = !restored ? result.aggregate
                             : allowed ? "restored"
                                       : "host-policy-disabled";
  const nlohmann::json state =
      restoredResolutionState(width, height, allowed, reason, result.firstError());
  for (auto& [id, s] : sessions_) {
    if (s->peer) s->peer->sendInput(state);
  }
}

}  // namespace quendix::host
