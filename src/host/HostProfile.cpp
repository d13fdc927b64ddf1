/*
 * Keeps a session's quality in step with its path and tells the viewer which profile is in force.
 * RTT echoes and viewer reports feed the congestion controller. A report, or onPathTick when
 * reports have stopped, then leads to adaptPathLocked, which asks the path adaptation for a
 * decision and carries it out under the sessions lock. A reprobe is the exception: it is prepared
 * under the lock, and startProbe is called after the lock is released because it takes the lock
 * itself.
 */
#include <algorithm>
#include <cmath>

#include "foundation/Logger.h"
#include "host/HostServer.h"
#include "host/ViewerFeedback.h"
#include "host_send/PathAdaptation.h"
#include "host_send/UdpSender.h"
#include "net/CongCtrlConfig.h"

namespace quendix::host {

namespace {
constexpr const char* kTag = "Capture";
constexpr int64_t kPathStateLogEveryMs = 10000;
// Reports missing this long: the host ticks the adaptation on its own evidence.
constexpr int64_t kPathTickAfterMs = 1500;
}  // namespace

// Safe to repeat: a running echo, a missing capture or sender, or a closed socket makes it return
// quietly. rttEchoStarted is set after the listener has started, so a failed attempt leaves the
// way open for a later one.
void HostServer::startRttEcho(const std::string& sid) {
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s || s->rttEchoStarted || s->primaryCaptureId < 0) return;
  std::shared_ptr<UdpSender> sender = capture_.CaptureGetTargetSender(s->primaryCaptureId, sid);
  if (!sender) return;
  auto socket = sender->socket();
  if (!socket || !socket->isOpen()) return;
  auto listener = std::make_unique<RttEchoListener>(sender);
  // The callbacks hold the sid and not the session pointer, so a sample that arrives after the
  // session has gone finds nothing and is dropped.
  if (!listener->start(
          [this, sid](uint64_t sentMs, uint64_t viewerMs) { onRttSample(sid, sentMs, viewerMs); },
          [this, sid](std::span<const uint8_t> datagram, const platform::SocketAddress& from) {
            return onRelayControlDatagram(sid, datagram, from);
          })) {
    return;
  }
  s->rttEcho = std::move(listener);
  s->rttEchoStarted = true;
  QLOG(1, kTag, "RTT echo recv thread started [%s]", sid.c_str());
}

// What goes to the viewer is the controller's network RTT after taking in the sample, not the raw
// sample. While that is 0 or less, neither an update nor a profile is sent.
void HostServer::onRttSample(const std::string& sid, uint64_t sentMs, uint64_t viewer) {
  int32_t rtt = 0;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    s->congCtrl.onRttSample(static_cast<int64_t>(sentMs), static_cast<int64_t>(viewer));
    rtt = s->congCtrl.getNetworkRttMs();
    if (rtt > 0 && s->peer) s->peer->sendInput({{"type", "rtt-update"}, {"rtt", rtt}});
  }
  if (rtt > 0) sendProfileInfo(sid, "udp-rtt", false);
}

