/*
 * Keeps the session map, the governor callbacks and the lifetime of the server's detached threads.
 * A governor decision goes from onApply through applyToTarget into the capture's pending policy,
 * then to noteSessionGrant. The callbacks hold a session id instead of a pointer and look it up
 * under sessionsMutex_, so a late call meets no stale object. Detached threads are counted in a
 * shared state, and the destructor waits for that count before it stops the sessions.
 */
#include "host/HostServer.h"

#include <chrono>
#include <thread>
#include <utility>

#include "foundation/Logger.h"
#include "host_send/SenderQueue.h"
#include "host_send/UdpSender.h"

namespace quendix::host {

namespace {
constexpr const char* kTag = "Capture";
}  // namespace

// The one-shot threads' registry: the destructor clears `alive`, wakes every sleeper and waits
// until `users` is 0. Threads hold this state, never the server, when they deregister.
struct HostServer::Detached {
  std::mutex mutex;
  std::condition_variable cv;
  bool alive = true;
  // Running spawn() threads plus session workers that let themselves go (countSelfDetachedWorker).
  int users = 0;
};

// clock_ and env_ are references, so objects passed in `options` must outlive the server. Both are
// declared before options_ and so are bound before `options` is moved from.
HostServer::HostServer(CaptureApi& capture, HostServerOptions options)
    : capture_(capture),
      clock_(options.clock ? *options.clock : platform::systemClock()),
      env_(options.env ? *options.env : platform::systemEnv()),
      options_(std::move(options)),
      detached_(std::make_shared<Detached>()) {
  // The server's own further-display and cadence steps; tests may replace them.
  lifecycleHooks.stopSecondaryTargets = [this](const std::string& sid) {
    stopSecondaryTargets(sid);
  };
  lifecycleHooks.startMultiMonitor = [this](const std::string& sid) { startMultiMonitor(sid); };
  lifecycleHooks.hasSecondaryTargets = [this](const std::string& sid) {
    const HostSession* s = findLocked(sid);
    return s != nullptr && !s->secondaryTargets.empty();
  };
  // A session that never had sound gets no "audio-stopped" as it leaves.
  lifecycleHooks.stopSessionAudio = [this](const std::string& sid) {
    bool hadSound = false;
    {
      // This scope ends the lock before stopSessionAudio runs.
      SessionLock lock(sessionsMutex_);
      const HostSession* s = findLocked(sid);
      hadSound = s != nullptr && (s->audioRequested || s->audioAttached);
    }
    if (hadSound) stopSessionAudio(sid);
  };
  lifecycleHooks.stopSharedAudio = [this] { stopAudioCapture(); };
  lifecycleHooks.updateCursorSnapshotInterest = [this] { updateCursorSnapshotInterest(); };
  lifecycleHooks.resetCursorTracking = [this] { resetCursorTracking(); };
  lifecycleHooks.applyDisplayCadence = [this](const std::string& sid, const char* trigger) {
    refreshSenderPressure(sid);
    applyDisplayCadence(sid, trigger);
  };
}

// The order matters: no new threads, then the running ones finish, and only then do the sessions
// and captures they may use go away.
HostServer::~HostServer() {
  ending_ = true;
  {
    std::lock_guard lock(detached_->mutex);
    detached_->alive = false;
  }
  detached_->cv.notify_all();
  {
    std::unique_lock lock(detached_->mutex);
    detached_->cv.wait(lock, [this] { return detached_->users == 0; });
  }
  // A rebuild on another thread ends its pause at once and returns without restarting.
  { std::lock_guard rebuild(pipelineRebuildMutex_); }
  stopAllSessions();
  registryDrain();
}

// Waits in real time even when options_.sleeper is set, unlike sleepMs. Zero or negative `ms` only
// reports whether the server is still running.
bool HostServer::waitUnlessEnding(int64_t ms) {
  std::unique_lock lock(detached_->mutex);
  if (ms > 0) {
    detached_->cv.wait_for(lock, std::chrono::milliseconds(ms),
                           [this] { return !detached_->alive; });
  }
  return detached_->alive;
}

namespace {
thread_local bool tWorkerSelfDetached = false;
}  // namespace

// Must run on the worker's own thread, inside the body given to runSessionWorker: the thread-local
// mark is read there to give the count back. Without that the destructor would wait forever.
void HostServer::countSelfDetachedWorker() {
  std::lock_guard lock(detached_->mutex);
  ++detached_->users;
  tWorkerSelfDetached = true;
}

void HostServer::runSessionWorker(const std::function<void()>& body) {
  // Held locally because the server may be destroyed once the count reaches 0; nothing after the
  // body may use `this`.
  std::shared_ptr<Detached> state = detached_;
  body();
  if (!tWorkerSelfDetached) return;
  tWorkerSelfDetached = false;
  std::lock_guard lock(state->mutex);
  --state->users;
  state->cv.notify_all();
}

// The check and the count share one lock hold: either the destructor sees this thread in `users`
// and waits, or `alive` is already false and no thread starts.
bool HostServer::spawn(std::function<void()> body) {
  {
    std::lock_guard lock(detached_->mutex);
    if (!detached_->alive) return false;
    ++detached_->users;
  }
  try {
    std::thread([state = detached_, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // its captures go before the server may: the count below lets it go
      std::lock_guard lock(state->mutex);
      --state->users;
      state->cv.notify_all();
    }).detach();
  } catch (...) {
    // No thread exists to give the count back, so it is undone here before the exception goes on.
    std::lock_guard lock(detached_->mutex);
    --detached_->users;
    detached_->cv.notify_all();
    throw;
  }
  return true;
}

bool HostServer::sleepMs(int64_t ms) {
  if (options_.sleeper) return options_.sleeper(ms);
  std::unique_lock lock(detached_->mutex);
  detached_->cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !detached_->alive; });
  return detached_->alive;
}

