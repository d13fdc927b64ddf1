/*
 * Keeps the running captures in one map by id and carries out the host's calls on them. A call
 * finds its session under the registry lock and, where it concerns a viewer, the target under that
 * session's targets lock; the setters then store values that the capture's own threads pick up
 * later. Stopping a capture or removing a target first moves it out of its container under the
 * locks, then joins threads and stops queues with the locks released. A capture must be started
 * before targets can be added, and a target added before calls naming its sid take effect.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/Logger.h"
#include "host_capture/CaptureInterface.h"
#include "host_capture/CaptureRegistry.h"
#include "host_capture/CaptureSession.h"
#include "host_capture/EncodePass.h"

namespace quendix::host {
namespace {

constexpr const char* kTag = "Capture";

// The mutex guards the map and also keeps a session found in it alive, since a session is taken
// out only under the same lock. The id counter is atomic because CaptureStart draws from it
// without the lock.
struct Registry {
  std::mutex mutex;
  std::map<int32_t, std::unique_ptr<CaptureSession>> sessions;
  std::atomic<int32_t> nextCaptureId{1};
};

Registry& registry() {
  static Registry* r = new Registry();  // capture threads may outlive static destruction
  return *r;
}

std::mutex& backendMutex() {
  static std::mutex m;
  return m;
}
// Read and written only under backendMutex(); null means that the default backend applies.
std::shared_ptr<const CaptureBackend>& backendOverride() {
  static std::shared_ptr<const CaptureBackend> b;
  return b;
}

// The caller must hold the registry mutex, and may use the returned pointer only as long as it
// does.
CaptureSession* find(int32_t id) {
  auto& r = registry();
  auto it = r.sessions.find(id);
  return it == r.sessions.end() ? nullptr : it->second.get();
}

// Whole milliseconds, rounded down: 2.9 ms gives 2.
int64_t msSince(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              from)
             .count() /
         1000000;
}

// Stops a removed target's threads (no lock held) and closes what it owns.
void stopTarget(UdpTarget& t, int64_t& senderStopMs) {
  const auto e = std::chrono::steady_clock::now();
  t.queue->stop();
  senderStopMs = msSince(e);
}

}  // namespace

// A running capture keeps the backend it was started with, because CaptureStart hands its session
// a shared pointer of its own.
void CaptureSetBackend(std::shared_ptr<const CaptureBackend> backend) {
  std::lock_guard lock(backendMutex());
  backendOverride() = std::move(backend);
}

std::shared_ptr<const CaptureBackend> currentCaptureBackend() {
  {
    // The inner scope releases the lock before the default backend is asked for. The result is a
    // copy of the shared pointer, so it outlives a later CaptureSetBackend.
    std::lock_guard lock(backendMutex());
    if (backendOverride()) return backendOverride();
  }
  return defaultCaptureBackend();
}

// The registry lock is held while fn runs. The mutex is not recursive, so fn must not call back
// into the Capture functions that take it, and it should be short because it holds up calls for
// other captures too.
bool withCaptureSession(int32_t captureId, const std::function<void(CaptureSession&)>& fn) {
  std::lock_guard lock(registry().mutex);
  CaptureSession* s = find(captureId);
  if (s == nullptr) return false;
  fn(*s);
  return true;
}

// The session enters the registry only after its thread reported ready, so no other call can reach
// a half-started capture. Until then this function alone owns it.
int32_t CaptureStart(const CaptureStartParams& params) {
  auto backend = currentCaptureBackend();
  const int32_t id = registry().nextCaptureId.fetch_add(1);
  auto s = std::make_unique<CaptureSession>(id, backend);
  s->displayIndex = params.displayIndex;
  s->running = true;
  s->bitrateBps = params.bitrateBps;
  s->fps = params.fps;
  s->preset = params.preset;
  s->tune = params.tune;
  s->encoderThreads = params.encoderThreads;
  s->encoderSlices = params.encoderSlices;
  s->callbacks = params.callbacks;
  // These flags are set before the thread exists, so its first pass already sees the bootstrap
  // state.
  if (params.managed) {
    s->managedTransition = true;
    s->bootstrapPending = true;
    s->bootstrapReady = false;
    s->bootstrapEpoch = params.bootstrapEpoch;
    QLOG(1, kTag, "[%d] Managed bootstrap pre-set (epoch=%u)", id, params.bootstrapEpoch);
  }
  // The thread works with the plain pointer. Moving the unique_ptr into the map later does not
  // move the session itself, so the pointer stays valid until the session is destroyed, which must
  // come after the join.
  CaptureSession* raw = s.get();
  s->captureThread = std::thread([raw, params] {
    CaptureThread(*raw, params.displayIndex, params.displayLeft, params.displayTop,
                  params.maxEncodeHeight);
  });
  int32_t status = 0;
  {
    std::unique_lock lock(s->initMutex);
    // initStatus is 0 until the thread reports: a negative value is a failure, a positive one
    // means ready. The predicate also covers a report made before the wait began.
    s->initCondition.wait(lock, [&] { return s->initStatus != 0; });
    status = s->initStatus;
  }
  // The thread must be joined before the session goes: it still uses the session, and destroying a
  // joinable std::thread ends the process.
  if (status < 0) {
    s->running = false;
    if (s->captureThread.joinable()) s->captureThread.join();
    return -1;
  }
  // The slot is normally empty, since each start draws a new id. If it holds a session, that one
  // is moved out under the lock and joined after it, so the registry is not blocked meanwhile.
  std::unique_ptr<CaptureSession> replaced;
  {
    std::lock_guard lock(registry().mutex);
    auto& slot = registry().sessions[id];
    replaced = std::move(slot);
    slot = std::move(s);
  }
  if (replaced) {
    replaced->running = false;
    if (replaced->captureThread.joinable()) replaced->captureThread.join();
  }
  return id;
}

void CaptureStop(int32_t captureId) {
  const auto t0 = std::chrono::steady_clock::now();
  std::unique_ptr<CaptureSession> s;
  {
    // Whoever takes the session out of the map does the teardown; a second stop for the same id
    // finds nothing and returns. Calls that were using the session held this lock, so they are
    // finished by now.
    std::lock_guard lock(registry().mutex);
    auto it = registry().sessions.find(captureId);
    if (it == registry().sessions.end()) return;
    s = std::move(it->second);
    registry().sessions.erase(it);
  }
  if (!s) return;
  s->running = false;
  const auto t1 = std::chrono::steady_clock::now();
  // The capture thread is joined before any target is touched. After that nothing else walks the
  // target list, which is why the loops below take no targets lock.
  if (s->captureThread.joinable()) s->captureThread.join();
  QLOG(1, kTag, "[%d] CaptureStop timing: captureJoinMs=%lld", captureId,
       static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - t1)
                                  .count() /
                              1000000));
  for (auto& t : s->targets) {
    int64_t senderStopMs = 0;
    stopTarget(*t, senderStopMs);
    QLOG(1, kTag, "[%d] CaptureStop target timing [%s]: senderStopMs=%lld rttStopMs=%lld",
         captureId, t->sid.c_str(), static_cast<long long>(senderStopMs), 0LL);
    t->recoveryCache->reset();
    // The socket is closed only after stopTarget has stopped the queue that sends through it.
    if (t->socket) t->socket->close();
  }
  // Encoders are released once every target's queue has stopped.
  for (auto& t : s->targets) t->encoder.reset();
  s->targets.clear();
  s->sharedQueue->stop();
  QLOG(1, kTag, "[%d] CaptureStop timing: totalMs=%lld", captureId,
       static_cast<long long>(msSince(t0)));
  s.reset();
}

uint16_t CaptureAddUdpTarget(int32_t captureId, const std::string& sid, int32_t vbvKbits,
                             uint32_t bitrateBps, uint32_t fps, int32_t crf) {
  // Both locks are held to the end, so the check for an existing sid and the final push_back act
  // as one step, and two calls with the same sid cannot both succeed. Creating the encoder happens
  // under them too.
  std::lock_guard rlock(registry().mutex);
  CaptureSession* s = find(captureId);
  if (s == nullptr) return 0;
  std::unique_lock tlock(s->targetsMutex);
  if (s->findTarget(sid) != nullptr) return 0;
  auto t = std::make_unique<UdpTarget>(sid, s->clock);
  t->vbvKbits = vbvKbits;
  t->effectiveVbvKbits = vbvKbits;
  t->bitrateBps = bitrateBps;
  t->fps = fps;
  t->crf = crf;

  std::shared_ptr<platform::UdpSocket> socket = platform::UdpSocket::open();
  if (!socket) return 0;
  // A target that cannot tell its port is useless to the viewer: nothing stays registered.
  if (!socket->bind(platform::SocketAddress{0, 0})) {
    QLOG(1, kTag, "UDP target bind FAILED [%s] (instance %d)", sid.c_str(), captureId);
    socket->close();
    return 0;
  }
  const auto local = socket->localAddress();
  if (!local || local->port == 0) {
    QLOG(1, kTag, "UDP target getsockname FAILED [%s] (instance %d)", sid.c_str(), captureId);
    socket->close();
    return 0;
  }
  (void)socket->setSendBuffer(1048576);
  (void)socket->setTypeOfService(0x88);
  // Binding to port 0 let the system choose a free port; this is the number it chose, kept because
  // the target is moved away before the return.
  const uint16_t port = local->port;
  if (fps != 0) {
    t->sender->controls().fps = fps;
    // The capture's rate is raised to its fastest target and is not lowered here: adding a 60 fps
    // target to a capture at 30 makes it 60, while adding a 30 fps one to a capture at 60 leaves
    // it. An fps of 0 changes neither the sender nor the capture.
    uint32_t maxFps = fps;
    for (auto& other : s->targets) maxFps = std::max(maxFps, other->fps.load());
    if (maxFps > s->fps.load()) s->fps = maxFps;
  }
  t->socket = socket;
  t->sender->setSocket(socket);
  // The queue starts after the sender was given its socket. On failure the target is still local,
  // so closing the socket and returning leaves nothing registered.
  if (!t->queue->start(t->sender)) {
    socket->close();
    return 0;
  }
  // Without a factory, or when it returns null, the target is still added and its port returned,
  // but encoderReady is not set here.
  if (s->backend->makeEncoder) {
    const TargetEncoderConfig cfg = viewerEncoderConfig(*s, *t, false);
    t->encoder = s->backend->makeEncoder(cfg);
    if (t->encoder) {
      const TargetEncoderParams a = t->encoder->parameters();
      // Kilobits to bits: a vbvMaxKbit of 8000 is recorded as 8000000 bit/s. The value comes from
      // the requested configuration, not from what the encoder reports.
      t->effectiveBitrateBps = static_cast<uint32_t>(cfg.vbvMaxKbit) * 1000U;
      t->effectiveVbvKbits = cfg.vbvBufferKbit;
      // Adding 0.5 before the cast rounds to the nearest whole number: 27.6 becomes 28.
      t->rfCap.currentCrfCap = static_cast<int32_t>(a.crfMax + 0.5F);
      t->framesSubmitted = 0;
      t->encoderReady = true;
      // A new viewer has no earlier picture to build on, so its stream has to begin with a
      // keyframe.
      t->keyframeRequested = true;
      QLOG(1, kTag,
           "Viewer encoder ready [%s]: %ux%u set[CRF %.1f crfMax=%.1f vbv=%dkbit fps=%u] "
           "actual[CRF %.1f crfMax=%.1f vbv=%dkbit br=%dkbit fps=%u/%u qpMax=%d]",
           sid.c_str(), cfg.width, cfg.height, static_cast<double>(cfg.crf),
           static_cast<double>(cfg.crfMax), cfg.vbvBufferKbit, cfg.fpsNum,
           static_cast<double>(a.crf), static_cast<double>(a.crfMax), a.vbvBufferKbit,
           a.vbvMaxKbit, a.fpsNum, a.fpsDen, a.qpMax);
    }
  }
  // The target is not in the list yet, hence the + 1.
  QLOG(1, kTag, "UDP target added [%s]: port=%u (instance %d, total=%zu)", sid.c_str(), port,
       captureId, s->targets.size() + 1);
  s->targets.push_back(std::move(t));
  return port;
}

void CaptureRemoveUdpTarget(int32_t captureId, const std::string& sid) {
  std::unique_ptr<UdpTarget> t;
  {
    // Both locks last only for this block. The target is moved out here and stopped below, so
    // waiting for its queue does not hold up other targets or callers.
    std::lock_guard rlock(registry().mutex);
    CaptureSession* s = find(captureId);
    if (s == nullptr) return;
    std::lock_guard tlock(s->targetsMutex);
    for (auto it = s->targets.begin(); it != s->targets.end(); ++it) {
      if ((*it)->sid == sid) {
        t = std::move(*it);
        s->targets.erase(it);
        QLOG(1, kTag, "UDP target removed [%s] (instance %d, remaining=%zu)", sid.c_str(),
             captureId, s->targets.size());
        // erase() invalidated the iterator, so the loop has to end here.
        break;
      }
    }
  }
  if (!t) return;
  int64_t senderStopMs = 0;
  // The order matters: the queue stops first, then the encoder goes and the socket closes, so no
  // queued packet is being sent while they disappear.
  stopTarget(*t, senderStopMs);
  QLOG(1, kTag, "UDP target cleanup timing [%s] (instance %d): senderStopMs=%lld rttStopMs=%lld",
       sid.c_str(), captureId, static_cast<long long>(senderStopMs), 0LL);
  t->encoder.reset();
  if (t->socket) t->socket->close();
  t.reset();
}

namespace {
// Runs fn on the target under both locks; false when the capture or target is unknown.
template <typename Fn>
bool withTarget(int32_t captureId, const std::string& sid, Fn&& fn) {
  // The registry lock comes first, then the targets lock, as everywhere in the registry. fn runs
  // under both, so it must not call a Capture function that locks them again, nor keep the
  // references it is given.
  std::lock_guard rlock(registry().mutex);
  CaptureSession* s = find(captureId);
  if (s == nullptr) return false;
  std::lock_guard tlock(s->targetsMutex);
  UdpTarget* t = s->findTarget(sid);
  if (t == nullptr) return false;
  fn(*s, *t);
  return true;
}
}  // namespace

// The result is false for an unknown capture or target as well as for a text that does not parse;
// in each case a previously set address stays.
bool CaptureSetUdpTargetAddress(int32_t captureId, const std::string& sid,
                                const std::string& ipv4, uint16_t port) {
  bool ok = false;
  withTarget(captureId, sid, [&](CaptureSession&, UdpTarget& t) {
    const auto address = platform::SocketAddress::parse(ipv4, port);
    if (address) {
      t.sender->setPeer(*address);
      QLOG(1, kTag, "UDP target set: %s:%u [%s]", ipv4.c_str(), port, sid.c_str());
      ok = true;
    } else {
      QLOG(1, kTag, "UDP target addr FAILED: invalid ip=%s [%s]", ipv4.c_str(), sid.c_str());
    }
  });
  return ok;
}

void CaptureRequestKeyframe(int32_t captureId, const std::string& sid, const std::string& reason) {
  withTarget(captureId, sid, [&](CaptureSession& s, UdpTarget& t) {
    // While the bootstrap is pending, a keyframe is accepted only for a target whose viewer
    // address is known and whose socket is open. Otherwise the request is dropped, not kept for
    // later. An empty reason leaves the last stored one in place.
    const bool routeReady = t.sender->peerKnown() && t.socket && t.socket->isOpen();
    if (!s.bootstrapPending.load() || routeReady) {
      t.keyframeRequested = true;
      if (!reason.empty()) t.keyframeReason = reason;
    } else {
      QLOG(1, kTag, "[%d] IDR-SKIP target=%s: bootstrap-pending route-not-ready (epoch=%u)",
           captureId, sid.c_str(), s.bootstrapEpoch.load());
    }
  });
}

void CaptureSetBootstrapPending(int32_t captureId, uint32_t epoch) {
  std::lock_guard rlock(registry().mutex);
  CaptureSession* s = find(captureId);
  if (s == nullptr) return;
  // The epoch is stored before the pending flag, so code that sees the flag set finds the epoch
  // belonging to it.
  s->bootstrapEpoch = epoch;
  s->bootstrapPending = true;
  s->bootstrapReady = false;
  s->managedTransition = true;
  {
    std::lock_guard tlock(s->targetsMutex);
    for (auto& t : s->targets) t->encodeOnly = true;
  }
  QLOG(1, kTag, "[%d] Bootstrap-pending SET + encode-only enabled (epoch=%u)", captureId, epoch);
}

void CaptureSetTargetPaused(int32_t captureId, const std::string& sid, bool paused) {
  withTarget(captureId, sid, [&](CaptureSession&, UdpTarget& t) { t.paused = paused; });
}

void CaptureSetTargetCadenceFps(int32_t captureId, const std::string& sid, uint32_t fps) {
  withTarget(captureId, sid, [&](CaptureSession&, UdpTarget& t) {
    // Repeating the current value must not disturb the running cadence. A real change clears the
    // last encode time and the slot, so the new rate is not measured against the old schedule.
    if (fps == t.cadenceFps) return;
    QLOG(1, kTag, "[%d] CADENCE-FPS target=%s %u->%u", captureId, sid.c_str(), t.cadenceFps, fps);
    t.cadenceFps = fps;
    t.cadence.lastEncodeNs = 0;
    t.cadence.slot = {};
  });
}

void CaptureHoldTargetMotionHint(int32_t captureId, const std::string& sid, int64_t holdMs) {
  withTarget(captureId, sid, [&](CaptureSession& s, UdpTarget& t) {
    // Each call replaces the deadline, even with an earlier one: a 500 ms hold at 1000 ms ends at
    // 1500, but a 100 ms hold at 1100 then moves the end to 1200. A negative hold counts as 0.
    t.rfCap.scrollHintUntilNs = s.clock.steadyNs() + std::max<int64_t>(0, holdMs) * 1000000;
  });
}

void CaptureSetCursorSnapshotArmed(int32_t captureId, bool armed) {
  std::lock_guard rlock(registry().mutex);
  CaptureSession* s = find(captureId);
  if (s == nullptr) return;
  // exchange() returns the previous state, so a repeated call changes and logs nothing. Disarming
  // also drops a background request that is still waiting.
  const bool old = s->cursorSnapshotArmed.exchange(armed);
  if (old == armed) return;
  if (!armed) s->shapeNeedsBackground = false;
  QLOG(1, kTag,
       "cursor-bg-snapshot-arm session=- display=%d instance=%d armed=%d "
       "reason=viewer-interest-change",
       s->displayIndex, captureId, armed ? 1 : 0);
}

CaptureStats CaptureGetStats(int32_t captureId) {
  CaptureStats st;
  std::lock_guard rlock(registry().mutex);
  CaptureSession* s = find(captureId);
  if (s == nullptr) return st;
  // The values are loaded one after another while the capture runs, so together they are not one
  // exact moment.
  st.fps = s->statFps.load();
  st.encodeAvgMs = s->statEncodeAvgMs.load();
  st.encodeMaxMs = s->statEncodeMaxMs.load();
  st.avgFrameCrf = s->statAvgFrameCrf.load();
  st.dirtyRatio = s->dirtyRatioEma.load();
  st.contentSeq = s->contentSeq.load();
  st.legacyBitrateBps = s->legacyBitrateBps;
  st.legacyFps = s->legacyFps;
  st.windowEncodedBytes = s->windowEncodedBytes.load();
  st.windowMaxFrameBytes = s->windowMaxFrameBytes.load();
  st.windowEncodedFrames = s->windowEncodedFrames.load();
  // Uses the copies already stored in st, so the average fits the two totals reported with it:
  // 307200 bytes in 10 frames give 30 KiB. No frames give 0 instead of a division by zero.
  st.avgFrameKiB = st.windowEncodedFrames == 0
                       ? 0.0F
                       : static_cast<float>(st.windowEncodedBytes / st.windowEncodedFrames) / 1024.0F;
  auto add = [&](const UdpSender& sender) {
    const SenderCounters& c = sender.counters();
    st.bytesSent += c.bytesSent.load();
    st.packetsSent += c.packetsSent.load();
    st.framesSent += c.framesSent.load();
    st.sendErrors += c.sendErrors.load();
    st.sendRetriesOk += c.sendRetriesOk.load();
  };
  {
    std::lock_guard tlock(s->targetsMutex);
    // The shared sender is counted only while there are no targets. The sums cover present targets
    // only, so they can fall when a viewer is removed; a caller computing differences must allow
    // for that.
    if (s->targets.empty()) {
      add(*s->sharedSender);
    } else {
      for (auto& t : s->targets) add(*t->sender);
    }
  }
  st.slowIntervals = s->statSlowIntervals.load();
  st.accumulatedMax = s->statAccumulatedMax.load();
  st.pointerFrames = s->statPointerFrames.load();
  st.intervalAvgMs = s->statIntervalAvgMs.load();
  st.intervalMaxMs = s->statIntervalMaxMs.load();
  return st;
}

uint32_t CaptureGetTargetPreEncodeSkips(int32_t captureId, const std::string& sid) {
  uint32_t v = 0;
  withTarget(captureId, sid, [&](CaptureSession&, UdpTarget& t) { v = t.preEncodeSkips.load(); });
  return v;
}

// The lock covers the lookup only, not the caller's later use of the pointer. The same holds for
// the three target getters below.
UdpSender* CaptureGetSharedSender(int32_t captureId) {
  std::lock_guard rlock(registry().mutex);
  CaptureSession* s = find(captureId);
  return s == nullptr ? nullptr : s->sharedSender.get();
}

SenderQueue* CaptureGetTargetQueue(int32_t captureId, const std::string& sid) {
  SenderQueue* q = nullptr;
  withTarget(captureId, sid, [&](CaptureSession&, UdpTarget& t) { q = t.queue.get(); });
  return q;
}

UdpSender* CaptureGetTargetSender(int32_t captureId, const std::string& sid) {
  UdpSender* p = nullptr;
  withTarget(captureId, sid, [&](CaptureSession&, UdpTarget& t) { p = t.sender.get(); });
  return p;
}

platform::UdpSocket* CaptureGetTargetSocket(int32_t captureId, const std::string& sid) {
  platform::UdpSocket* p = nullptr;
  withTarget(captureId, sid, [&](CaptureSession&, UdpTarget& t) { p = t.socket.get(); });
  return p;
}

void CaptureSetTargetPendingRate(int32_t captureId, const std::string& sid, uint32_t bitrateBps,
                                 int32_t vbvKbits, int32_t crfCap) {
  withTarget(captureId, sid, [&](CaptureSession&, UdpTarget& t) {
    // Each value goes to two places: the target's lasting setting and the pending one for the next
    // encode pass. Unset arguments leave earlier pending values alone, so (0, 0, 30) changes only
    // the cap. A cap of 0 counts as set, unlike a bitrate or VBV of 0.
    if (bitrateBps != 0) {
      t.bitrateBps = bitrateBps;
      t.pendingBitrateBps = bitrateBps;
    }
    if (vbvKbits > 0) {
      t.vbvKbits = vbvKbits;
      t.pendingVbvKbits = vbvKbits;
    }
    if (crfCap >= 0) t.pendingCrfCap = crfCap;
  });
}

void CaptureSetTargetRateCeiling(int32_t captureId, const std::string& sid, uint32_t ceilingBps) {
  // Zero is stored like any other value, because it is what lifts the ceiling.
  withTarget(captureId, sid, [&](CaptureSession&, UdpTarget& t) { t.rateCeilingBps = ceilingBps; });
}

void CaptureSetTargetPendingSenderPolicy(int32_t captureId, const std::string& sid,
                                         int32_t linkBudgetBps, int32_t fecPercent,
                                         int32_t frameCapFlag, int32_t pacingMode,
                                         int32_t containmentBudget, int32_t containmentPolicy) {
  withTarget(captureId, sid, [&](CaptureSession&, UdpTarget& t) {
    // The position in this array is the index in pendingSenderPolicy, so the order must match its
    // reader.
    const int32_t values[6] = {linkBudgetBps, fecPercent,        frameCapFlag,
                               pacingMode,    containmentBudget, containmentPolicy};
    for (int i = 0; i < 6; ++i) {
      // For the link budget 0 means unset, while for the other five 0 is a real setting and only
      // negative values are skipped: (0, 0, -1, -1, -1, -1) stores just a FEC percentage of 0.
      const bool set = i == 0 ? values[i] > 0 : values[i] >= 0;
      if (set) t.pendingSenderPolicy[i] = values[i];
    }
  });
}

void CaptureRequestRecoveryKeyframe(int32_t captureId) {
  std::lock_guard rlock(registry().mutex);
  CaptureSession* s = find(captureId);
  // Sets the flag of the whole capture, not of one target, and does so without the route check
  // that CaptureRequestKeyframe makes.
  if (s != nullptr) s->keyframeRequested = true;
}

void CaptureOpenProtectionWindow(int32_t captureId, const std::string& sid,
                                 CaptureProtectionWindow window, uint32_t durationMs) {
  withTarget(captureId, sid, [&](CaptureSession& s, UdpTarget& t) {
    ProtectionWindow& w =
        window == CaptureProtectionWindow::kRecoveryProtect ? t.recoveryProtect : t.startupIntegrity;
    const int64_t now = s.clock.steadyNs();
    // Widened to 64 bits before multiplying: 5000 ms are 5000000000 ns, more than 32 bits hold.
    w.untilNs = now + static_cast<int64_t>(durationMs) * 1000000;
    // Opening a window again starts it afresh: the keyframe mark and the counters are cleared, and
    // the higher seq tells it from the one before.
    w.idrNs = 0;
    w.seq += 1;
    w.startNs = now;
    w.suppressed = 0;
    w.idrBytes = 0;
    w.lastLogNs = 0;
  });
}

void CaptureSuppressRecoveryPframes(int32_t captureId, const std::string& sid,
                                    uint32_t durationMs) {
  withTarget(captureId, sid, [&](CaptureSession& s, UdpTarget& t) {
    // Replaces an earlier deadline instead of extending it, so a shorter duration can end the hold
    // sooner.
    t.recoveryPframeSuppressUntilNs = s.clock.steadyNs() + static_cast<int64_t>(durationMs) * 1000000;
  });
}

bool CaptureIsAvailable() {
  auto backend = currentCaptureBackend();
  // An installed backend may leave listDisplays empty, and calling an empty std::function throws,
  // so it is tested first.
  return backend->listDisplays && !backend->listDisplays().empty();
}

std::vector<DisplayInfo> CaptureListDisplays() {
  // The local shared pointer keeps the backend alive during the call, even if another thread
  // installs a different one.
  auto backend = currentCaptureBackend();
  return backend->listDisplays ? backend->listDisplays() : std::vector<DisplayInfo>{};
}

}  // namespace quendix::host
