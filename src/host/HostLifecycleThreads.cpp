// The session's heartbeat and diagnostics poller, and the PIPELINE-STATE line.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "host/HostServer.h"
#include "host_send/SenderQueue.h"
#include "host_send/UdpSender.h"
#include "net/CongCtrlConfig.h"

namespace quendix::host {

namespace {

// Most lines here go out under this tag, but PIPELINE-STATE is logged under "HOST" and the
// broken-WAN line under "CongCtrl", so a filter on one tag does not show them all.
constexpr const char* kTag = "Capture";

// The deciding value is the 5-second variable when it is set (even empty), else the 1-second
// one; the switch is off only when that value begins with "0".
bool debugSwitch(const platform::Env& env, const char* fiveSeconds, const char* oneSecond) {
  // A 5-second variable set to an empty string still decides: with it empty and the 1-second one
  // at "0", the switch is on.
  std::optional<std::string> value = env.get(fiveSeconds);
  if (!value) value = env.get(oneSecond);
  // Only the first character counts, so "0" and "0ms" switch off, while "1", "off" and an unset
  // pair leave it on.
  return !(value && !value->empty() && (*value)[0] == '0');
}

double mbps(double bits) { return bits / 1000000.0; }

uint32_t diff32(uint32_t now, uint32_t& prev) {
  // Unsigned subtraction stays right across a wrap: from 4294967290 to 4 gives 10. A counter that
  // really fell, say from 5 to 0, would give 4294967291, which is why takeDiff clears `prev` for a
  // new sender before it gets here.
  const uint32_t d = now - prev;
  prev = now;
  return d;
}

uint64_t diff64(uint64_t now, uint64_t& prev) {
  // Unlike diff32, a falling value is read as a counter that started again: from 500 to 120 gives
  // 120.
  const uint64_t d = now >= prev ? now - prev : now;
  prev = now;
  return d;
}

// A negative ceiling is printed as 0.0 and not as a negative rate.
double ceilingMbps(int32_t bps) { return bps < 0 ? 0.0 : mbps(bps); }

int64_t diagIntervalMs(const LifecycleOptions& options) {
  // Only a negative option falls back to the rate configuration; 0 is taken as a real interval.
  return options.diagIntervalMs >= 0 ? options.diagIntervalMs
                                     : net::CongCtrlConfig::instance().hostDiagIntervalMs;
}

// The loop both workers share: until the session is gone (`findWorkers` answers null, looked
// up under the sessions lock) or the run flag is cleared, wait one interval on the session's
// wake-up, then run one pass; a pass that answers false ends the thread.
void workerLoop(const std::function<SessionWorkers*()>& findWorkers,
                std::atomic<bool> SessionWorkers::*running, int64_t intervalMs,
                const std::function<bool()>& pass) {
  for (;;) {
    // Looked up anew each round, so a worker notices between two passes that its session is gone
    // or, for the heartbeat, that a newer generation has taken over.
    SessionWorkers* w = findWorkers();
    if (!w || !(w->*running)) return;
    {
      std::unique_lock lock(w->mutex);
      // The wait comes before the pass, so the first pass runs one interval after the start. The
      // flag has to be cleared under `mutex`: otherwise the notification could fall between the
      // predicate check and the sleep, and the joining stop would wait out the whole interval.
      w->wake.wait_for(lock, std::chrono::milliseconds(intervalMs),
                       [w, running] { return !(w->*running); });
      if (!(w->*running)) return;
    }
    // The worker mutex is already released here, so a stop can clear the flag while a pass is
    // still running; the next round then sees it.
    if (!pass()) return;
  }
}

// What one target did since the previous pass.
struct TargetDiff {
  // `peakWindowBytes` and `wouldBlockPeak` are peaks and not differences; the other fields count
  // what was added since the last pass.
  uint64_t data = 0, parity = 0, repair = 0;
  uint32_t repairPackets = 0, errors = 0, peakWindowBytes = 0, wouldBlockPeak = 0, skips = 0;
  uint32_t drops = 0, probeBlocked = 0, slow = 0, frames = 0, keys = 0, pFrames = 0;
  uint32_t gates[4] = {0, 0, 0, 0};
  uint32_t histogram[4] = {0, 0, 0, 0};
};

// Differences against `prev`, which is started afresh when the target was restarted (a new
// sender counts from 0). The counters the pass resets are exchanged with 0.
TargetDiff takeDiff(DiagPrevious& prev, const std::shared_ptr<UdpSender>& sender,
                    const SenderQueueStats* q, uint32_t preEncodeSkips) {
  // By the sender's serial, not its handle: the capture API hands out a new borrowed handle
  // on every call.
  if (sender && sender->serial() != prev.senderSerial) {
    // The reset covers the queue and skip values too, not just the sender's. Example: with 9000000
    // data bytes remembered and a new sender at 200000, the pass reports 200000. Without a sender
    // the old values stay as they are.
    prev = DiagPrevious{};
    prev.senderSerial = sender->serial();
  }
  TargetDiff d;
  if (sender) {
    SenderCounters& c = sender->counters();
    d.data = diff64(c.dataBytesSent.load(), prev.dataBytes);
    d.parity = diff64(c.parityBytesSent.load(), prev.parityBytes);
    d.repair = diff64(c.repairBytesSent.load(), prev.repairBytes);
    // Reading and clearing in one atomic step loses no packet counted in between. It also means
    // that a second reader of these exchanged counters would take its share away from this pass.
    d.repairPackets = c.repairPacketsSent.exchange(0);
    d.errors = diff32(c.sendErrors.load(), prev.sendErrors);
    d.peakWindowBytes = static_cast<uint32_t>(c.windowPeakBytes.exchange(0));
    // With a queue its own streak is used and the sender's counter is neither read nor cleared.
    d.wouldBlockPeak = q ? q->wouldBlockStreakMax : c.wouldBlockStreakMax.exchange(0);
  }
  d.skips = diff32(preEncodeSkips, prev.preEncodeSkips);
  // Without queue statistics the remembered queue values are left alone and the queue fields of
  // the result stay 0.
  if (q) {
    d.drops = diff32(q->framesFlushedByProbe, prev.drops);
    d.probeBlocked = diff32(q->probeBlockedFrames, prev.probeBlocked);
    d.slow = diff32(q->slowSends, prev.slowSends);
    // The order fixes the meaning of `gates` in DiagPrevious and of r1 to r4 in the SENDER-BUSY
    // lines; a change here has to be made for all of them.
    const uint32_t gates[4] = {q->gateInflightYoung, q->gateStaleInflight, q->gateNoInflight,
                               q->gateProbeActive};
    for (int i = 0; i < 4; ++i) {
      d.gates[i] = diff32(gates[i], prev.gates[i]);
      d.histogram[i] = diff32(q->sendTimeHistogram[i], prev.histogram[i]);
    }
    d.frames = diff32(q->queueFramesSent, prev.framesSent);
    d.keys = diff32(q->keyframesSent, prev.keyframesSent);
    d.pFrames = diff32(q->pFramesSent, prev.pFramesSent);
  }
  return d;
}

uint32_t averageQueueAge(const SenderQueueStats& q) {
  // No samples give 0 instead of a division by zero. The division drops the fraction: 35 ms over 4
  // samples gives 8.
  return q.queueAgeSamples == 0 ? 0 : static_cast<uint32_t>(q.queueAgeTotalMs / q.queueAgeSamples);
}

// A further display's handles and statistics, fetched before the sessions lock is taken.
struct FurtherSample {
  std::string targetId;
  int32_t captureId = -1;
  uint32_t display = 0;
  std::shared_ptr<UdpSender> sender;
  std::shared_ptr<SenderQueue> queue;
  SenderQueueStats q;
  uint32_t preEncodeSkips = 0;
};

}  // namespace

bool pipelineDebugEnabled(const platform::Env& env) {
  return debugSwitch(env, "QUENDIX_PIPELINE_DEBUG_5S", "QUENDIX_PIPELINE_DEBUG_1S");
}

bool senderBusyDebugEnabled(const platform::Env& env) {
  return debugSwitch(env, "QUENDIX_SENDER_BUSY_DEBUG_5S", "QUENDIX_SENDER_BUSY_DEBUG_1S");
}

const char* healthName(int32_t state) {
  switch (state) {
    case 0:
      return "HEALTHY";
    case 1:
      return "STRESSED";
    default:
      return "CONGESTED";
  }
}

// An ended worker of the same kind is joined here before the new one takes its place; the stop
// joins a running one.
void HostServer::startSessionWorker(const std::string& sid, WorkerSlot slot) {
  // The old thread is moved out under the lock but joined after it is released: a worker takes the
  // sessions lock in its loop, so joining it with the lock held could wait forever. The move also
  // leaves an empty handle in the slot, since assigning over a joinable std::thread ends the
  // process.
  std::thread old;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s || (s->workers.*slot.running)) return;
    old = std::move(s->workers.*slot.worker);
  }
  std::vector<std::thread> oldThreads;
  oldThreads.push_back(std::move(old));
  joinAll(oldThreads);
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  // Everything is checked again because the lock was free during the join: the session may have
  // gone or stopped streaming, the host may be ending, or another caller may have started the same
  // worker.
  if (!s || (s->workers.*slot.running) || !s->streaming || ending_) return;
  // Generation and flag are set before the thread exists and under the lock its first lookup
  // needs, so the new worker cannot see the old values and quit at once.
  const uint32_t generation = ++(s->workers.*slot.generation);
  s->workers.*slot.running = true;
  const auto body = slot.body;
  // The closure holds its own copy of `sid`, as the caller's string may be gone while the thread
  // still runs.
  s->workers.*slot.worker = std::thread(
      [this, sid, generation, body] { runSessionWorker([&] { (this->*body)(sid, generation); }); });
}