bool HostServer::viewerLineAllowed(const std::string& sid, const char* kind,
                                   std::string& suffix) {
  // Real time, not clock_, so a fake clock does not affect the limit.
  return viewerLines_.allow({sid, kind}, platform::systemClock().steadyNs(), suffix);
}

bool HostServer::alive() const {
  std::lock_guard lock(detached_->mutex);
  return detached_->alive;
}

void HostServer::spinUntilUs(int64_t untilUs) {
  if (options_.spinUntil) {
    options_.spinUntil(untilUs);
    return;
  }
  // A sleep here wakes within tens of microseconds: sleep through most of a long gap, then
  // yield the rest so that the spacing stays exact without holding a core for it.
  constexpr int64_t kSleepAboveUs = 300;
  constexpr int64_t kWakeMarginUs = 200;
  // With 1000 us to go it sleeps 800; about 200 remain, not above 300, so it yields until the
  // deadline. The clock is read again each turn, so an overlong sleep just ends the loop.
  for (int64_t now = clock_.steadyUs(); now < untilUs; now = clock_.steadyUs()) {
    if (untilUs - now > kSleepAboveUs) {
      std::this_thread::sleep_for(std::chrono::microseconds(untilUs - now - kWakeMarginUs));
    } else {
      std::this_thread::yield();
    }
  }
}

// The caller must hold sessionsMutex_ for as long as it uses the pointer, since the map owns the
// session.
HostSession* HostServer::findLocked(const std::string& sid) const {
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second.get();
}

