// The session's heartbeat and diagnostics poller, and the PIPELINE-STATE line.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "host_session/HostServer.h"
#include "host_session/SenderQueue.h"
#include "host_session/UdpSender.h"
#include "net/CongCtrlConfig.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "Capture";

// The deciding value is the 5-second variable when it is set (even empty), else the 1-second
// one; the switch is off only when that value begins with "0".
bool debugSwitch(const platform::Env& env, const char* fiveSeconds, const char* oneSecond) {
  // An empty 5-second variable hides a 1-second one set to "0", so the switch stays on. With
  // neither set it is on as well.
  std::optional<std::string> value = env.get(fiveSeconds);
  if (!value) value = env.get(oneSecond);
  return !(value && !value->empty() && (*value)[0] == '0');
}

double mbps(double bits) { return bits / 1000000.0; }

// Unsigned subtraction survives a counter that wraps: from 4294967290 to 5 it gives 11. prev moves
// forward with each call, so call this once per counter and pass.
uint32_t diff32(uint32_t now, uint32_t& prev) {
  const uint32_t d = now - prev;
  prev = now;
  return d;
}

// A value below the previous one is taken as a counter that started again, so the new value is the
// whole difference: 1000 followed by 300 gives 300.
uint64_t diff64(uint64_t now, uint64_t& prev) {
  const uint64_t d = now >= prev ? now - prev : now;
  prev = now;
  return d;
}

// A negative ceiling means no limit is set and prints as 0.0.
double ceilingMbps(int32_t bps) { return bps < 0 ? 0.0 : mbps(bps); }

}  // namespace

bool pipelineDebugEnabled(const platform::Env& env) {
  return debugSwitch(env, "QUENDIX_PIPELINE_DEBUG_5S", "QUENDIX_PIPELINE_DEBUG_1S");
}

bool senderBusyDebugEnabled(const platform::Env& env) {
  return debugSwitch(env, "QUENDIX_SENDER_BUSY_DEBUG_5S", "QUENDIX_SENDER_BUSY_DEBUG_1S");
}

// Anything but 0 and 1, negative values included, reads as CONGESTED.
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

// Works in two locked steps with a join between them. The old worker takes sessionsMutex_ on its
// own way out, so joining it with the lock held would deadlock. Does nothing while a heartbeat is
// already running.
void HostServer::startHeartbeatThread(const std::string& sid) {
  std::thread old;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s || s->workers.heartbeatRunning) return;
    // Moving the thread out leaves an empty one behind; assigning over a std::thread that is still
    // joinable would terminate the process.
    old = std::move(s->workers.heartbeatWorker);
  }
  std::vector<std::thread> oldThreads;
  oldThreads.push_back(std::move(old));
  joinAll(oldThreads);
  SessionLock lock(sessionsMutex_);
  // The lock was free during the join, so the session is looked up again: it may have gone,
  // stopped streaming or been given a heartbeat by another caller.
  HostSession* s = findLocked(sid);
  if (!s || s->workers.heartbeatRunning || !s->streaming || ending_) return;
  // Generation and flag are set before the thread exists, and the lock is still held when it
  // starts, so its first check finds both in place.
  const uint32_t generation = ++s->workers.heartbeatGeneration;
  s->workers.heartbeatRunning = true;
  s->workers.heartbeatWorker = std::thread(
      [this, sid, generation] { runSessionWorker([&] { heartbeatThread(sid, generation); }); });
}

// Unlike a detached poller, this one is joined by the stop: an ended one is joined here before
// the new one takes its place.
void HostServer::startDiagPoller(const std::string& sid) {
  // Same order as in startHeartbeatThread: take the old thread out, join it unlocked, then check
  // everything anew.
  std::thread old;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s || s->workers.diagRunning) return;
    old = std::move(s->workers.diagWorker);
  }
  std::vector<std::thread> oldThreads;
  oldThreads.push_back(std::move(old));
  joinAll(oldThreads);
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s || s->workers.diagRunning || !s->streaming || ending_) return;
  // The new number makes a poller from an earlier start stale; diagPass compares it and tells such
  // a poller to leave.
  const uint32_t generation = ++s->workers.diagGeneration;
  s->workers.diagRunning = true;
  s->workers.diagWorker = std::thread(
      [this, sid, generation] { runSessionWorker([&] { diagPollerThread(sid, generation); }); });
}