void HostServer::startHeartbeatThread(const std::string& sid) {
  // The four pointers must belong to the same kind of worker; a mixed slot would let one worker
  // watch the flag or generation of the other.
  startSessionWorker(sid, {&SessionWorkers::heartbeatWorker, &SessionWorkers::heartbeatRunning,
                           &SessionWorkers::heartbeatGeneration, &HostServer::heartbeatThread});
}

void HostServer::startDiagPoller(const std::string& sid) {
  startSessionWorker(sid, {&SessionWorkers::diagWorker, &SessionWorkers::diagRunning,
                           &SessionWorkers::diagGeneration, &HostServer::diagPollerThread});
}

// The session outlives its workers: every path that deletes a session joins them first.
void HostServer::heartbeatThread(const std::string& sid, uint32_t generation) {
  workerLoop(
      [&]() -> SessionWorkers* {
        SessionLock lock(sessionsMutex_);
        HostSession* s = findLocked(sid);
        // A replaced heartbeat gets null and ends without a log line.
        return s && s->workers.heartbeatGeneration == generation ? &s->workers : nullptr;
      },
      &SessionWorkers::heartbeatRunning, lifecycleOptions.heartbeatIntervalMs,
      [&] {
        heartbeatPass(sid);
        return true;
      });
}

void HostServer::heartbeatPass(const std::string& sid) {
  // The check is needed because calling an empty std::function throws. The thread's lookup has
  // released the sessions lock by now, so the hook and the path tick run without it.
  if (lifecycleHooks.applyDisplayCadence) lifecycleHooks.applyDisplayCadence(sid, "heartbeat");
  onPathTick(sid);
}

