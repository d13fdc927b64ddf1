/*
 * Measures what the path to the viewer can carry and hands the reading to the session's congestion
 * controller. A probe runs as a chain: startProbe resets the session's probe state,
 * probePingThread takes a median RTT, sendProbeBurst sends the first datagrams, and
 * probeSustainThread sends the rest, ends the train and waits for the timeout. The answer comes in
 * separately through onProbeResponse, and whichever of answer and timeout is first yields actions
 * for carryOutProbeActions. Sessions may go while a step sleeps, so steps look them up again by
 * sid under sessionsMutex_, and probeGeneration tells a train whether a newer one has replaced it.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/Logger.h"
#include "host/HostServer.h"
#include "host_send/SenderQueue.h"
#include "host_send/UdpSender.h"
#include "net/CongCtrlConfig.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "Capture";

// Low byte first, whatever the host's byte order: 0x1234 is stored as 34 12.
void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// A missing key, a value that is not a number and a non-finite number all give the fallback, so
// callers can clamp the result without meeting NaN.
double numberOr(const nlohmann::json& j, const char* key, double fallback) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return fallback;
  const double v = it->get<double>();
  return std::isfinite(v) ? v : fallback;
}

}  // namespace

void ProbePacket::write(std::array<uint8_t, kBytes>& out, uint8_t phase, uint16_t index,
                        uint16_t total, uint16_t burst) {
  // The eight header bytes are the marker, the phase and three 16-bit fields at offsets 2, 4 and
  // 6. The rest is a constant fill, so kBytes must not be below 8.
  out[0] = kMarker;
  out[1] = phase;
  putU16(&out[2], index);
  putU16(&out[4], total);
  putU16(&out[6], burst);
  std::memset(&out[8], 0xAA, kBytes - 8);
}

// False means there is no session or no peer. True covers a started probe and also a deferred one,
// so a caller must not read it as proof that pings are going out. The two deferrals apply to phase
// 0; other phases go straight to the pings.
bool HostServer::startProbe(const std::string& sid, int32_t phase) {
  const char* phaseName = probePhaseName(phase);
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s || !s->peer) return false;
    const int64_t now = nowMs();
    if (phase == 0) {
      if (secureDesktopOverride && s->relayRoute) {
        // The start time is taken at the first deferral and kept by repeats, so deferredMs shows
        // the whole wait and not the time since the last attempt.
        if (!s->secureDeferActive) {
          s->secureDeferActive = true;
          s->secureDeferSinceMs = now;
        }
        QLOG(1, kTag,
             "UDP-RELAY-SECURE-STARTUP-DEFER sid=%s phase=%s deferredMs=%lld "
             "reason=secure-desktop",
             sid.c_str(), phaseName, static_cast<long long>(now - s->secureDeferSinceMs));
        return true;
      }
      // A start-up probe holds off until the route has reached the guard age. With a guard of 1000
      // ms and a route 300 ms old, the delay is 700 ms. A settled session, or one whose
      // routeReadyMs is still 0, is not held back here.
      const int64_t age = now - s->routeReadyMs;
      if (s->congCtrl.startupState() != StartupState::Settled && s->routeReadyMs > 0 &&
          age < options_.timings.probeInitialIdrGuardMs) {
        // A resume thread is already waiting for this session; a second one would start the same
        // probe twice.
        if (s->probeDeferPending) {
          QLOG(1, kTag,
               "STARTUP-PROBE-DEFER sid=%s phase=%s skip=pending routeAgeMs=%lld "
               "reason=initial-idr-guard",
               sid.c_str(), phaseName, static_cast<long long>(age));
          return true;
        }
        s->probeDeferPending = true;
        const int32_t delay = static_cast<int32_t>(options_.timings.probeInitialIdrGuardMs - age);
        QLOG(1, kTag,
             "STARTUP-PROBE-DEFER sid=%s phase=%s delayMs=%d routeAgeMs=%lld "
             "reason=initial-idr-guard",
             sid.c_str(), phaseName, delay, static_cast<long long>(age));
        // The lock is given up before the thread is spawned, and the lambda copies sid because the
        // caller's reference may end before the thread does.
        lock.unlock();
        spawn([this, sid, phase, delay] { startupProbeResumeThread(sid, phase, delay); });
        return true;
      }
    }
    // The reset happens under the lock and before the ping thread exists. Done later it could wipe
    // answers to the new pings; left out, samples of the previous probe would shift the median.
    s->probeDeferPending = false;
    s->probeRttSamples.clear();
    s->probePingsSent = 0;
    s->probeStartMs = now;
    s->probePhase = phase;
    QLOG(1, kTag, "Probe [%s]: starting RTT ping phase=%s", sid.c_str(), phaseName);
    // Logs the stage change and tells onStartupEvent itself.
    s->congCtrl.markProbeRunning();
  }
  spawn([this, sid, phase] { probePingThread(sid, phase); });
  return true;
}

// Waits out the guard and then goes through startProbe again, which repeats its own checks. A
// sleep cut short ends the thread with no probe.
void HostServer::startupProbeResumeThread(const std::string& sid, int32_t phase, int32_t delayMs) {
  if (!sleepMs(delayMs)) return;
  bool live = false;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    // Cleared whether or not the session is live: a flag left set would make startProbe skip later
    // start-up probes inside the guard as already pending.
    s->probeDeferPending = false;
    live = s->peer && s->streaming;
  }
  if (live) {
    QLOG(1, kTag, "STARTUP-PROBE-RESUME sid=%s phase=%s delayMs=%d reason=initial-idr-guard",
         sid.c_str(), probePhaseName(phase), delayMs);
    startProbe(sid, phase);
  } else {
    QLOG(1, kTag, "STARTUP-PROBE-RESUME skip sid=%s phase=%s reason=session-not-live", sid.c_str(),
         probePhaseName(phase));
  }
}

// Sends the pings at a fixed spacing, waits for the last answers and turns them into the median
// that sizes the train. The pongs are collected by onRttPong on the session, so the two meet in
// probeRttSamples under the sessions lock.
void HostServer::probePingThread(const std::string& sid, int32_t phase) {
  const HostTimings& t = options_.timings;
  for (int32_t i = 0; i < t.probePingCount; ++i) {
    {
      SessionLock lock(sessionsMutex_);
      HostSession* s = findLocked(sid);
      if (!s) return;
      if (!s->peer || !s->streaming) {
        // No train follows from here, so a reprobe that asked for these pings is dropped instead
        // of being left open.
        s->dropReprobe(nowMs(), "probe-thread-aborted");
        QLOG(1, kTag, "Probe [%s]: thread aborted reason=%s ping=%d/%d", sid.c_str(),
             s->peer ? "streaming-stopped" : "dc-down", i, t.probePingCount);
        return;
      }
      s->peer->sendInput({{"type", "rtt-ping"}, {"seq", i}, {"hostTime", nowMs()}});
      ++s->probePingsSent;
    }
    if (!sleepMs(t.probePingSpacingMs)) return;
  }
  if (!sleepMs(t.probePingWaitMs)) return;
  double median = 50;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    // With no answers the controller's RTT trend stands in, or 50 ms when that is not positive
    // either. With an even count the upper middle value is taken: 20, 30, 40 and 90 give index 2,
    // so 40.
    if (s->probeRttSamples.empty()) {
      const double trend = s->congCtrl.getRttTrend();
      median = trend > 0 ? trend : 50;
    } else {
      std::vector<double> sorted = s->probeRttSamples;
      std::sort(sorted.begin(), sorted.end());
      median = sorted[sorted.size() / 2];
    }
    s->congCtrl.setMedianRtt(static_cast<int32_t>(median));
  }
  // Called after the lock's scope has closed, since sendProbeBurst takes the sessions lock itself.
  sendProbeBurst(sid, median, phase);
}

// The state of one train, handed from sendProbeBurst to probeSustainThread. The shared pointers
// keep the context and the socket object alive across that hand-over. The burst has finished with
// it before the thread is spawned, so its fields need no lock.
struct HostServer::SustainContext {
  std::string sid;
  std::shared_ptr<platform::UdpSocket> socket;
  platform::SocketAddress viewer;
  ProbePlan plan;
  int32_t captureId = -1;
  // The session's probeGeneration as it was when this train was accepted. A difference later means
  // a newer train owns the session's probe state.
  uint32_t generation = 0;
  // Beside the video: the video's bytes and the time when the train started, to tell what the
  // path carried besides the probe.
  bool alongside = false;
  std::shared_ptr<UdpSender> target;
  uint64_t videoBytesAtStart = 0;
  int64_t startUs = 0;
  double videoBps = 0;
};

// The common end of a response, a timeout and a probe without a route. It takes the sessions lock,
// so callers collect the actions under their own lock and call this after releasing it.
void HostServer::carryOutProbeActions(const std::string& sid, const ProbeResultActions& actions,
                                      const char* source) {
  if (!actions.applyWanted && !actions.startupIdrArmed) return;
  if (actions.applyWanted) {
    QLOG(1, kTag, "[ACTION-SUMMARY sid=%s src=%s] apply=%d(%s) idr=%d(%s)", sid.c_str(), source, 1,
         actions.applyReason.c_str(), 0, "");
  }
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s) return;
  s->congCtrl.applyProbeActions(actions);
  // The armed startup keyframe goes out with the new settings, or with those already applied
  // when the probe changed nothing; its confirmation settles the start-up stage.
  if (actions.startupIdrArmed && s->streaming && s->primaryCaptureId >= 0) {
    capture_.CaptureRequestKeyframe(s->primaryCaptureId, sid, "startup-initial-idr");
  }
}

// Runs on the ping thread: plans the train, finds the route, sends the burst part here and leaves
// the sustained part to a new thread.
void HostServer::sendProbeBurst(const std::string& sid, double medianRttMs, int32_t phase) {
  const ProbePlan plan = probePlanFor(sid, medianRttMs, phase);
  auto ctx = std::make_shared<SustainContext>();
  ctx->sid = sid;
  ctx->plan = plan;
  std::string address;
  uint16_t port = 0;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    s->probeDesignedSustainedBps = plan.designedSustainedBps;
    s->probePhase = phase;
    ctx->captureId = s->primaryCaptureId;
    if (ctx->captureId >= 0) {
      // Set before the first datagram leaves, because onProbeResponse merely acknowledges an
      // answer while this count is 0 or less.
      s->probeExpectedPackets = plan.total;
      // Only a verified route (or the relay's) is probed.
      if (s->routeReady) {
        address = s->viewerUdpAddress;
        port = s->viewerUdpPort;
      }
    }
  }
  TargetLease lease(*this, sid, ctx->captureId);
  if (lease) ctx->socket = capture_.CaptureGetTargetSocket(ctx->captureId, sid);
  const auto viewer = platform::SocketAddress::parse(address, port);
  // Without a capture or a ready route the port still has its initial 0, which is enough to end
  // the probe here with no reading.
  if (!lease || !ctx->socket || !ctx->socket->isOpen() || !viewer || port == 0) {
    probeWithoutRoute(sid);
    return;
  }
  ctx->viewer = *viewer;
  // On false the train was refused or the session is gone; no datagram is sent and no sustain
  // thread starts.
  if (!prepareProbeLink(*ctx, phase)) return;
  sendProbeBurstDatagrams(*ctx);
  spawn([this, ctx] { probeSustainThread(ctx); });
}

ProbePlan HostServer::probePlanFor(const std::string& sid, double medianRttMs, int32_t phase) {
  const auto minCap = env_.get("QUENDIX_STARTUP_PROBE_MIN_CAPACITY");
  // The exact text 0 switches the minimum capacity off; an unset variable or another value leaves
  // it on.
  const bool minCapacity = !(minCap && *minCap == "0");
  double plannedBps = 0;
  {
    SessionLock lock(sessionsMutex_);
    // The rate comes from carryOutPathAction, which stores it for a reprobe. Phase 0 ignores it,
    // and a rate that is not positive falls back to planning from the median RTT.
    if (HostSession* s = findLocked(sid)) plannedBps = phase != 0 ? s->probePlannedBps : 0;
  }
  const ProbePlan plan =
      plannedBps > 0 ? planProbeAtRate(plannedBps) : planProbe(phase, medianRttMs, minCapacity);
  QLOG(1, kTag,
       "PROBE-SEND sid=%s phase=%s medianRtt=%.0fms selectedBytes=%d packets=%d burst=%d "
       "sustained=%d sustainedDurationMs=%d designedSustained=%.1fMbps designedTotal=%.1fMbps "
       "reason=%s",
       sid.c_str(), probePhaseName(phase), medianRttMs, plan.bytes, plan.total, plan.burst,
       plan.sustained, net::CongCtrlConfig::instance().probeSustainedMs,
       plan.designedSustainedBps / 1e6, plan.designedTotalBps / 1e6, plan.reason);

  return plan;
}

// No route or socket to probe on: the probe ends with no reading.
void HostServer::probeWithoutRoute(const std::string& sid) {
  ProbeResultActions actions;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    // Zeros in all five places report that nothing was measured, so the controller can finish its
    // probe state without waiting for an answer that cannot come.
    actions = s->congCtrl.onProbeResult(0, 0, 0, 0, 0);
    s->congCtrl.endProbeWindow(nowMs());
    s->congCtrl.onProbeExit(0);
  }
  carryOutProbeActions(sid, actions, "probe-fallback");
}

// Whether the train pauses the video or runs beside it (or is refused: false), and the
// senders set up for it. False also when the session went meanwhile.
bool HostServer::prepareProbeLink(SustainContext& ctx, int32_t phase) {
  const std::string& sid = ctx.sid;
  const ProbePlan& plan = ctx.plan;
  std::shared_ptr<UdpSender> shared = capture_.CaptureGetSharedSender(ctx.captureId);
  std::shared_ptr<UdpSender> target = capture_.CaptureGetTargetSender(ctx.captureId, sid);
  SenderQueueStats queueStats;
  // Without a queue the stats keep their default values, and the mode is chosen on those.
  if (auto queue = capture_.CaptureGetTargetQueue(ctx.captureId, sid)) {
    queueStats = queue->snapshotStats();
  }
  ProbeModeChoice mode{ProbeMode::kPause, "no-session"};
  double capacity = 0;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return false;
    mode = chooseProbeMode(phase, s->congCtrl, queueStats, plan);
    if (mode.mode == ProbeMode::kSkip) {
      // A settled session under strain is not probed: a paused picture would cost more than
      // the reading is worth. The planner asks again later.
      s->probeExpectedPackets = 0;
      // With the expected count back at 0, an answer that still arrives is acknowledged and has no
      // further effect.
      s->dropReprobe(nowMs(), mode.reason);
      QLOG(1, kTag, "PROBE-SKIP sid=%s phase=%s reason=%s", sid.c_str(), probePhaseName(phase),
           mode.reason);
      return false;
    }
    // Raising the number disowns an earlier train still running: its endProbeTrain finds a
    // mismatch and leaves the pause flags and the controller to this one.
    ctx.generation = ++s->probeGeneration;
    capacity = s->congCtrl.getCapacity();
    // Running beside the video needs the target's own sender, whose byte counter gives the video
    // rate. Without it the train falls back to pausing, logged as shared-sender.
    ctx.alongside = mode.mode == ProbeMode::kBeside && target != nullptr;
    s->probeAlongside = ctx.alongside;
    s->probeAlongsideVideoBps = 0;
    if (ctx.alongside) s->congCtrl.setProbeActive(true);
  }
  if (ctx.alongside) {
    QLOG(1, kTag,
         "PROBE-ALONGSIDE sid=%s phase=%s capacity=%.1fMbps designedSustained=%.1fMbps "
         "video=kept",
         sid.c_str(), probePhaseName(phase), capacity / 1e6, plan.designedSustainedBps / 1e6);
    ctx.target = target;
    // The byte count and the clock are read together as the baseline for recordProbeVideo. Relaxed
    // order is enough, as no other data is read on the strength of this counter.
    ctx.videoBytesAtStart = target->counters().bytesSent.load(std::memory_order_relaxed);
    ctx.startUs = clock_.steadyUs();
  } else if (shared || target) {
    // The probe owns the link: video waits until the train is out.
    QLOG(1, kTag, "PROBE-PAUSE sid=%s phase=%s reason=%s", sid.c_str(), probePhaseName(phase),
         mode.mode == ProbeMode::kPause ? mode.reason : "shared-sender");
    if (shared) shared->controls().probePaused = true;
    if (target) target->controls().probePaused = true;
    {
      SessionLock lock(sessionsMutex_);
      if (HostSession* s = findLocked(sid)) s->congCtrl.setProbeActive(true);
    }
    // The flags stop further video; this wait gives sends already under way time to leave before
    // the train starts.
    if (!sleepMs(options_.timings.probePauseDrainMs)) return false;
  }
  return true;
}

void HostServer::sendProbeBurstDatagrams(SustainContext& ctx) {
  const ProbePlan& plan = ctx.plan;
  std::array<uint8_t, ProbePacket::kBytes> datagram{};
  // Send times are counted from the start and not from the previous send, so one late datagram
  // does not push back the rest. At a spacing of 200 us the targets are 0, 200 and 400; if the
  // second leaves at 230, the third still aims at 400.
  int64_t next = clock_.steadyUs();
  for (int32_t i = 0; i < plan.burst; ++i) {
    if (i > 0) {
      next += options_.timings.probeBurstSpacingUs;
      spinUntilUs(next);
    }
    ProbePacket::write(datagram, ProbePacket::kPhaseBurst, static_cast<uint16_t>(i),
                       static_cast<uint16_t>(plan.total), static_cast<uint16_t>(plan.burst));
    (void)ctx.socket->sendTo(ctx.viewer, datagram);
  }
}

// Beside the video: what the video sent while the train ran, and so what the path carried
// besides the probe. The viewer answers as soon as the train's last datagram arrives, so this
// is on record before that datagram goes; taken after it, an answer could be read without the
// video.
void HostServer::recordProbeVideo(SustainContext& ctx) {
  const int64_t us = clock_.steadyUs() - ctx.startUs;
  if (ctx.target && us > 0) {
    const uint64_t bytes = ctx.target->counters().bytesSent.load(std::memory_order_relaxed);
    // The counter is unsigned, so a value below the baseline would wrap to a huge difference; the
    // rate then stays 0.
    if (bytes >= ctx.videoBytesAtStart) {
      // Bytes times 8 bits times a million microseconds per second: 250000 bytes in 100000 us give
      // 20 Mbps.
      ctx.videoBps = static_cast<double>(bytes - ctx.videoBytesAtStart) * 8e6 / us;
    }
  }
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(ctx.sid);
  if (s && s->probeGeneration == ctx.generation) s->probeAlongsideVideoBps = ctx.videoBps;
}

void HostServer::endProbeTrain(SustainContext& ctx) {
  const std::string& sid = ctx.sid;
  bool current = false;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    // A first look, taken before the capture calls below, which run without the lock. The session
    // is checked again before the controller is touched.
    current = s && s->probeGeneration == ctx.generation;
  }
  std::shared_ptr<UdpSender> shared = capture_.CaptureGetSharedSender(ctx.captureId);
  std::shared_ptr<UdpSender> target = capture_.CaptureGetTargetSender(ctx.captureId, sid);
  // A train with no sustained part skips the loop in probeSustainThread that records the video
  // rate, so the rate is recorded here.
  if (ctx.alongside) {
    // Nothing was held back: the video goes on as it went.
    if (ctx.plan.sustained == 0) recordProbeVideo(ctx);
    QLOG(1, kTag, "PROBE-ALONGSIDE-EXIT sid=%s generation=%u video=%.1fMbps", sid.c_str(),
         ctx.generation, ctx.videoBps / 1e6);
  } else if (shared || target) {
    if (current) {
      // The queue is flushed while the senders are still paused, so the flush is done before video
      // sending resumes.
      if (auto queue = capture_.CaptureGetTargetQueue(ctx.captureId, sid)) {
        queue->flushAfterProbe();
      }
      if (shared) shared->controls().probePaused = false;
      if (target) target->controls().probePaused = false;
    } else {
      // The pause flags now belong to the newer train; clearing them would let video into the
      // middle of it.
      QLOG(1, kTag, "PROBE-EXIT generation mismatch (expected=%u) — skip cleanup", ctx.generation);
    }
  }
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  // The lock was released since the first check, and a newer train may have begun in between.
  if (s && s->probeGeneration == ctx.generation) {
    s->congCtrl.setProbeActive(false);
    s->congCtrl.endProbeWindow(nowMs());
  }
}

void HostServer::probeSustainThread(std::shared_ptr<SustainContext> ctx) {
  const HostTimings& t = options_.timings;
  const std::string& sid = ctx->sid;
  if (!sleepMs(t.probeSustainDelayMs)) return;
  {
    // The lease covers the sends and endProbeTrain, which still needs the senders. Its scope
    // closes before the timeout wait, so the target is not held while the viewer's answer is
    // awaited.
    TargetLease lease(*this, sid, ctx->captureId);
    if (!lease) return;  // the stream stopped: its senders are gone
    std::array<uint8_t, ProbePacket::kBytes> datagram{};
    int64_t next = clock_.steadyUs();
    for (int32_t i = 0; i < ctx->plan.sustained; ++i) {
      if (i > 0) {
        next += ctx->plan.sustainIntervalUs;
        spinUntilUs(next);
      }
      // True at the last datagram: with 40 sustained ones, at i = 39. Indexes carry on from the
      // burst, so after a burst of 10 this one is numbered 49.
      if (ctx->alongside && i + 1 == ctx->plan.sustained) recordProbeVideo(*ctx);
      ProbePacket::write(
          datagram, ProbePacket::kPhaseSustained, static_cast<uint16_t>(ctx->plan.burst + i),
          static_cast<uint16_t>(ctx->plan.total), static_cast<uint16_t>(ctx->plan.burst));
      (void)ctx->socket->sendTo(ctx->viewer, datagram);
    }
    endProbeTrain(*ctx);
  }

  if (!sleepMs(t.probeTimeoutMs)) return;
  ProbeResultActions actions;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    // State 3 means an answer was already taken. The check and the timeout share one lock with
    // onProbeResponse, so the two cannot both close the same probe.
    if (!s || s->congCtrl.probeState() == 3) return;
    actions = s->congCtrl.onProbeTimeout();
    s->congCtrl.onProbeExit(0);
  }
  carryOutProbeActions(sid, actions, "probe-timeout");
}

// The pong returns the host's own send time, so the RTT needs no agreement between the two clocks:
// sent at 1000 and back at 1042 gives 42 ms.
void HostServer::onRttPong(const std::string& sid, const nlohmann::json& pong) {
  auto it = pong.find("hostTime");
  if (it == pong.end() || !it->is_number_integer()) return;
  const int64_t sent = it->get<int64_t>();
  const int64_t now = nowMs();
  // A time from the future or older than a minute is not an answer to our ping.
  if (sent > now || now - sent > 60000) return;
  SessionLock lock(sessionsMutex_);
  // The cap of 64 bounds the list however many pongs arrive; further ones are ignored.
  if (HostSession* s = findLocked(sid); s && s->probeRttSamples.size() < 64) {
    s->probeRttSamples.push_back(static_cast<double>(now - sent));
  }
}

void HostServer::answerRttPing(const std::string& sid, const nlohmann::json& ping) {
  auto it = ping.find("seq");
  const int64_t seq = it != ping.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  SessionLock lock(sessionsMutex_);
  if (HostSession* s = findLocked(sid); s && s->peer) {
    s->peer->sendInput({{"type", "rtt-pong"}, {"seq", seq}});
  }
}

void HostServer::onProbeResponse(const std::string& sid, const nlohmann::json& response) {
  // Negative rates become 0 and the packet count is held to 0..65535, so the cast to int32_t
  // further down stays in range.
  const double burst = std::max(0.0, numberOr(response, "burstBps", 0));
  const double sustained = std::max(0.0, numberOr(response, "sustainedBps", 0));
  const double packets = std::clamp(numberOr(response, "packets", 0), 0.0, 65535.0);
  ProbeResultActions actions;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    // The acknowledgement goes out before the state is checked, so a viewer that repeats its
    // answer still gets one.
    if (s->peer) s->peer->sendInput({{"type", "probe-ack"}});
    // Repeats of an answered probe are only acknowledged.
    if (s->congCtrl.probeState() == 3 || s->probeExpectedPackets <= 0) return;
    double carried = sustained;
    // The part of the designed rate that arrived: 18 Mbps of a designed 20 gives 0.9, and -1
    // stands for no designed rate. adaptPathLocked passes it on to the path adaptation. It is
    // taken from the train alone, without the video added below.
    s->probeTrainArrivedShare = s->probeDesignedSustainedBps > 0
                                    ? sustained / s->probeDesignedSustainedBps
                                    : -1;
    if (s->probeAlongside && sustained > 0 && s->probeAlongsideVideoBps > 0) {
      // The train shared the path with the video: the path carried both, the video in the
      // share the train arrived at.
      carried = carriedBeside(sustained, s->probeDesignedSustainedBps, s->probeAlongsideVideoBps);
      QLOG(1, kTag, "PROBE-ALONGSIDE-RESULT sid=%s probe=%.1fMbps video=%.1fMbps carried=%.1fMbps",
           sid.c_str(), sustained / 1e6, s->probeAlongsideVideoBps / 1e6, carried / 1e6);
    }
    actions = s->congCtrl.onProbeResult(burst, carried, static_cast<int32_t>(packets),
                                        s->probeExpectedPackets, s->probeDesignedSustainedBps);
  }
  carryOutProbeActions(sid, actions, "probe-response");
}

}  // namespace quendix::host