// Sends the profile when something worth showing has changed, or when forced. The values are
// copied out under the lock so that the callback and the log can use them without it.
void HostServer::sendProfileInfo(const std::string& sid, const std::string& reason, bool force) {
  std::string name;
  int32_t tier = 0;
  double mbps = 0;
  int32_t rtt = 0;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    const int32_t index = s->congCtrl.getTierIndex();
    // Indexes 0 to 9 are rows of wanTierTable, so this test also keeps the lookup below within
    // bounds.
    const bool wan = index >= 0 && index <= 9;
    name = wan ? net::CongCtrlConfig::instance().wanTierTable[static_cast<size_t>(index)].name
               : s->congCtrl.getTierName();
    mbps = s->congCtrl.videoBitrate() / 1e6;
    rtt = s->congCtrl.getNetworkRttMs();
    // Until there is a network RTT of at least 1 ms, the rounded trend is shown, or 0 when there
    // is no trend.
    if (rtt < 1) {
      const double trend = s->congCtrl.getRttTrend();
      rtt = trend > 0 ? static_cast<int32_t>(std::lround(trend)) : 0;
    }
    // The viewer's scale runs the other way: index 0 becomes tier 10 and index 9 becomes tier 1,
    // while 0 marks a profile outside the table.
    tier = wan ? 10 - index : 0;
    // Nothing is known yet; even a forced send stops here.
    if (name.empty() && tier <= 0 && rtt <= 0) return;
    const int64_t now = nowMs();
    // The tiny allowance lets a step of 0.05 Mbps count when floating point makes it come out a
    // shade smaller.
    const bool changed = name != s->profileNameSent || tier != s->profileTierSent ||
                         std::fabs(mbps - s->profileMbpsSent) >= 0.05 - 1e-9;
    const bool firstRtt = rtt >= 1 && s->profileRttSent <= 0;
    // Compared with the last RTT sent, so slow drift adds up: after 40 was sent, 43 is held back
    // and 46 goes out, provided a second has passed since the last send.
    const bool rttMoved =
        rtt >= 1 && std::abs(rtt - s->profileRttSent) >= 5 && now - s->profileSentMs >= 1000;
    if (!force && !changed && !firstRtt && !rttMoved) return;
    s->profileNameSent = name;
    s->profileTierSent = tier;
    s->profileMbpsSent = mbps;
    s->profileRttSent = rtt;
    s->profileSentMs = now;
    if (s->peer) {
      s->peer->sendInput({{"type", "profile-info"},
                          {"profileName", name},
                          {"profileTier", tier},
                          {"profileMbps", mbps},
                          {"rttMs", rtt},
                          {"signalLevel", tier},
                          {"isWan", wan}});
    }
  }
  // Called without the sessions lock, on the copies taken above, and also when the session has no
  // peer.
  if (callbacks.onProfileInfo) callbacks.onProfileInfo(sid, name, tier, mbps, rtt);
  QLOG(1, kTag, "DASHBOARD-PROFILE sid=%s reason=%s tier=%d mbps=%.1f rtt=%dms", sid.c_str(),
       reason.empty() ? "unknown" : reason.c_str(), tier, mbps, rtt);
}

void HostServer::onCongestionFeedback(const std::string& sid, const nlohmann::json& feedback) {
  onCongestionFeedbackFields(sid, feedbackFieldsOf(feedback));
}

// False means the text could not be read or is no feedback, so the caller can handle it otherwise.
// True means it was consumed, even if the session no longer exists.
bool HostServer::onCongestionFeedbackText(const std::string& sid, std::string_view text) {
  FeedbackFields fields;
  if (!readFeedbackFields(text, fields) || !fields.isFeedback) return false;
  onCongestionFeedbackFields(sid, fields);
  return true;
}

// The per-report path: one pass under the sessions lock, no JSON tree and no copies.
void HostServer::onCongestionFeedbackFields(const std::string& sid, const FeedbackFields& fields) {
  const int64_t now = nowMs();
  CongestionInputs inputs = congestionInputsFromFields(fields, now);
  PathAction action;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    s->lastFeedbackMs = now;
    // The sender's own side of the sample: its queue, skips, slow and blocked sends, the NACKs
    // it answered, and how many data datagrams it has sent.
    readSenderPressure(capture_, lifecycleHooks, *s, sid, now, inputs);
    // The controller takes the report first, so the estimates that adaptPathLocked reads from it
    // below already include this sample.
    s->congCtrl.onCongestionFeedback(inputs);
    PathSample sample;
    sample.framesOk = fields.framesOk;
    sample.framesLost = fields.fecFails + fields.frameDrops;
    sample.packetsReceived = fields.totalPackets;
    sample.viewerFrozen = fields.viewerFrozen;
    sample.freezeAgeMs = fields.freezeAgeMs;
    action = adaptPathLocked(*s, sid, now, sample, inputs.queueAgeMs);
  }
  // By now adaptPathLocked has put the controller into its reprobe state. If the probe does not
  // start, that must be undone here, as no ping thread exists to do it.
  if (action.kind == PathAction::Kind::kReprobe && !startProbe(sid, action.phase)) {
    SessionLock lock(sessionsMutex_);
    if (HostSession* s = findLocked(sid)) s->dropReprobe(nowMs(), "probe-not-started");
  }
}