// A poller of an older generation is let through to its pass, which logs the stale line.
void HostServer::diagPollerThread(const std::string& sid, uint32_t generation) {
  workerLoop(
      [&]() -> SessionWorkers* {
        SessionLock lock(sessionsMutex_);
        HostSession* s = findLocked(sid);
        return s ? &s->workers : nullptr;
      },
      &SessionWorkers::diagRunning, diagIntervalMs(lifecycleOptions),
      [&] { return diagPass(sid, generation); });
}

void HostServer::armPostProbeTicks(const std::string& sid) {
  SessionLock lock(sessionsMutex_);
  // Arming again during a countdown starts it over at tick 1. An unknown session is ignored.
  if (HostSession* s = findLocked(sid)) s->workers.postProbeTicks = 5;
}

void HostServer::logPipelineState(const PipelineStateRecord& r) {
  // Format and arguments are matched by position only, so a new field must go to the same place in
  // both.
  QLOG(1, "HOST",
       "[PIPELINE-STATE event=%s sid=%s disp=%d capId=%d transportEpoch=%u routeReady=%d stun=%d "
       "wan=%d ppRefresh=%d inFlight=%d pendDepth=%u emaUs=%u peakUs=%u wbStreak=%u "
       "queueAgeMs=%u targetFps=%u linkMbps=%.2f probedMbps=%.2f probing=%d dPreEncSkip=%u "
       "dSendErr=%u]",
       r.event.c_str(), r.sid.c_str(), r.display, r.captureId, r.transportEpoch,
       r.routeReady ? 1 : 0, r.stun ? 1 : 0, r.wan ? 1 : 0, r.ppRefresh ? 1 : 0, r.inFlight ? 1 : 0,
       r.pendDepth, r.emaUs, r.peakUs, r.wbStreak, r.queueAgeMs, r.targetFps, r.linkMbps,
       r.probedMbps, r.probing ? 1 : 0, r.dPreEncSkip, r.dSendErr);
}