// The session outlives its workers: every path that deletes a session joins them first.
void HostServer::heartbeatThread(const std::string& sid, uint32_t generation) {
  for (;;) {
    SessionWorkers* w = nullptr;
    {
      // sessionsMutex_ covers only the lookup. It is released before the wait, so a sleeping
      // heartbeat does not hold up other users of the sessions.
      SessionLock lock(sessionsMutex_);
      HostSession* s = findLocked(sid);
      if (!s || !s->workers.heartbeatRunning || s->workers.heartbeatGeneration != generation) {
        return;
      }
      w = &s->workers;
    }
    {
      std::unique_lock lock(w->mutex);
      // Waits a full interval before each pass, the first included. A wake-up with the flag
      // cleared ends the wait early, and the thread returns without another pass.
      w->wake.wait_for(lock, std::chrono::milliseconds(lifecycleOptions.heartbeatIntervalMs),
                       [w] { return !w->heartbeatRunning; });
      if (!w->heartbeatRunning) return;
    }
    heartbeatPass(sid);
  }
}

void HostServer::heartbeatPass(const std::string& sid) {
  // The hook is called with neither lock held by this thread. Without a hook the heartbeat has no
  // effect.
  if (lifecycleHooks.applyDisplayCadence) lifecycleHooks.applyDisplayCadence(sid, "heartbeat");
}

void HostServer::diagPollerThread(const std::string& sid, uint32_t generation) {
  // A negative option hands the choice to the shared configuration. The wait length is fixed here
  // for the life of the thread, while diagPass reads the setting again for its rates.
  const int64_t interval = lifecycleOptions.diagIntervalMs >= 0
                               ? lifecycleOptions.diagIntervalMs
                               : net::CongCtrlConfig::instance().hostDiagIntervalMs;
  for (;;) {
    SessionWorkers* w = nullptr;
    {
      SessionLock lock(sessionsMutex_);
      HostSession* s = findLocked(sid);
      // The generation is not tested here; diagPass does that and logs the stale poller before
      // ending it.
      if (!s || !s->workers.diagRunning) return;
      w = &s->workers;
    }
    {
      std::unique_lock lock(w->mutex);
      w->wake.wait_for(lock, std::chrono::milliseconds(interval), [w] { return !w->diagRunning; });
      if (!w->diagRunning) return;
    }
    // False ends the poller for good, so diagPass returns true for a pass that merely has nothing
    // to report.
    if (!diagPass(sid, generation)) return;
  }
}

// The next five completed diagnostic passes each write one numbered PIPELINE-STATE line. Arming
// again before they run out restarts the count at five; an unknown session is ignored.
void HostServer::armPostProbeTicks(const std::string& sid) {
  SessionLock lock(sessionsMutex_);
  if (HostSession* s = findLocked(sid)) s->workers.postProbeTicks = 5;
}