// While the viewer sends no reports (an unfocused window sends none) the host still adapts,
// once a second, on its own evidence: its echoes, its RTT and its queue.
void HostServer::onPathTick(const std::string& sid) {
  const int64_t now = nowMs();
  PathAction action;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    // A session that has not reported yet is left alone, and so is one whose last report is under
    // 1500 ms old: at 1400 ms this returns, at 1500 ms it goes on.
    if (!s || !s->streaming || s->lastFeedbackMs == 0 ||
        now - s->lastFeedbackMs < kPathTickAfterMs) {
      return;
    }
    // The inputs serve to obtain the queue age; unlike a report, a tick does not pass them to the
    // controller.
    CongestionInputs inputs;
    readSenderPressure(capture_, lifecycleHooks, *s, sid, now, inputs);
    PathSample sample;
    sample.fromViewer = false;
    action = adaptPathLocked(*s, sid, now, sample, inputs.queueAgeMs);
  }
  if (action.kind == PathAction::Kind::kReprobe && !startProbe(sid, action.phase)) {
    SessionLock lock(sessionsMutex_);
    if (HostSession* s = findLocked(sid)) s->dropReprobe(nowMs(), "probe-not-started");
  }
}

// The caller must hold the sessions lock and keep it for the whole call. The sample gathers what
// was measured, the view what the controller currently believes, and the returned action tells the
// caller whether a probe has to be started.
PathAction HostServer::adaptPathLocked(HostSession& session, const std::string& sid, int64_t now,
                                       PathSample sample, uint32_t queueAgeMs) {
  HostSession* s = &session;
  uint64_t dataSent = 0;
  if (s->primaryCaptureId >= 0) {
    if (auto sender = capture_.CaptureGetTargetSender(s->primaryCaptureId, sid)) {
      dataSent = sender->counters().dataDatagramsOut.load(std::memory_order_relaxed);
    }
  }
  sample.nowMs = now;
  sample.dataPacketsSent = dataSent;
  sample.senderQueueAgeMs = queueAgeMs;
  const RttEstimate rtt = s->congCtrl.rttEstimate();
  sample.rttTrendMs = rtt.trendMs;
  sample.rttMinBaseMs = rtt.minBaseMs;
  sample.rttFloorMs = rtt.floorMs;
  if (s->rttEcho) sample.echoesReceived = s->rttEcho->repliesAccepted();
  PathView view;
  view.tierIndex = s->congCtrl.getTierIndex();
  view.isWan = s->congCtrl.isWanProfileLocked();
  view.startup = s->congCtrl.startupState();
  view.probeBusy = s->congCtrl.probeBusy();
  view.confidence = s->congCtrl.getConfidence();
  view.capacityBps = s->congCtrl.getCapacity();
  view.trainArrivedShare = s->probeTrainArrivedShare;
  view.quietUntilMs = s->congCtrl.recoveryWindows().postProbeQuietUntilMs;
  const PathAction action = s->pathAdaptation.onSample(sample, view);
  logPathState(*s, sid, now, view, rtt);
  carryOutPathAction(*s, sid, now, action, view, sample, rtt);
  // Comes last so that the limits passed on include a tier or ceiling changed just before.
  forwardGovernedLimits(capture_, *s, sid);
  return action;
}

// What the adaptation sees, now and then, so a tier that does not move can be explained.
void HostServer::logPathState(HostSession& s, const std::string& sid, int64_t now,
                              const PathView& view, const RttEstimate& rtt) {
  if (now - s.pathStateLoggedMs < kPathStateLogEveryMs) return;
  s.pathStateLoggedMs = now;
  const PathAdaptation::Status st = s.pathAdaptation.status(now);
  QLOG(1, kTag,
       "PATH-STATE sid=%s tier=%d startup=%s probeBusy=%d missing=%.2f frameLoss=%.2f "
       "rtt=%.0fms base=%.0fms cleanMs=%lld nextReprobeMs=%lld ceiling=%.2fMbps "
       "delivered=%.2fMbps growth=%.1fms/s echoMissing=%.2f planner=%s",
       sid.c_str(), view.tierIndex, startupStateName(view.startup), view.probeBusy, st.missing,
       st.frameLoss, rtt.trendMs, s.pathAdaptation.longBaseMs(),
       static_cast<long long>(st.cleanForMs), static_cast<long long>(st.nextReprobeInMs),
       s.pathAdaptation.ceilingBps() / 1e6, s.pathAdaptation.agreedDeliveredBps() / 1e6,
       s.pathAdaptation.delayTrend().growthMsPerS(), s.pathAdaptation.echoMissing(), st.planner);
}