// One pass. The capture's handles and statistics are fetched without the sessions lock; the
// lines are written under it so the session's values are one consistent picture.
bool HostServer::diagPass(const std::string& sid, uint32_t generation) {
  int32_t cap = -1;
  std::vector<FurtherSample> further;
  // The server's recording is reported once per pass of all sessions: by the first session.
  int32_t recordingCap = -1;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    // The result decides the poller's fate: false ends the thread, true skips or finishes this
    // pass and keeps it polling.
    if (!s || !s->workers.diagRunning) return false;
    if (s->workers.diagGeneration != generation) {
      QLOG(1, kTag, "Diag log poller [%s] gen %u stale (current %u) — exiting", sid.c_str(),
           generation, s->workers.diagGeneration);
      return false;
    }
    cap = s->primaryCaptureId;
    // `sessions_` cannot be empty here, since this session was just found in it. For the other
    // sessions `recordingCap` stays -1 and the recording is not queried.
    if (sessions_.begin()->first == sid) recordingCap = recordingCaptureId_.load();
    // Ids are copied because the list of further displays may change as soon as the lock is
    // released.
    for (const SecondaryDisplayTarget& t : s->secondaryTargets) {
      FurtherSample f;
      f.targetId = t.targetId;
      f.captureId = t.captureId;
      f.display = t.displayIndex;
      further.push_back(std::move(f));
    }
  }
  // Without a primary capture there is nothing to report yet, but the poller stays for when there
  // is one.
  if (cap < 0) return true;
  const CaptureStats stats =
      lifecycleHooks.captureStats ? lifecycleHooks.captureStats(cap) : CaptureStats{};
  const uint32_t preEncodeSkips =
      lifecycleHooks.preEncodeSkips ? lifecycleHooks.preEncodeSkips(cap, sid) : 0;
  // The primary target is looked up by session id, the further ones below by their target id.
  const std::shared_ptr<UdpSender> sender = capture_.CaptureGetTargetSender(cap, sid);
  const std::shared_ptr<SenderQueue> queue = capture_.CaptureGetTargetQueue(cap, sid);
  SenderQueueStats q;
  if (queue) q = queue->takeStatsSnapshot();
  const RecordingStatus recording = recordingCap >= 0 && lifecycleHooks.recordingStatus
                                        ? lifecycleHooks.recordingStatus(recordingCap)
                                        : RecordingStatus{};
  for (FurtherSample& f : further) {
    f.sender = capture_.CaptureGetTargetSender(f.captureId, f.targetId);
    f.queue = capture_.CaptureGetTargetQueue(f.captureId, f.targetId);
    if (f.queue) f.q = f.queue->takeStatsSnapshot();
    f.preEncodeSkips =
        lifecycleHooks.preEncodeSkips ? lifecycleHooks.preEncodeSkips(f.captureId, f.targetId) : 0;
  }

  // The session may have been stopped, replaced or deleted while the lock was free, so the pointer
  // from the first block must not be used again; the session is found and checked afresh.
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s || !s->workers.diagRunning) return false;
  if (s->workers.diagGeneration != generation) {
    QLOG(1, kTag, "Diag log poller [%s] gen %u stale (current %u) — exiting", sid.c_str(),
         generation, s->workers.diagGeneration);
    return false;
  }
  // This leaves before takeDiff, so no remembered value has moved and no peak counter has been
  // cleared.
  if (s->primaryCaptureId != cap) return true;  // restarted meanwhile: the next pass reports
  SessionWorkers& w = s->workers;
  CongCtrl& gov = s->congCtrl;
  // The lower bound of 1 ms keeps an interval of 0 from dividing by zero in the rates.
  const double seconds = std::max<double>(diagIntervalMs(lifecycleOptions), 1) / 1000.0;
  const auto rate = [seconds](uint64_t bytes) {
    // Example: 2500000 bytes at an interval of 5000 ms are 20000000 bits over 5 s, so 4.0 Mbps.
    return mbps(static_cast<double>(bytes) * 8.0 / seconds);
  };

  // Must run once per pass for each target: it moves the remembered values on, and a second call
  // would find almost nothing left to report.
  const TargetDiff d = takeDiff(w.diagPrev, sender, queue ? &q : nullptr, preEncodeSkips);
  const int32_t health = gov.getHealthState();
  const char* healthText = healthName(health);
  const int32_t fec = gov.getFecPercent();
  const double videoBps = gov.videoBitrate();
  const int32_t fps = gov.getFps();
  const int32_t fpsCap = gov.getFpsCap();
  const double dataRate = rate(d.data);
  const double parityRate = rate(d.parity);
  // In kbit/s, unlike the other rates; the wire total below divides it by 1000 before adding it.
  const double repairKbps = static_cast<double>(d.repair) * 8.0 / seconds / 1000.0;
  // Not divided by the interval: the window's bytes count as one second's worth, so 1500000 bytes
  // print as 12.0 Mbps.
  const double peak1s = mbps(static_cast<double>(d.peakWindowBytes) * 8.0);
  const char* sidText = sid.c_str();
  // Counters no code here writes (pacing cancels, oversize skips, strict cancels) print 0.
  const uint32_t pacingCancels = 0, oversizeSkips = 0, strictCancelsIgnored = 0;

  // The target link rate is the video rate plus the FEC share: 10 Mbps at 20 percent gives 12.0.
  QLOG(1, kTag,
       "[Diag scope=target sid=%s] %s prof=%s targetVidBr=%.1fMbps targetLinkBr=%.1fMbps | "
       "actualVid=%.1fMbps actualFec=%.1fMbps actualRetx=%.0fKbps actualWire=%.1fMbps",
       sidText, healthText, gov.getTierName().c_str(), mbps(videoBps),
       mbps(videoBps * (1.0 + fec / 100.0)), dataRate, parityRate, repairKbps,
       dataRate + parityRate + repairKbps / 1000.0);
  const double congestion = gov.getCongestionCeiling();
  // The printed target is the lower of the governor's fps and its cap. The ceiling is the
  // congestion ceiling when that is above 0, else the governor's maximum rate.
  QLOG(1, kTag,
       "[Diag scope=session sid=%s] FPS[target=%d congCap=%d encCap=%d actualEnc=%.0f(cap)] "
       "fec=%d%% rtt=%dms ceil=%.1fMbps probedBW=%.1fMbps",
       sidText, std::min(fps, fpsCap), fps, fpsCap, static_cast<double>(stats.fps), fec,
       gov.getNetworkRttMs(), mbps(congestion > 0 ? congestion : gov.getMaxBps()),
       mbps(gov.getCapacity()));
  QLOG(1, kTag, "[Diag scope=capture] DDA[fps=%.1f enc=%.1fms dirty=%.2f]",
       static_cast<double>(stats.fps), static_cast<double>(stats.encodeAvgMs),
       static_cast<double>(stats.dirtyRatio));
  // The FEC percentage is parity's share of data and parity together: 8 MB of data and 2 MB of
  // parity give 20, not 25. Repair bytes stay out of it, and with nothing sent it prints 0.
  const uint64_t wireData = d.data + d.parity;
  QLOG(1, kTag,
       "[Diag scope=target sid=%s] WIRE[video=%.1fMbps fec=%.1fMbps(%.0f%%) retx=%uKbps(n=%u) "
       "err=%u wbStreak=%u pacCancel=%u skipOversz=%u]",
       sidText, dataRate, parityRate,
       wireData == 0 ? 0.0 : static_cast<double>(d.parity) * 100.0 / static_cast<double>(wireData),
       static_cast<unsigned>(repairKbps), d.repairPackets, d.errors, d.wouldBlockPeak,
       pacingCancels, oversizeSkips);
  QLOG(1, kTag,
       "[Diag scope=target sid=%s] SEND[frameSend=%.1f/%.1fms cancelBurst=%u/%u(n=%u) "
       "peak1s=%.1fMbps]",
       sidText, q.sendUsAverage / 1000.0, q.sendUsPeak / 1000.0, 0u, 0u, 0u, peak1s);

  if (queue) {
    // Here `wire` includes the repair bytes, which the WIRE line lists separately as retx.
    QLOG(1, kTag,
         "[SENDER-SUMMARY scope=target sid=%s disp=primary] vPend=%u aPend=%u nPend=%u "
         "dDrops=%u dProbeBlk=%u dEncSkip=%u dSlowSend=%u ema=%uus peakUs=%u peakWbStreak=%u "
         "wire=%.1fMbps dErrors=%u strictCancelsIgnored=%u nackDrainEvents=%u "
         "nackDrainPkts=%u nackDrainUsTotal=%llu peakDrainUs=%u peakQueueAgeMs=%u "
         "avgQueueAgeMs=%u",
         sidText, q.framesWaiting, q.auxQueueLength, q.nackQueueLength, d.drops, d.probeBlocked,
         d.skips, d.slow, q.sendUsAverage, q.sendUsPeak, q.wouldBlockStreakMax,
         rate(d.data + d.parity + d.repair), d.errors, strictCancelsIgnored, q.preDrainPasses,
         q.preDrainPackets, static_cast<unsigned long long>(q.preDrainUsTotal), q.preDrainUsMax,
         q.queueAgeMaxMs, averageQueueAge(q));
  }

  const char* tickName = nullptr;
  int8_t tick = 0;
  // Only one countdown moves per pass. Switch ticks wait until the post-probe ticks have run out,
  // so neither loses a line to the other.
  if (w.postProbeTicks > 0) {
    tickName = "POST-PROBE-TICK";
    tick = w.postProbeTicks--;
  } else if (w.switchTicks > 0) {
    tickName = "SWITCH-TICK";
    tick = w.switchTicks--;
  }
  // Tick numbers count up while the counter counts down: 5 gives TICK1 and 1 gives TICK5. A
  // counter armed above 5 first runs down silently, so 7 means two passes without a line and then
  // TICK1.
  if (tickName && tick <= 5) {
    PipelineStateRecord r;
    r.event = std::string(tickName) + std::to_string(6 - tick);
    r.sid = sid;
    r.display = s->displayIndex;
    r.captureId = s->primaryCaptureId;
    r.transportEpoch = s->transportEpoch;
    r.routeReady = s->routeReady;
    r.stun = s->stun;
    r.wan = gov.isWanProfileLocked();
    r.ppRefresh = s->ppRefresh;
    r.inFlight = q.inFlight;
    r.pendDepth = q.framesWaiting;
    r.emaUs = q.sendUsAverage;
    r.peakUs = q.sendUsPeak;
    r.wbStreak = q.wouldBlockStreakMax;
    r.queueAgeMs = q.queueAgeMaxMs;
    // Raised to 0 before the cast, as -1 would otherwise become 4294967295.
    r.targetFps = static_cast<uint32_t>(std::max(0, gov.currentFps()));
    r.linkMbps = mbps(gov.videoBitrate());
    r.probedMbps = mbps(gov.getCapacity());
    // Without a sender the target counts as not probing.
    r.probing = sender && sender->controls().probePaused.load();
    r.dPreEncSkip = d.skips;
    r.dSendErr = d.errors;
    logPipelineState(r);
  }
  // Both switches are read once per pass, so the primary and the further displays' lines follow
  // the same setting.
  const bool pipelineDebug = pipelineDebugEnabled(env_);
  const bool senderBusyDebug = senderBusyDebugEnabled(env_);
  if (pipelineDebug) {
    QLOG(1, kTag,
         "[PIPELINE-5S sid=%s disp=%d state=%s schedCap=%d effCap=%d encFps=%.1f preEncSkip=%u "
         "sendQAgePeakMs=%u sendUsPeak=%u sendUsEma=%u pendDepth=%u inFlight=%d "
         "wirePeak=%.1fMbps dErrors=%u]",
         sidText, s->displayIndex, healthText, fps, fpsCap, static_cast<double>(stats.fps), d.skips,
         q.queueAgeMaxMs, q.sendUsPeak, q.sendUsAverage, q.framesWaiting, q.inFlight ? 1 : 0,
         peak1s, d.errors);
  }
  if (senderBusyDebug) {
    // admRej is the sum of the four gate differences that follow it as r1 to r4.
    QLOG(1, kTag,
         "[SENDER-BUSY-5S sid=%s disp=primary admRej=%u r1=%u r2=%u r3=%u r4=%u sendFrames=%u "
         "idrFrames=%u pFrames=%u sendBuckets=[%u/%u/%u/%u] emaUs=%u peakUs=%u wbStreak=%u "
         "peakDrainUs=%u inFlight=%d]",
         sidText, d.gates[0] + d.gates[1] + d.gates[2] + d.gates[3], d.gates[0], d.gates[1],
         d.gates[2], d.gates[3], d.frames, d.keys, d.pFrames, d.histogram[0], d.histogram[1],
         d.histogram[2], d.histogram[3], q.sendUsAverage, q.sendUsPeak, q.wouldBlockStreakMax,
         q.preDrainUsMax, q.inFlight ? 1 : 0);
  }

  // Each further display from its own queue, sender and previous values; only those still
  // streamed (a display released meanwhile is skipped and forgotten).
  std::map<std::string, DiagPrevious> furtherPrev;
  for (const FurtherSample& f : further) {
    // Id and capture must both match: a display that moved to another capture since the sampling
    // is skipped, because its sample belongs to the old one.
    const bool current = std::any_of(
        s->secondaryTargets.begin(), s->secondaryTargets.end(),
        [&](const auto& t) { return t.targetId == f.targetId && t.captureId == f.captureId; });
    if (!current) continue;
    // The entry is made before the queue check below, so a display that has no queue for a moment
    // keeps its remembered values. A display seen for the first time starts from zeros.
    DiagPrevious& prev = furtherPrev[f.targetId];
    if (auto it = w.furtherDiagPrev.find(f.targetId); it != w.furtherDiagPrev.end()) {
      prev = std::move(it->second);
    }
    if (!f.queue) continue;
    const TargetDiff fd = takeDiff(prev, f.sender, &f.q, f.preEncodeSkips);
    const double wire = rate(fd.data + fd.parity + fd.repair);
    QLOG(1, kTag,
         "[SENDER-SUMMARY scope=target sid=%s disp=%u] vPend=%u nPend=%u dDrops=%u "
         "dProbeBlk=%u dEncSkip=%u dSlowSend=%u ema=%uus peakUs=%u peakWbStreak=%u "
         "wire=%.1fMbps dErrors=%u strictCancelsIgnored=%u nackDrainEvents=%u "
         "nackDrainPkts=%u nackDrainUsTotal=%llu peakDrainUs=%u peakQueueAgeMs=%u "
         "avgQueueAgeMs=%u",
         sidText, f.display, f.q.framesWaiting, f.q.nackQueueLength, fd.drops, fd.probeBlocked,
         fd.skips, fd.slow, f.q.sendUsAverage, f.q.sendUsPeak, f.q.wouldBlockStreakMax, wire,
         fd.errors, strictCancelsIgnored, f.q.preDrainPasses, f.q.preDrainPackets,
         static_cast<unsigned long long>(f.q.preDrainUsTotal), f.q.preDrainUsMax, f.q.queueAgeMaxMs,
         averageQueueAge(f.q));
    if (pipelineDebug) {
      // state, schedCap and effCap are the session's values and so the same for each display; the
      // rest comes from the display's own queue and sender.
      QLOG(1, kTag,
           "[PIPELINE-5S sid=%s disp=%u state=%s schedCap=%d effCap=%d preEncSkip=%u "
           "sendQAgePeakMs=%u sendUsPeak=%u sendUsEma=%u pendDepth=%u inFlight=%d "
           "wirePeakSecMbps=%.1f dErrors=%u]",
           sidText, f.display, healthText, fps, fpsCap, fd.skips, f.q.queueAgeMaxMs, f.q.sendUsPeak,
           f.q.sendUsAverage, f.q.framesWaiting, f.q.inFlight ? 1 : 0, wire, fd.errors);
    }
    if (senderBusyDebug) {
      QLOG(1, kTag,
           "[SENDER-BUSY-5S sid=%s disp=%u admRej=%u r1=%u r2=%u r3=%u r4=%u sendFrames=%u "
           "idrFrames=%u pFrames=%u sendBuckets=[%u/%u/%u/%u] emaUs=%u peakUs=%u wbStreak=%u "
           "peakDrainUs=%u inFlight=%d]",
           sidText, f.display, fd.gates[0] + fd.gates[1] + fd.gates[2] + fd.gates[3], fd.gates[0],
           fd.gates[1], fd.gates[2], fd.gates[3], fd.frames, fd.keys, fd.pFrames, fd.histogram[0],
           fd.histogram[1], fd.histogram[2], fd.histogram[3], f.q.sendUsAverage, f.q.sendUsPeak,
           f.q.wouldBlockStreakMax, f.q.preDrainUsMax, f.q.inFlight ? 1 : 0);
    }
  }
  // Replacing the whole map is what forgets released displays: only those visited as current in
  // this pass have an entry in the new one.
  w.furtherDiagPrev = std::move(furtherPrev);

  // rfind with position 0 tests for the prefix "WAN" and nothing further along the name. Only the
  // primary target's send errors count, and clearing the flag keeps the warning to one line until
  // something sets it again.
  if ((d.errors > 0 || oversizeSkips > 0) && w.wanStable &&
      gov.getTierName().rfind("WAN", 0) == 0) {
    QLOG(2, "CongCtrl", "WAN stable broken: sendErrors=%u oversizeSkips=%u", d.errors,
         oversizeSkips);
    w.wanStable = false;
  }
  // One snapshot serves the whole line, so its rates and ceilings belong together. `grant` refers
  // into the session and is valid only while the lock is held.
  const CongCtrlSnapshot snap = gov.lockedSnapshot();
  const DisplayRateGrant& grant = s->sessionGrant;
  // `clamp` may be null, which must not reach a %s, so it is printed as an empty string.
  QLOG(1, kTag,
       "[GOVERNOR-SUMMARY scope=session sid=%s] req[vidBr=%.1f linkBr=%.1f fps=%d] "
       "grant[vidBr=%.1f linkBr=%.1f fps=%d] ceil[prof=%.1f probe=%.1f sender=%.1f cong=%.1f] "
       "clamp=%s senderOK=%d nackQ=%u",
       sidText, mbps(snap.bitrateBps), mbps(snap.paceBudgetBps), snap.fps, mbps(grant.bitrateBps),
       mbps(grant.linkBps), static_cast<int>(grant.fps), mbps(snap.encoderCeilingBps),
       ceilingMbps(snap.probeCeilingBps), ceilingMbps(snap.senderCeilingBps),
       ceilingMbps(snap.congestionCeilingBps), snap.clamp ? snap.clamp : "",
       gov.isSenderLimited() ? 0 : 1, gov.getQueueDepthInput());
  QLOG(1, kTag, "[SYNC-SUMMARY scope=session sid=%s] dEncSkip=%u audioQ=%u", sidText, d.skips,
       q.auxQueueLength);
  // Stays quiet for sessions that did not query the recording, as their status is a default one.
  // `active` can be a fixed 1 because the line is written only when the encoder is ready.
  if (recording.encoderReady) {
    QLOG(1, kTag,
         "[RECORDING-SUMMARY scope=capture] active=%d paused=%d vidFrames=%lld muxVid=%u "
         "muxAud=%u avDelay=%dms audSkipPreIDR=%u",
         1, recording.paused ? 1 : 0, static_cast<long long>(recording.framesEncoded),
         recording.videoSamples, recording.audioSamples, static_cast<int>(recording.audioDelayMs),
         recording.audioSkippedBeforeIdr);
  }
  return true;
}

}  // namespace quendix::host
