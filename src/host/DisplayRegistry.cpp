/*
 * Shares one running capture per display among several users by counting references in
 * displayRegistry_. Acquiring starts a capture or joins the one already running, and releasing the
 * last reference stops it. A capture started elsewhere can be noted as a shared secondary and
 * later promoted into the registry, while forget drops an entry whose capture ended by other
 * means. Both maps are read and changed under registryMutex_, and drain empties the registry at
 * shutdown.
 */
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "host/HostServer.h"
#include "net/CongCtrlConfig.h"

namespace quendix::host {

namespace {
constexpr const char* kTag = "Capture";
}  // namespace

// The display number is an index into the list fetched on this call. An out-of-range index or a
// failed start returns the default-constructed result and leaves the registry unchanged. The last
// field of a successful result is true only when this call started the capture.
DisplayAcquireResult HostServer::registryAcquire(int32_t display) {
  DisplayAcquireResult result;
  const std::vector<DisplayInfo> displays = capture_.CaptureListDisplays();
  if (display < 0 || static_cast<size_t>(display) >= displays.size()) {
    QLOG(1, kTag, "[registry] acquire: display %d out of range (count=%zu)", display,
         displays.size());
    return result;
  }
  const DisplayInfo& info = displays[static_cast<size_t>(display)];
  std::lock_guard lock(registryMutex_);
  auto it = displayRegistry_.find(display);
  // An entry with a negative capture id is not joined; the code below starts a new capture and
  // overwrites it. A promoted entry begins at 0, so its first acquire here raises it to 1.
  if (it != displayRegistry_.end() && it->second.captureId >= 0) {
    RegistryEntry& e = it->second;
    ++e.refCount;
    QLOG(1, kTag, "[registry] reuse display=%d id=%d refCount=%d", display, e.captureId,
         e.refCount);
    return {e.captureId, e.display, e.width, e.height, e.left, e.top, false};
  }
  const net::CongCtrlConfig& config = net::CongCtrlConfig::instance();
  CaptureStartRequest request;
  request.display = display;
  request.left = info.left;
  request.top = info.top;
  if (managedBootstrap) {
    request.managedBootstrap = true;
    request.managedEpoch = managedEpoch;
  }
  request.bitrateBps = config.wanTierTable[0].videoBps;
  request.fps = 30;
  request.crf = static_cast<float>(config.visualCrf);
  request.onBootstrapReady = [this](uint32_t epoch) {
    QLOG(1, kTag, "[Capture] Bootstrap-ready callback fired (epoch=%u)", epoch);
    if (callbacks.onBootstrapReady) callbacks.onBootstrapReady(epoch);
  };
  request.onKeyframeSent = [this](const std::string& targetSid, uint32_t bytes,
                                  const std::string& reason) {
    onIdrConfirmed(targetSid, bytes, reason);
  };
  // Captures the display number by value because the frames arrive after this call's parameters
  // are gone.
  request.onFrameData = [this, display](FrameData&& report) {
    onCaptureFrameData(display, std::move(report));
  };
  const int32_t id = capture_.CaptureStart(request);
  // The entry is stored only after a successful start, so a failure leaves nothing to release.
  if (id < 0) {
    QLOG(1, kTag, "[registry] CaptureStart failed for display %d", display);
    return result;
  }
  RegistryEntry entry{id, display, 1, info.width, info.height, info.left, info.top};
  displayRegistry_[display] = entry;
  QLOG(1, kTag, "[registry] start display=%d id=%d (%dx%d)", display, id, info.width, info.height);
  return {id, display, info.width, info.height, info.left, info.top, true};
}

// Each successful acquire needs one release. With two users the count goes 2, 1, 0, and only the
// second call stops the capture. onStop gets the capture id just before CaptureStop, while
// registryMutex_ is still held.
void HostServer::registryRelease(int32_t display, const std::function<void(int32_t)>& onStop) {
  std::lock_guard lock(registryMutex_);
  auto it = displayRegistry_.find(display);
  if (it == displayRegistry_.end()) {
    QLOG(1, kTag, "[registry] release: display %d not in registry", display);
    return;
  }
  RegistryEntry& e = it->second;
  if (e.refCount > 0) --e.refCount;
  QLOG(1, kTag, "[registry] release display=%d id=%d refCount=%d", display, e.captureId,
       e.refCount);
  if (e.refCount != 0) return;
  // Copied out first, since erasing the entry invalidates e.
  const int32_t id = e.captureId;
  displayRegistry_.erase(it);
  if (id < 0) return;
  if (onStop) onStop(id);
  capture_.CaptureStop(id);
  QLOG(1, kTag, "[registry] stop display=%d id=%d (refCount=0)", display, id);
}

// Returns a copy of the entry, so the caller holds a snapshot that later changes do not reach.
RegistryLookup HostServer::registryLookup(int32_t display) const {
  std::lock_guard lock(registryMutex_);
  auto it = displayRegistry_.find(display);
  if (it == displayRegistry_.end()) return {};
  return {it->second, true};
}

// Removes the entry without calling CaptureStop, whatever its count. The expected id guards
// against a late notice: if capture 4 ended but the display already runs capture 5, the entry for
// 5 stays.
void HostServer::registryForget(int32_t display, int32_t expectedCaptureId) {
  std::lock_guard lock(registryMutex_);
  auto it = displayRegistry_.find(display);
  if (it == displayRegistry_.end()) {
    QLOG(1, kTag, "[registry] forget: display %d not in registry (already gone)", display);
  } else if (it->second.captureId == expectedCaptureId) {
    QLOG(1, kTag, "[registry] forget display=%d id=%d refCount=%d (external stop)", display,
         expectedCaptureId, it->second.refCount);
    displayRegistry_.erase(it);
  } else {
    QLOG(1, kTag, "[registry] forget: display %d has newer captureId=%d (expected=%d) — skipping",
         display, it->second.captureId, expectedCaptureId);
  }
}

void HostServer::addSharedSecondary(int32_t display, int32_t captureId) {
  std::lock_guard lock(registryMutex_);
  sharedSecondaries_[display] = captureId;
}

// Secondary targets are not tracked yet, so a promoted capture counts no references; the
// entry then lives until a viewer that acquires it releases it.
bool HostServer::registryPromoteSecondary(const DisplayInfo& info) {
  std::lock_guard lock(registryMutex_);
  auto sec = sharedSecondaries_.find(info.index);
  // An existing registry entry wins, so promotion never overwrites a capture that is already
  // counted.
  if (sec == sharedSecondaries_.end() || displayRegistry_.count(info.index) != 0) return false;
  const int32_t captureId = sec->second;
  const int32_t count = 0;
  sharedSecondaries_.erase(sec);
  displayRegistry_[info.index] =
      RegistryEntry{captureId, info.index, count, info.width, info.height, info.left, info.top};
  QLOG(1, kTag,
       "[registry] promoted shared-secondary display=%d capture=%d refCount=%d "
       "(secondaryRefs=%d)",
       info.index, captureId, count, count);
  return true;
}

// Ignores reference counts: every entry with a valid id is stopped, even if users remain.
void HostServer::registryDrain() {
  std::vector<std::pair<int32_t, int32_t>> stopped;
  {
    std::lock_guard lock(registryMutex_);
    for (const auto& [display, e] : displayRegistry_) {
      if (e.captureId >= 0) stopped.emplace_back(display, e.captureId);
    }
    displayRegistry_.clear();
  }
  // The stops run on the copied list after the lock is released, so other registry calls need not
  // wait for them.
  for (const auto& [display, id] : stopped) {
    capture_.CaptureStop(id);
    QLOG(1, kTag, "[registry] drain stop display=%d id=%d", display, id);
  }
  if (!stopped.empty()) {
    QLOG(1, kTag, "[registry] drained %zu capture(s) on shutdown", stopped.size());
  }
}

}  // namespace quendix::host