bool HostServer::createSession(const std::string& sid, std::shared_ptr<HostPeerLink> peer,
                               const ViewerPermissions& permissions,
                               const std::string& viewerName) {
  if (sid.empty()) return false;
  CongCtrlCallbacks cb;
  cb.onApply = [this, sid](const ApplyDecision& d, const std::string& reason) {
    applyToTarget(sid, d, reason);
    bool isLan = false;
    {
      SessionLock lock(sessionsMutex_);
      // Any path family but 1 counts as LAN; a missing session leaves `isLan` false.
      if (HostSession* s = findLocked(sid)) isLan = s->congCtrl.pathFamily() != 1;
    }
    noteSessionGrant(sid, d, isLan);
  };
  cb.onIdrRequest = [this, sid](const std::string& reason) {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (s && s->primaryCaptureId >= 0) {
      capture_.CaptureRequestKeyframe(s->primaryCaptureId, sid, reason);
    }
  };
  cb.onProfileName = [this, sid](const std::string&) {
    sendProfileInfo(sid, "profile-name", false);
  };
  auto session = std::make_unique<HostSession>(clock_, std::move(cb));
  session->peer = std::move(peer);
  session->viewerName = viewerName;
  session->inputAllowed = permissions.allowInput;
  // Two switches are stored inverted: allowVideo false becomes videoPaused true, and likewise for
  // audioMuted.
  session->videoPaused = !permissions.allowVideo;
  session->audioMuted = !permissions.allowAudio;
  session->fileTransferAllowed = permissions.allowFileTransfer;
  session->congCtrl.setSessionId(sid);
  SessionLock lock(sessionsMutex_);
  // When the id is taken, the existing session stays untouched and the new one is destroyed,
  // releasing its hold on the peer.
  return sessions_.emplace(sid, std::move(session)).second;
}

bool HostServer::hasSession(const std::string& sid) const {
  SessionLock lock(sessionsMutex_);
  return findLocked(sid) != nullptr;
}

// The lock is recursive, so `fn` may call methods that take it again, but it must not keep the
// reference after returning.
bool HostServer::withSession(const std::string& sid, const std::function<void(HostSession&)>& fn) {
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s) return false;
  fn(*s);
  return true;
}

size_t HostServer::sessionCount() const {
  SessionLock lock(sessionsMutex_);
  return sessions_.size();
}

HostServer::InputGeometry HostServer::inputGeometry() const {
  SessionLock lock(sessionsMutex_);
  return inputGeometry_;
}

int32_t HostServer::hostCaptureId() const {
  SessionLock lock(sessionsMutex_);
  return hostCaptureId_;
}

void HostServer::applyToTarget(const std::string& sid, const ApplyDecision& decision,
                               const std::string& reason) {
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  // Without a capture there is no target to steer, so the decision is dropped, not kept for later.
  if (!s || s->primaryCaptureId < 0) return;
  capture_.CaptureSetPendingPolicy(s->primaryCaptureId, sid, decision);
  QLOG(2, kTag, "APPLY sid=%s reason=%s br=%u fps=%d linkBr=%u fec=%d vbv=%d", sid.c_str(),
       reason.c_str(), decision.bitrateBps, decision.fps, decision.linkBitrateBps,
       decision.fecPercent, decision.vbvKbits);
}

// Keeps `sid` by reference: the caller's string must outlive the lease.
HostServer::TargetLease::TargetLease(HostServer& server, const std::string& sid, int32_t captureId)
    : server_(server), sid_(sid) {
  SessionLock lock(server_.sessionsMutex_);
  HostSession* s = server_.findLocked(sid_);
  // A thread that noted capture 3 gets no lease once the session has moved to capture 5, so
  // callers must test the lease before using the target.
  if (s && s->streaming && captureId >= 0 && s->primaryCaptureId == captureId) {
    ++s->targetLeases;
    held_ = true;
  }
}

HostServer::TargetLease::~TargetLease() {
  if (!held_) return;
  SessionLock lock(server_.sessionsMutex_);
  // Looked up again because the session may have left the map meanwhile; waiters are woken either
  // way.
  if (HostSession* s = server_.findLocked(sid_)) --s->targetLeases;
  server_.leaseCv_.notify_all();
}

}  // namespace quendix::host