// The arguments must keep the order and types of the format string. Flags are printed as 1 or 0.
void HostServer::logPipelineState(const PipelineStateRecord& r) {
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
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s || !s->workers.diagRunning) return false;
    if (s->workers.diagGeneration != generation) {
      QLOG(1, kTag, "Diag log poller [%s] gen %u stale (current %u) — exiting", sid.c_str(),
           generation, s->workers.diagGeneration);
      return false;
    }
    cap = s->primaryCaptureId;
  }
  // No capture yet is not a reason to stop: the poller stays alive and tries again after the next
  // interval.
  if (cap < 0) return true;
  // A hook that is not installed yields default statistics, so the lines below are still written.
  const CaptureStats stats =
      lifecycleHooks.captureStats ? lifecycleHooks.captureStats(cap) : CaptureStats{};
  const uint32_t preEncodeSkips =
      lifecycleHooks.preEncodeSkips ? lifecycleHooks.preEncodeSkips(cap, sid) : 0;
  const std::shared_ptr<UdpSender> sender = capture_.CaptureGetTargetSender(cap, sid);
  const std::shared_ptr<SenderQueue> queue = capture_.CaptureGetTargetQueue(cap, sid);
  SenderQueueStats q;
  if (queue) q = queue->takeStatsSnapshot();

  SessionLock lock(sessionsMutex_);
  // The session may have ended, or its poller been replaced, while the lock was free, so the
  // earlier checks are repeated before any stored value is touched.
  HostSession* s = findLocked(sid);
  if (!s || !s->workers.diagRunning) return false;
  if (s->workers.diagGeneration != generation) {
    QLOG(1, kTag, "Diag log poller [%s] gen %u stale (current %u) — exiting", sid.c_str(),
         generation, s->workers.diagGeneration);
    return false;
  }
  // Returning here leaves diagPrev as it was, so figures from the former capture are not mixed
  // into it.
  if (s->primaryCaptureId != cap) return true;  // restarted meanwhile: the next pass reports
  DiagPrevious& prev = s->workers.diagPrev;
  CongCtrl& gov = s->congCtrl;
  const int64_t intervalMs = lifecycleOptions.diagIntervalMs >= 0
                                 ? lifecycleOptions.diagIntervalMs
                                 : net::CongCtrlConfig::instance().hostDiagIntervalMs;
  // Rates divide by the configured interval, not by measured time. The minimum of 1 ms avoids a
  // division by zero. For example, 2500000 bytes over 5 seconds give 4.0 Mbps.
  const double seconds = std::max<double>(intervalMs, 1) / 1000.0;
  const auto rate = [seconds](uint64_t bytes) {
    return mbps(static_cast<double>(bytes) * 8.0 / seconds);
  };

  uint64_t dData = 0, dParity = 0, dRepair = 0;
  uint32_t repairPackets = 0, dErrors = 0, peakWindowBytes = 0, wbStreak = 0;
  // Without a sender the differences stay 0 and the stored previous values are not moved.
  if (sender) {
    SenderCounters& c = sender->counters();
    dData = diff64(c.dataBytesSent.load(), prev.dataBytes);
    dParity = diff64(c.parityBytesSent.load(), prev.parityBytes);
    dRepair = diff64(c.repairBytesSent.load(), prev.repairBytes);
    // exchange reads and clears in one step, so the figure covers the time since the last pass.
    // Another reader that clears it would take counts away from this line. The byte totals above
    // keep running and are compared with diagPrev instead.
    repairPackets = c.repairPacketsSent.exchange(0);
    dErrors = diff32(c.sendErrors.load(), prev.sendErrors);
    peakWindowBytes = static_cast<uint32_t>(c.windowPeakBytes.exchange(0));
    // The queue's figure is preferred. Only without a queue is the sender's own maximum read, and
    // cleared with it.
    wbStreak = queue ? q.wouldBlockStreakMax : c.wouldBlockStreakMax.exchange(0);
  }
  const uint32_t dSkips = diff32(preEncodeSkips, prev.preEncodeSkips);
  const int32_t health = gov.getHealthState();
  const char* healthText = healthName(health);
  const int32_t fec = gov.getFecPercent();
  const double videoBps = gov.videoBitrate();
  const int32_t fps = gov.getFps();
  const int32_t fpsCap = gov.getFpsCap();
  const double dataRate = rate(dData);
  const double parityRate = rate(dParity);
  const double repairKbps = static_cast<double>(dRepair) * 8.0 / seconds / 1000.0;
  // The peak window is treated as one second, so its bytes are only turned into bits: 1500000
  // bytes print as 12.0 Mbps.
  const double peak1s = mbps(static_cast<double>(peakWindowBytes) * 8.0);
  const char* sidText = sid.c_str();
  // Counters no code here writes (pacing cancels, oversize skips, strict cancels) print 0.
  const uint32_t pacingCancels = 0, oversizeSkips = 0, strictCancelsIgnored = 0;

  // The target link rate adds the parity share to the video rate: 10 Mbps with 20 percent FEC
  // gives 12 Mbps. The actual wire rate also includes repairs, converted from Kbps.
  QLOG(1, kTag,
       "[Diag scope=target sid=%s] %s prof=%s targetVidBr=%.1fMbps targetLinkBr=%.1fMbps | "
       "actualVid=%.1fMbps actualFec=%.1fMbps actualRetx=%.0fKbps actualWire=%.1fMbps",
       sidText, healthText, gov.getTierName().c_str(), mbps(videoBps),
       mbps(videoBps * (1.0 + fec / 100.0)), dataRate, parityRate, repairKbps,
       dataRate + parityRate + repairKbps / 1000.0);
  // A ceiling of zero or less counts as unset, and the governor's maximum is printed in its place.
  const double congestion = gov.getCongestionCeiling();
  QLOG(1, kTag,
       "[Diag scope=session sid=%s] FPS[target=%d congCap=%d encCap=%d actualEnc=%.0f(cap)] "
       "fec=%d%% rtt=%dms ceil=%.1fMbps probedBW=%.1fMbps",
       sidText, std::min(fps, fpsCap), fps, fpsCap, static_cast<double>(stats.fps), fec,
       gov.getNetworkRttMs(), mbps(congestion > 0 ? congestion : gov.getMaxBps()),
       mbps(gov.getCapacity()));
  QLOG(1, kTag, "[Diag scope=capture] DDA[fps=%.1f enc=%.1fms dirty=%.2f]",
       static_cast<double>(stats.fps), static_cast<double>(stats.encodeAvgMs),
       static_cast<double>(stats.dirtyRatio));
  // The FEC percentage is parity's share of data plus parity, without repairs: 8 MB of data and 2
  // MB of parity give 20%. An idle interval prints 0 rather than dividing by zero.
  const uint64_t wireData = dData + dParity;
  QLOG(1, kTag,
       "[Diag scope=target sid=%s] WIRE[video=%.1fMbps fec=%.1fMbps(%.0f%%) retx=%uKbps(n=%u) "
       "err=%u wbStreak=%u pacCancel=%u skipOversz=%u]",
       sidText, dataRate, parityRate,
       wireData == 0 ? 0.0 : static_cast<double>(dParity) * 100.0 / static_cast<double>(wireData),
       static_cast<unsigned>(repairKbps), repairPackets, dErrors, wbStreak, pacingCancels,
       oversizeSkips);
  // Send times arrive in microseconds and are printed in milliseconds. The cancelBurst figures are
  // fixed zeros.
  QLOG(1, kTag,
       "[Diag scope=target sid=%s] SEND[frameSend=%.1f/%.1fms cancelBurst=%u/%u(n=%u) "
       "peak1s=%.1fMbps]",
       sidText, q.sendUsAverage / 1000.0, q.sendUsPeak / 1000.0, 0u, 0u, 0u, peak1s);

  // With no samples the average is 0, which also avoids a division by zero.
  const uint32_t avgQueueAge =
      q.queueAgeSamples == 0 ? 0 : static_cast<uint32_t>(q.queueAgeTotalMs / q.queueAgeSamples);
  // These stay 0 when there is no queue, and the SENDER-BUSY line below then prints zeros.
  uint32_t dDrops = 0, dProbeBlocked = 0, dSlow = 0, dGates[4] = {0, 0, 0, 0};
  uint32_t dHist[4] = {0, 0, 0, 0}, dFrames = 0, dKeys = 0, dP = 0;
  if (queue) {
    dDrops = diff32(q.framesFlushedByProbe, prev.drops);
    dProbeBlocked = diff32(q.probeBlockedFrames, prev.probeBlocked);
    dSlow = diff32(q.slowSends, prev.slowSends);
    // The order here fixes both the slots in prev.gates and the meaning of r1 to r4 in the
    // SENDER-BUSY line, so a change has to be made in all three.
    const uint32_t gates[4] = {q.gateInflightYoung, q.gateStaleInflight, q.gateNoInflight,
                               q.gateProbeActive};
    for (int i = 0; i < 4; ++i) {
      dGates[i] = diff32(gates[i], prev.gates[i]);
      dHist[i] = diff32(q.sendTimeHistogram[i], prev.histogram[i]);
    }
    dFrames = diff32(q.queueFramesSent, prev.framesSent);
    dKeys = diff32(q.keyframesSent, prev.keyframesSent);
    dP = diff32(q.pFramesSent, prev.pFramesSent);
    QLOG(1, kTag,
         "[SENDER-SUMMARY scope=target sid=%s disp=primary] vPend=%u aPend=%u nPend=%u "
         "dDrops=%u dProbeBlk=%u dEncSkip=%u dSlowSend=%u ema=%uus peakUs=%u peakWbStreak=%u "
         "wire=%.1fMbps dErrors=%u strictCancelsIgnored=%u nackDrainEvents=%u "
         "nackDrainPkts=%u nackDrainUsTotal=%llu peakDrainUs=%u peakQueueAgeMs=%u "
         "avgQueueAgeMs=%u",
         sidText, q.framesWaiting, q.auxQueueLength, q.nackQueueLength, dDrops, dProbeBlocked,
         dSkips, dSlow, q.sendUsAverage, q.sendUsPeak, q.wouldBlockStreakMax,
         rate(dData + dParity + dRepair), dErrors, strictCancelsIgnored, q.preDrainPasses,
         q.preDrainPackets, static_cast<unsigned long long>(q.preDrainUsTotal), q.preDrainUsMax,
         q.queueAgeMaxMs, avgQueueAge);
  }

  SessionWorkers& w = s->workers;
  const char* tickName = nullptr;
  int8_t tick = 0;
  // One countdown advances per pass. Post-probe ticks go first, and switch ticks wait unchanged
  // until those have run out.
  if (w.postProbeTicks > 0) {
    tickName = "POST-PROBE-TICK";
    tick = w.postProbeTicks--;
  } else if (w.switchTicks > 0) {
    tickName = "SWITCH-TICK";
    tick = w.switchTicks--;
  }
  // A countdown that starts above 5 runs silently until it reaches 5. The label then counts up: 5
  // remaining gives TICK1 and 1 remaining gives TICK5.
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
    // A negative rate would turn into a huge unsigned number, so it is raised to 0 first.
    r.targetFps = static_cast<uint32_t>(std::max(0, gov.currentFps()));
    r.linkMbps = mbps(gov.videoBitrate());
    r.probedMbps = mbps(gov.getCapacity());
    r.probing = sender && sender->controls().probePaused.load();
    r.dPreEncSkip = dSkips;
    r.dSendErr = dErrors;
    logPipelineState(r);
  }
  // The switch is asked again on each pass instead of being remembered from the start of the
  // poller.
  if (pipelineDebugEnabled(env_)) {
    QLOG(1, kTag,
         "[PIPELINE-5S sid=%s disp=%d state=%s schedCap=%d effCap=%d encFps=%.1f preEncSkip=%u "
         "sendQAgePeakMs=%u sendUsPeak=%u sendUsEma=%u pendDepth=%u inFlight=%d "
         "wirePeak=%.1fMbps dErrors=%u]",
         sidText, s->displayIndex, healthText, fps, fpsCap, static_cast<double>(stats.fps), dSkips,
         q.queueAgeMaxMs, q.sendUsPeak, q.sendUsAverage, q.framesWaiting, q.inFlight ? 1 : 0,
         peak1s, dErrors);
  }
  // admRej is the sum of the four gate differences, so it equals r1 + r2 + r3 + r4.
  if (senderBusyDebugEnabled(env_)) {
    QLOG(1, kTag,
         "[SENDER-BUSY-5S sid=%s disp=primary admRej=%u r1=%u r2=%u r3=%u r4=%u sendFrames=%u "
         "idrFrames=%u pFrames=%u sendBuckets=[%u/%u/%u/%u] emaUs=%u peakUs=%u wbStreak=%u "
         "peakDrainUs=%u inFlight=%d]",
         sidText, dGates[0] + dGates[1] + dGates[2] + dGates[3], dGates[0], dGates[1], dGates[2],
         dGates[3], dFrames, dKeys, dP, dHist[0], dHist[1], dHist[2], dHist[3], q.sendUsAverage,
         q.sendUsPeak, q.wouldBlockStreakMax, q.preDrainUsMax, q.inFlight ? 1 : 0);
  }
  // rfind with position 0 matches only a tier name that begins with WAN. Clearing wanStable keeps
  // the warning from repeating on each pass with errors, until something sets the flag again.
  if ((dErrors > 0 || oversizeSkips > 0) && w.wanStable && gov.getTierName().rfind("WAN", 0) == 0) {
    QLOG(2, "CongCtrl", "WAN stable broken: sendErrors=%u oversizeSkips=%u", dErrors,
         oversizeSkips);
    w.wanStable = false;
  }
  // The requested rates, the ceilings and the clamp below come from this one snapshot. A null
  // clamp is printed as an empty string because %s must not be given a null pointer.
  const CongCtrlSnapshot snap = gov.lockedSnapshot();
  // The session grant belongs to the cadence policy; until it feeds one, it reads 0.
  QLOG(1, kTag,
       "[GOVERNOR-SUMMARY scope=session sid=%s] req[vidBr=%.1f linkBr=%.1f fps=%d] "
       "grant[vidBr=%.1f linkBr=%.1f fps=%d] ceil[prof=%.1f probe=%.1f sender=%.1f cong=%.1f] "
       "clamp=%s senderOK=%d nackQ=%u",
       sidText, mbps(snap.bitrateBps), mbps(snap.paceBudgetBps), snap.fps, 0.0, 0.0, 0,
       mbps(snap.encoderCeilingBps), ceilingMbps(snap.probeCeilingBps),
       ceilingMbps(snap.senderCeilingBps), ceilingMbps(snap.congestionCeilingBps),
       snap.clamp ? snap.clamp : "", gov.isSenderLimited() ? 0 : 1, gov.getQueueDepthInput());
  // dSkips is the difference already taken above; calling diff32 again here would yield 0, since
  // the previous value has moved on.
  QLOG(1, kTag, "[SYNC-SUMMARY scope=session sid=%s] dEncSkip=%u audioQ=%u", sidText, dSkips,
       q.auxQueueLength);
  return true;
}

}  // namespace quendix::host