// The planner's decision, carried out by the governor: the climb guard and the path's ceiling
// beside any action, then a step down or a reprobe.
void HostServer::carryOutPathAction(HostSession& session, const std::string& sid, int64_t now,
                                    const PathAction& action, const PathView& view,
                                    const PathSample& sample, const RttEstimate& rtt) {
  HostSession* s = &session;
  // A negative ceiling means leave it as it is; 0 and above is set, whatever kind of action comes
  // with it.
  if (action.ceilingBps >= 0) {
    s->congCtrl.setCongestionCeiling(action.ceilingBps, "CONGESTION_CEILING",
                                     action.ceilingWireBps);
    QLOG(1, kTag,
         "PATH-CEILING sid=%s trigger=%s tier=%d ceiling=%.2fMbps rtt=%.0fms base=%.0fms "
         "congestedAt=%.2fMbps",
         sid.c_str(), action.ceilingTrigger, view.tierIndex, action.ceilingBps / 1e6, rtt.trendMs,
         s->pathAdaptation.longBaseMs(), s->pathAdaptation.congestedAtBps() / 1e6);
  }
  if (action.kind == PathAction::Kind::kDowngrade) {
    const int32_t before = view.tierIndex;
    const CongCtrl::TierChange change = s->congCtrl.changeTier(action.step, now, action.reason);
    const int32_t after = s->congCtrl.getTierIndex();
    // A deferred step did not move the tier. The adaptation is told when the cooldown ends, and
    // retryInMs is held at 0 if that time has already passed.
    if (change == CongCtrl::TierChange::kDeferred) {
      // The recovery cooldown holds the step; it is asked again once the cooldown ends.
      const int64_t until = s->congCtrl.recoveryWindows().cooldownUntilMs;
      s->pathAdaptation.noteDeferred(now, until);
      QLOG(
          1, kTag,
          "PATH-CONGESTION sid=%s trigger=%s step=%+d reason=%s tier=%d deferred=recovery-cooldown "
          "retryInMs=%lld ceiling=%.2fMbps",
          sid.c_str(), action.trigger, action.step, action.reason, before,
          static_cast<long long>(std::max<int64_t>(0, until - now)),
          s->pathAdaptation.ceilingBps() / 1e6);
    }
    // The tier is compared before and after because changeTier may leave it where it was;
    // noteDowngrade is for a real move.
    if (after != before) {
      s->pathAdaptation.noteDowngrade(now);
      QLOG(1, kTag,
           "PATH-CONGESTION sid=%s trigger=%s step=%+d reason=%s tier=%d->%d delivered=%.2fMbps "
           "rtt=%.0fms base=%.0fms lost=%.0f/%.0f frozenMs=%.0f qAge=%u",
           sid.c_str(), action.trigger, action.step, action.reason, before, after,
           action.deliveredBps / 1e6, rtt.trendMs, s->pathAdaptation.longBaseMs(),
           sample.framesLost, sample.framesOk + sample.framesLost,
           sample.viewerFrozen ? sample.freezeAgeMs : 0.0, sample.senderQueueAgeMs);
    }
  } else if (action.kind == PathAction::Kind::kReprobe) {
    // This prepares the reprobe; the caller starts it once the lock is free. The rate stored here
    // is the one probePlanFor reads for a phase other than 0, so it has to be in place before
    // startProbe runs.
    s->congCtrl.beginReprobe();
    s->pathAdaptation.noteReprobeStarted(now, view.tierIndex, action.phase);
    s->probePlannedBps = action.probeSustainedBps;
    QLOG(1, kTag, "PATH-REPROBE sid=%s phase=%s trigger=%s tier=%d rtt=%.0fms train=%.2fMbps",
         sid.c_str(), probePhaseName(action.phase), action.trigger, view.tierIndex, rtt.trendMs,
         action.probeSustainedBps / 1e6);
  }
}

}  // namespace quendix::host
