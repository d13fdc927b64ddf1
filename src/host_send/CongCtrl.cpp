/*
 * Governs a session's video budget: it combines a row of the tier table with the viewer's feedback
 * and a path ceiling into one bitrate, frame rate, parity share and pace. snapshot() does the
 * arithmetic; applyDecision() compares the outcome with the last decision and passes on real
 * changes. The shared state s_ is used under a mutex that one thread may enter again through
 * nested Scopes. Callbacks are not called in place: they are queued as callouts and run once the
 * outermost Scope has released the mutex.
 */
#include "host_send/CongCtrl.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "foundation/Logger.h"
#include "host_send/CongCtrlInternal.h"
#include "host_send/FramePacketiser.h"
#include "host_send/LockOrder.h"

namespace quendix::host {

// Has no default case, so a compiler can warn when a new stage is left out. The "?" is for a
// number outside the enum, which a cast from int32_t could produce.
const char* startupStateName(StartupState state) {
  switch (state) {
    case StartupState::Created:
      return "Created";
    case StartupState::Signaled:
      return "Signaled";
    case StartupState::RouteReady:
      return "RouteReady";
    case StartupState::ProbeRunning:
      return "ProbeRunning";
    case StartupState::ProfileSelected:
      return "ProfileSelected";
    case StartupState::WaitingInitialIdr:
      return "WaitingInitialIdr";
    case StartupState::Settled:
      return "Settled";
  }
  return "?";
}

// Starts from the first tier row's rate and the configured reset bounds, the same values reset()
// goes back to.
CongCtrl::CongCtrl(platform::Clock& clock, CongCtrlCallbacks callbacks,
                   const net::CongCtrlConfig& config)
    : clock_(clock), config_(config), callbacks_(std::move(callbacks)) {
  s_.videoBps = config_.wanTierTable[0].videoBps;
  s_.minBps = config_.resetMinBitrateBps;
  s_.maxBps = config_.resetMaxBitrateBps;
  s_.networkRttMs = config_.resetNetworkRttMs;
}

// Called with the mutex held once (the outermost scope of this thread). Callouts leave in the
// order they were queued: while one thread delivers, others only add to the outbox.
void CongCtrl::releaseOutermost() const {
  // When another delivery is under way, this thread leaves its callouts in the outbox and returns;
  // the delivering thread's loop picks them up. That also covers a callback that calls back into
  // the governor.
  if (outbox_.empty() || delivering_) {
    mutex_.unlock();
    lockRankPop(LockRank::kCongCtrl);
    return;
  }
  delivering_ = true;
  std::vector<Callout> batch;
  while (!outbox_.empty()) {
    // The batch is empty at this point, so the swap takes the whole outbox and leaves an empty one
    // for callouts that arrive during delivery.
    batch.swap(outbox_);
    mutex_.unlock();
    lockRankPop(LockRank::kCongCtrl);
    deliver(batch);
    batch.clear();
    // The rank is pushed before locking and popped after unlocking, so the lock-order record
    // covers the whole time the mutex is held.
    lockRankPush(LockRank::kCongCtrl);
    mutex_.lock();
  }
  delivering_ = false;
  mutex_.unlock();
  lockRankPop(LockRank::kCongCtrl);
}

// Runs with the mutex free, so a callback may use the governor's public methods. A callback that
// was not set is passed over and its callout is dropped.
void CongCtrl::deliver(std::vector<Callout>& batch) const {
  for (const Callout& c : batch) {
    switch (c.kind) {
      case Callout::Kind::kApply:
        if (callbacks_.onApply) callbacks_.onApply(c.decision, c.text);
        break;
      case Callout::Kind::kIdrRequest:
        if (callbacks_.onIdrRequest) callbacks_.onIdrRequest(c.text);
        break;
      case Callout::Kind::kRateControlMode:
        if (callbacks_.onRateControlMode) callbacks_.onRateControlMode(c.text, c.value);
        break;
      case Callout::Kind::kProfileName:
        if (callbacks_.onProfileName) callbacks_.onProfileName(c.text);
        break;
      case Callout::Kind::kStartupEvent:
        if (callbacks_.onStartupEvent) {
          callbacks_.onStartupEvent(static_cast<StartupState>(c.value), c.text);
        }
        break;
    }
  }
}

namespace {

// The governor's lines at `level`; formatted only when the logger writes that level.
void logAt(int level, const char* format, va_list args) {
  Logger& logger = Logger::instance();
  if (logger.level() < level) return;
  char buffer[kLogBufferBytes];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  // The finished text goes through "%s" so that a percent sign in it is not read as a format
  // again. Text longer than the buffer is cut off by vsnprintf.
  logger.logMessage(level, kLogTag, "%s", buffer);
}

}  // namespace

void CongCtrl::log(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  logAt(2, format, args);
  va_end(args);
}

// Tier moves at the basic level, so that a session's tier timeline reads from a default log.
void CongCtrl::logMove(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  logAt(1, format, args);
  va_end(args);
}

void CongCtrl::queueStartupEvent(StartupState state, const std::string& reason) {
  // The event store has a fixed size; once it is full, further events are dropped until
  // flushPendingEvents() empties it.
  if (s_.pendingEventCount >= static_cast<int32_t>(s_.pendingEvents.size())) return;
  s_.pendingEvents[s_.pendingEventCount++] = {state, reason};
}

// Returns the measurements, tier and recovery windows to their starting values. The startup stage,
// session id, path family, bootstrap settings and last decision are kept, so the next
// applyDecision() still compares with what was handed out before the reset.
void CongCtrl::reset() {
  Scope scope(*this);
  const int64_t t = nowMs();
  // Only a grace period that was set before is extended; a reset does not open one by itself.
  if (s_.pipelineResetUntilMs > 0) {
    s_.pipelineResetUntilMs = t + kPipelineGraceMs;
    log("reset() — refreshed pipeline grace to +5s");
  }
  log("reset() called — pipelineResetUntil_=%s",
      s_.pipelineResetUntilMs != 0 ? "ACTIVE (refreshed)" : "0");

  // The sender-limited flag and the viewer's ceiling are left as they were: the next sample
  // replaces them.
  s_.inputs = CongestionInputs{.senderLimited = s_.inputs.senderLimited,
                               .congestionCeilingBps = s_.inputs.congestionCeilingBps};
  s_.pathCeilingBps = 0;
  // An index of -1 means no tier: snapshot() then reports no tier figures, and
  // setCongestionCeiling() stores its value without applying it.
  s_.tierIndex = -1;
  s_.tierName.clear();
  s_.capacityBps = s_.burstBps = s_.confidence = 0;
  s_.probeRttMs = 0;
  s_.videoBps = config_.wanTierTable[0].videoBps;
  s_.fps = s_.fpsCap = kResetFps;
  s_.minBps = config_.resetMinBitrateBps;
  s_.maxBps = config_.resetMaxBitrateBps;

  s_.rttTrendMs = s_.rttMinBaseMs = s_.rttFloorMs = 0;
  s_.rttHistory.clear();
  s_.rttMinWindow.clear();
  s_.rttRatio = 1.0;
  s_.rttSamples = 0;
  s_.owdBaseMs = 0;
  s_.owdBaseSet = false;
  s_.owdDeltaMs = s_.owdTrendMs = 0;
  s_.feedbackHistory.clear();
  s_.fecPercent = kResetFecPercent;

  s_.recoveryEvidenceMs = s_.episodeOpenedMs = s_.episodeUntilMs = 0;
  s_.suppressUntilMs = 0;
  s_.suppressReason.clear();
  s_.postProbeQuietUntilMs = s_.cooldownUntilMs = 0;
  s_.selfHealEvidenceSinceMs = 0;
  s_.selfHealEvidenceReason.clear();
  s_.stormGuardUntilMs = 0;
  probeState_.store(0);
  {
    // The nack lock is taken inside the governor's mutex here. Taking the two in the opposite
    // order elsewhere could deadlock.
    LockRankScope rank(LockRank::kNack);
    std::lock_guard lock(nackMutex_);
    nack_ = NackState{};
  }
  s_.moveInProgress = false;
  s_.probeWindowStartMs = s_.probeWindowLengthMs = 0;
  s_.shadowEstimateBps = s_.shadowActualBps = s_.shadowError = s_.shadowErrorAvg = 0;
  s_.shadowCount = 0;
  s_.shadowOptimistic = false;
  s_.shadowFloorBps = 0;
  s_.shadowLastMs = 0;
  s_.shadowBackoff = 0;

  s_.networkRttMs = config_.resetNetworkRttMs;
  s_.graceUntilMs = 0;
  s_.reprobeActive = false;
  s_.floorEnteredMs = 0;
  s_.rttFpsFloor = 0;
  s_.isWanProfile = false;
  s_.deadline = DeadlinePacingState{};
  s_.deadlineCleanSinceMs = s_.deadlineSoftSinceMs = s_.deadlineLastChangeMs = 0;
  s_.deadlineLastLogMs = s_.deadlineActiveSinceMs = 0;
}

// Moves to a tier as a fresh start: it clears both congestion ceilings, restarts the grace period
// and notes the time of the change. applySoftProfile() swaps the tier's figures only and leaves
// all of that alone.
void CongCtrl::applyStructuralProfile(int32_t index, double capacityBps) {
  Scope scope(*this);
  if (index < 0 || index >= net::kWanTierCount) {
    log("Profile STRUCTURAL apply rejected: idx=%d outside the tier table", index);
    return;
  }
  // Rows beyond the floor index are valid input but are never selected; they end up at the floor
  // row.
  const int32_t idx = std::min(index, net::kWanFloorIndex);
  const net::WanTier& tier = row(idx);
  const int64_t t = nowMs();
  s_.tierIndex = idx;
  s_.tierName = tier.name;
  s_.videoBps = tier.videoBps;
  s_.minBps = tier.minBps;
  s_.maxBps = tier.maxBps;
  s_.inputs.congestionCeilingBps = 0;
  s_.pathCeilingBps = 0;
  resetSelfHealEvidence("structural-profile-change", t);
  s_.rttFpsFloor = 0;
  s_.fps = s_.fpsCap = tier.fps;
  s_.lastApplyMs = t;
  s_.isWanProfile = true;
  s_.fecPercent = tier.fecPercent;
  s_.graceUntilMs = t + config_.profileGraceMs;
  logMove("WAN tier applied: %s videoBr=%.1fMbps fec=%d%% vbv=%dkbit grace=%dms", tier.name,
          tier.videoBps / 1e6, tier.fecPercent, tier.vbvKbits, config_.profileGraceMs);
  // The entry time is written only when it is 0, so applying the floor tier again keeps the first
  // time and the age logged on exit covers the whole stay.
  if (idx == net::kWanFloorIndex && s_.isWanProfile && s_.floorEnteredMs == 0) {
    s_.floorEnteredMs = t;
    log("WAN FLOOR ENTRY: tier=%s t=%lld", tier.name, static_cast<long long>(t));
  } else if (idx != net::kWanFloorIndex && s_.floorEnteredMs != 0) {
    log("WAN FLOOR EXIT: tier=%s ageMs=%lld", tier.name,
        static_cast<long long>(t - s_.floorEnteredMs));
    s_.floorEnteredMs = 0;
  }
  log("Profile STRUCTURAL apply — full reset (FPS=%d, mode=ACTIVE)", s_.fps);
  // A capacity of 0 or less means the caller has no new figure, and the known one is kept.
  if (capacityBps > 0) s_.capacityBps = capacityBps;
  resetShadowCadence("profile-change-structural");
  queue({Callout::Kind::kProfileName, {}, s_.tierName, 0});
}

void CongCtrl::applySoftProfile(int32_t index, double capacityBps) {
  Scope scope(*this);
  if (index < 0 || index >= net::kWanTierCount) {
    log("Profile SOFT apply rejected: idx=%d outside the tier table", index);
    return;
  }
  const int32_t idx = std::min(index, net::kWanFloorIndex);
  const net::WanTier& tier = row(idx);
  // Copied before tierName is overwritten, since the log line shows both names.
  const std::string oldName = s_.tierName;
  s_.tierIndex = idx;
  s_.tierName = tier.name;
  s_.videoBps = tier.videoBps;
  s_.minBps = tier.minBps;
  s_.maxBps = tier.maxBps;
  s_.fps = s_.fpsCap = tier.fps;
  s_.rttFpsFloor = 0;
  s_.isWanProfile = true;
  s_.fecPercent = tier.fecPercent;
  log("Profile SOFT apply: %s → %s (FPS=%d, ceiling/content/grace preserved)", oldName.c_str(),
      tier.name, s_.fps);
  if (capacityBps > 0) s_.capacityBps = capacityBps;
  queue({Callout::Kind::kProfileName, {}, s_.tierName, 0});
}

// Works out the budget from the present state without changing it. The order matters: the ceiling
// sets the bitrate, the bitrate sets the frame rate, and both of these with the parity share set
// the pace.
CongCtrlSnapshot CongCtrl::snapshot() const {
  Scope scope(*this);
  CongCtrlSnapshot snap;
  const net::WanTier* tier = s_.tierIndex >= 0 ? &row(s_.tierIndex) : nullptr;
  snap.encoderCeilingBps = saturateU32(s_.maxBps);
  snap.probeCeilingBps =
      s_.capacityBps > 0 ? saturateI32(s_.capacityBps * config_.probeCeilingFactor) : -1;
  // A sender that cannot keep up says nothing of the path: its backlog is the sender's to handle
  // (the gate refuses frames), never a ceiling told to the encoder and taken back a second later.
  const double congestion = congestionCeilingUnderLock();
  snap.congestionCeilingBps = congestion > 0 ? saturateI32(congestion) : -1;

  // Ceilings compare as unsigned, so -1 (none) never wins.
  uint32_t ceiling = snap.encoderCeilingBps;
  // Names the limit that won so far. The comparisons are strict, so on a tie the earlier name
  // stays. Under a WAN profile the probe ceiling is reported but does not limit the rate.
  snap.clamp = "profile";
  if (!s_.isWanProfile && static_cast<uint32_t>(snap.probeCeilingBps) < ceiling) {
    ceiling = static_cast<uint32_t>(snap.probeCeilingBps);
    snap.clamp = "probe";
  }
  // An absent ceiling of -1 becomes 4294967295 as unsigned, which is not below any 32-bit ceiling.
  if (static_cast<uint32_t>(snap.congestionCeilingBps) < ceiling) {
    ceiling = static_cast<uint32_t>(snap.congestionCeilingBps);
    snap.clamp = "congestion";
  }
  uint32_t bitrate = std::min(saturateU32(s_.videoBps), ceiling);
  // A path that carries less than the tier is sent what it carries: the tier's own minimum
  // would hold the rate above it. Never below the last row's rate.
  const bool congestionWon = std::string_view(snap.clamp) == "congestion";
  uint32_t floor = saturateU32(s_.minBps);
  const uint32_t lastRowBps = config_.wanTierTable[net::kWanTierCount - 1].videoBps;
  // With a video rate of 4 Mbps, a tier minimum of 2, a last row of 0.5 and a path ceiling of 1.2,
  // the floor drops from 2 to 0.5 and the result is 1.2 Mbps, not 2.
  if (s_.isWanProfile && congestionWon) floor = std::min(floor, lastRowBps);
  bitrate = std::max(bitrate, floor);
  snap.bitrateBps = bitrate;

  snap.fps = std::min(s_.fps, s_.fpsCap);
  // The floor's rate lifted the video above a path ceiling: at this frame rate its parity (two
  // shards a frame) and headers would cost more than the path carries. Fewer frames fit.
  if (s_.isWanProfile && congestionWon && s_.pathCeilingWireBps > 0 && tier != nullptr) {
    const auto fec = static_cast<uint32_t>(std::max(0, tier->fecPercent));
    // Goes down in steps of two, for example 15, 13, 11. The max keeps the last step from passing
    // kCeilingMinFps, where the loop ends even if the wire rate is still above the ceiling.
    while (snap.fps > kCeilingMinFps &&
           wireBpsFor(bitrate, snap.fps, fec) > s_.pathCeilingWireBps) {
      snap.fps = std::max(kCeilingMinFps, snap.fps - 2);
    }
  }
  snap.fecPercent = s_.fecPercent;
  // A tier with no parity share of its own leaves the session's current value in place.
  if (s_.isWanProfile && tier != nullptr && tier->fecPercent > 0)
    snap.fecPercent = tier->fecPercent;
  if (tier != nullptr) {
    snap.vbvKbits = tier->vbvKbits;
    snap.light = tier->light;
    snap.crfMode = tier->crfMode;
    snap.pacingPolicy = tier->pacingPolicy;
  }
  // Below the tier's minimum the pace follows the bitrate, not the tier's link budget.
  const bool starved = congestionWon && bitrate < s_.minBps;
  // Without a usable link budget the base is the video plus its parity: 2000000 bps at 20 percent
  // gives 2400000.
  double base = (tier != nullptr && tier->linkBps != 0 && !starved)
                    ? static_cast<double>(tier->linkBps)
                    : bitrate * (1.0 + snap.fecPercent / 100.0);
  // Small frames carry two parity shards each and whole datagrams: at the low tiers that is more
  // than the budget's share, and a pace below what every frame needs backs the sender up.
  base = std::max(base, wireBpsFor(bitrate, snap.fps, static_cast<uint32_t>(snap.fecPercent)));
  // The headroom is a share of the base held between two fixed bounds, so that a low rate still
  // gets a useful margin and a high rate does not get an excessive one.
  const double headroom =
      std::clamp(base * kPaceHeadroomShare, kPaceHeadroomMinBps, kPaceHeadroomMaxBps);
  snap.paceBudgetBps = saturateU32(base + headroom);
  snap.targetBps = tier != nullptr ? tier->targetBps : 0;
  snap.linkBps = tier != nullptr ? tier->linkBps : 0;
  if (s_.isWanProfile && starved) snap.linkBps = snap.paceBudgetBps;
  return snap;
}

// Hands a new budget on only if it differs from the last decision. A settled WAN session is held
// back unless moveInProgress marks the call as a runtime move.
void CongCtrl::applyDecision(std::string_view reason) {
  Scope scope(*this);
  // Comes before the hold test, so the deadline state keeps following the feedback even while no
  // budget is passed on.
  updateDeadlinePacing();
  if (s_.isWanProfile && s_.startupState == StartupState::Settled && !s_.moveInProgress) {
    // Kept as designed (fixed quality once settled); logged so field reports show a budget
    // that was computed but not handed to the encoder.
    if (reason != kFeedbackReason) {
      log("DIAG apply held: reason=%.*s tier=%s — settled WAN session applies runtime moves only",
          static_cast<int>(reason.size()), reason.data(), s_.tierName.c_str());
    }
    return;
  }
  const CongCtrlSnapshot snap = snapshot();
  // Stored before the comparison, so lockedSnapshot() shows the newest computed budget even when
  // no decision follows. A held call has returned by now and leaves the old one.
  s_.lastSnapshot = snap;
  ApplyDecision d;
  d.bitrateBps = snap.bitrateBps;
  d.fps = snap.fps;
  d.linkBitrateBps = snap.paceBudgetBps;
  d.fecPercent = snap.fecPercent;
  d.light = snap.light;
  d.crfMode = snap.crfMode;
  d.vbvKbits = snap.vbvKbits;
  d.targetBps = snap.targetBps;
  d.linkBps = snap.linkBps;
  d.pacingPolicy = snap.pacingPolicy;
  // In shadow mode the deadline state is still updated, but the decision keeps its defaults and
  // the sender sees no deadline.
  if (!config_.wanDeadlinePacingShadow) {
    d.deadlineEnabled = s_.deadline.enabled;
    d.deadlineRatioPercent = s_.deadline.ratioPercent;
    d.deadlineClass = s_.deadline.deadlineClass;
    d.strictDeadline = s_.deadline.enabled && s_.deadline.deadlineClass == 1;
  }
  const ApplyDecision& last = s_.lastDecision;
  ApplyDecision compared = d;
  const int64_t brDiff = static_cast<int64_t>(d.bitrateBps) - last.bitrateBps;
  // The difference is measured from the last decision accepted, not from the last one computed, so
  // a slow drift adds up and gets through once it exceeds the tolerance. The other fields must
  // match exactly.
  if (brDiff >= -kApplyToleranceBps && brDiff <= kApplyToleranceBps) {
    compared.bitrateBps = last.bitrateBps;
  }
  if (compared == last) return;

  log("DIAG apply: reason=%.*s br=%u→%u fps=%d→%d fec=%d→%d linkBr=%u→%u vbv=%d light=%d "
      "pacingMode=%d cap=%d preserve=%d deadline=%d ratio=%u class=%d clamp=%s",
      static_cast<int>(reason.size()), reason.data(), last.bitrateBps, d.bitrateBps, last.fps,
      d.fps, last.fecPercent, d.fecPercent, last.linkBitrateBps, d.linkBitrateBps, d.vbvKbits,
      d.light, d.pacingMode, d.cap, d.preserve, d.deadlineEnabled,
      static_cast<unsigned>(d.deadlineRatioPercent), d.deadlineClass, snap.clamp);
  s_.lastDecision = d;
  s_.decisionPending = true;
  s_.pendingReason = std::string(reason);
  // The reason is searched for each keyword as a substring, so the wording of a reason affects
  // behaviour here. The max means a cooldown already running longer is not cut short.
  for (std::string_view keyword : kCooldownKeywords) {
    if (reason.find(keyword) != std::string_view::npos) {
      s_.cooldownUntilMs = std::max(s_.cooldownUntilMs, nowMs() + kTierChangeCooldownMs);
      break;
    }
  }
  // While decisions are deferred, a newer one replaces the one waiting, so only the latest
  // remains.
  if (s_.deferDecisions) {
    s_.pendingDecision = d;
  } else {
    queue({Callout::Kind::kApply, d, std::string(reason), 0});
  }
}

// Turns the stored startup events into callouts in the order they came. They reach the callback
// when the outermost Scope ends, not during this call.
void CongCtrl::flushPendingEvents() {
  Scope scope(*this);
  for (int32_t i = 0; i < s_.pendingEventCount; ++i) {
    CongCtrlState::PendingEvent& e = s_.pendingEvents[i];
    queue({Callout::Kind::kStartupEvent, {}, std::move(e.reason), static_cast<int32_t>(e.state)});
  }
  s_.pendingEventCount = 0;
}

// Takes in one feedback sample: numbers out of range reject it as a whole, times out of range are
// pulled in, and the budget is then worked out again.
void CongCtrl::onCongestionFeedback(const CongestionInputs& in) {
  Scope scope(*this);
  // The viewer's numbers are untrusted: one bad field drops the whole sample.
  const char* bad = nullptr;
  double badValue = 0;
  auto check = [&](const char* name, double v, double max) {
    // Written as a negated test so that NaN is refused as well. Only the first bad field is kept
    // for the log.
    if (bad == nullptr && !(std::isfinite(v) && v >= 0 && v <= max)) {
      bad = name;
      badValue = v;
    }
  };
  check("lossRate", in.lossRate, 1.0);
  check("lossRate5s", in.lossRate5s, 1.0);
  check("congestionCeilingBps", in.congestionCeilingBps, kMaxPlausibleBps);
  if (in.healthState < 0 || in.healthState > 2) {
    bad = bad ? bad : "healthState";
    badValue = in.healthState;
  }
  if (bad != nullptr) {
    log("CONGESTION-FEEDBACK dropped: invalid %s=%g sid=%s", bad, badValue, s_.sessionId.c_str());
    return;
  }
  s_.inputs = in;
  // Times are host steady ms; one from another clock or a forged one must neither keep a
  // window open for ever nor overflow the comparisons.
  const int64_t now = nowMs();
  CongestionInputs& stored = s_.inputs;
  const char* clamped = nullptr;
  long long clampedValue = 0;
  auto clampTime = [&](const char* name, int64_t& field, int64_t latest) {
    const int64_t original = field;
    // Zero stands for no event in nackActiveAt() and recentPressure(), so a negative time reads as
    // none.
    if (field < 0) field = 0;
    if (field > latest) field = latest;
    if (field != original && clamped == nullptr) {
      clamped = name;
      clampedValue = original;
    }
  };
  clampTime("nackActiveUntilMs", stored.nackActiveUntilMs, now + kMaxNackActiveAheadMs);
  clampTime("lastPressureEventMs", stored.lastPressureEventMs, now);
  if (clamped != nullptr) {
    log("CONGESTION-FEEDBACK clamped %s=%lld now=%lld sid=%s", clamped, clampedValue,
        static_cast<long long>(now), s_.sessionId.c_str());
  }
  s_.feedbackHistory.push_back(in.lossRate);
  // Drops the oldest loss rate once the history is over its limit, which keeps memory bounded
  // however long the session lasts.
  if (s_.feedbackHistory.size() > kFeedbackHistoryMax) s_.feedbackHistory.pop_front();
  applyDecision(kFeedbackReason);
}

// Takes only the nack lock, so the caller does not wait for a thread that is busy in the governor.
void CongCtrl::setNackState(const NackState& nack) {
  LockRankScope rank(LockRank::kNack);
  std::lock_guard lock(nackMutex_);
  nack_ = nack;
}

int32_t CongCtrl::nackCountUnderLock() const {
  LockRankScope rank(LockRank::kNack);
  std::lock_guard lock(nackMutex_);
  return nack_.nackCount;
}

void CongCtrl::setSessionId(std::string sid) {
  Scope scope(*this);
  s_.sessionId = std::move(sid);
}

void CongCtrl::setPathFamily(int32_t family) {
  Scope scope(*this);
  s_.pathFamily = family;
}

void CongCtrl::setBootstrap(const BootstrapSettings& bootstrap) {
  Scope scope(*this);
  s_.bootstrap = bootstrap;
}

void CongCtrl::advanceStartupState(StartupState state) {
  Scope scope(*this);
  // Later stages belong to the probe and keyframe paths, which keep their own bookkeeping.
  if (state > StartupState::RouteReady) {
    log("STARTUP-STATE advance ignored: state=%d is not a session stage", static_cast<int>(state));
    return;
  }
  // Moves forward only: a Signaled that arrives after RouteReady changes nothing.
  if (state > s_.startupState) s_.startupState = state;
}

double CongCtrl::videoBitrate() const {
  Scope scope(*this);
  return s_.videoBps;
}

// Returns the rate in effect, the lower of rate and cap: 60 with a cap of 30 gives 30. getFps()
// returns the rate without the cap.
int32_t CongCtrl::currentFps() const {
  Scope scope(*this);
  return std::min(s_.fps, s_.fpsCap);
}

int32_t CongCtrl::crf() const {
  Scope scope(*this);
  return s_.tierIndex >= 0 ? row(s_.tierIndex).crf : config_.visualCrf;
}

int32_t CongCtrl::vbvKbits() const {
  Scope scope(*this);
  return s_.tierIndex >= 0 ? row(s_.tierIndex).vbvKbits : kNoTierVbvKbits;
}

// Returns the budget stored by the last applyDecision() that was not held, whereas snapshot()
// computes one from the state of the moment.
CongCtrlSnapshot CongCtrl::lockedSnapshot() const {
  Scope scope(*this);
  return s_.lastSnapshot;
}

ApplyDecision CongCtrl::lastDecision() const {
  Scope scope(*this);
  return s_.lastDecision;
}

int32_t CongCtrl::getTierIndex() const {
  Scope scope(*this);
  return s_.tierIndex;
}

std::string CongCtrl::getTierName() const {
  Scope scope(*this);
  return s_.tierName;
}

double CongCtrl::getCapacity() const {
  Scope scope(*this);
  return s_.capacityBps;
}

double CongCtrl::getConfidence() const {
  Scope scope(*this);
  return s_.confidence;
}

// Since reset() stores 0 in probeState_, this stays true after a reset until the state becomes 3.
bool CongCtrl::probeBusy() const {
  Scope scope(*this);
  return s_.probeActive || s_.reprobePending || probeState_.load() != 3;
}

double CongCtrl::getRttTrend() const {
  Scope scope(*this);
  return s_.rttTrendMs;
}

int32_t CongCtrl::getNetworkRttMs() const {
  Scope scope(*this);
  return s_.networkRttMs;
}

int32_t CongCtrl::getFps() const {
  Scope scope(*this);
  return s_.fps;
}

int32_t CongCtrl::getFpsCap() const {
  Scope scope(*this);
  return s_.fpsCap;
}

int32_t CongCtrl::getFecPercent() const {
  Scope scope(*this);
  return s_.fecPercent;
}

double CongCtrl::getCongestionCeiling() const {
  Scope scope(*this);
  return congestionCeilingUnderLock();
}

// Combines the viewer's ceiling with the path's, where 0 means none. With 5 and 3 Mbps the result
// is 3; with 0 and 3 it is also 3, which a plain min would turn into 0.
double CongCtrl::congestionCeilingUnderLock() const {
  const double a = s_.inputs.congestionCeilingBps;
  const double b = s_.pathCeilingBps;
  if (a > 0 && b > 0) return std::min(a, b);
  return a > 0 ? a : b;
}

// Sets the path's ceiling and applies it at once when a tier is active. A value that is not
// finite, negative or implausibly high counts as no ceiling, and without a video ceiling the wire
// rate is cleared too.
void CongCtrl::setCongestionCeiling(double bps, std::string_view reason, double wireBps) {
  Scope scope(*this);
  if (!std::isfinite(bps) || bps < 0 || bps > kMaxPlausibleBps) bps = 0;
  if (!std::isfinite(wireBps) || wireBps < 0 || wireBps > kMaxPlausibleBps || bps == 0) {
    wireBps = 0;
  }
  // An unchanged pair returns early, so a caller may repeat the same ceiling without causing
  // another decision.
  if (bps == s_.pathCeilingBps && wireBps == s_.pathCeilingWireBps) return;
  s_.pathCeilingBps = bps;
  s_.pathCeilingWireBps = wireBps;
  if (s_.tierIndex < 0) return;
  const bool wasMoving = s_.moveInProgress;
  // Marks the call as a runtime move, since applyDecision() would otherwise hold it in a settled
  // WAN session. The former value is put back so that a move already in progress keeps its mark.
  s_.moveInProgress = true;
  applyDecision(reason);
  s_.moveInProgress = wasMoving;
}

// Null goes back to the built-in planner, so planner_ is not null after this call. Only the
// pointer is stored: an attached planner must outlive its use here.
void CongCtrl::attachPlanner(TierPlanner* planner) {
  Scope scope(*this);
  planner_ = planner != nullptr ? planner : &ownPlanner_;
}

bool CongCtrl::isWanProfileLocked() const {
  Scope scope(*this);
  return s_.isWanProfile;
}

int32_t CongCtrl::getHealthState() const {
  Scope scope(*this);
  return s_.inputs.healthState;
}

bool CongCtrl::nackActive() const {
  Scope scope(*this);
  return nackActiveAt(nowMs());
}

bool CongCtrl::recentSelfHealEvidence() const {
  Scope scope(*this);
  return recentEvidence(nowMs(), kRecentEvidenceMs);
}

bool CongCtrl::recentEvidence(int64_t now, int64_t windowMs) const {
  return s_.recoveryEvidenceMs > 0 && now - s_.recoveryEvidenceMs < windowMs;
}

// At time 10000 with a window of 2000, an event at 8500 is recent and one at 8000 no longer is.
// Feedback times are capped at the time they arrive, so a stored event does not lie in the future.
bool CongCtrl::recentPressure(int64_t now, int64_t windowMs) const {
  return s_.inputs.lastPressureEventMs > 0 && now - s_.inputs.lastPressureEventMs < windowMs;
}

bool CongCtrl::nackActiveAt(int64_t now) const {
  return s_.inputs.nackActiveUntilMs > 0 && now < s_.inputs.nackActiveUntilMs;
}

int32_t CongCtrl::nackCountLocked() const { return nackCountUnderLock(); }

StartupState CongCtrl::startupState() const {
  Scope scope(*this);
  return s_.startupState;
}

// Copies the windows under one Scope, so they all belong to the same moment, which separate getter
// calls could not promise.
RecoveryWindows CongCtrl::recoveryWindows() const {
  Scope scope(*this);
  RecoveryWindows w;
  w.cooldownUntilMs = s_.cooldownUntilMs;
  w.suppressUntilMs = s_.suppressUntilMs;
  w.suppressReason = s_.suppressReason;
  w.episodeOpenedMs = s_.episodeOpenedMs;
  w.episodeUntilMs = s_.episodeUntilMs;
  w.stormGuardUntilMs = s_.stormGuardUntilMs;
  w.recoveryEvidenceMs = s_.recoveryEvidenceMs;
  w.pipelineResetUntilMs = s_.pipelineResetUntilMs;
  w.postProbeQuietUntilMs = s_.postProbeQuietUntilMs;
  w.shadowBackoff = s_.shadowBackoff;
  w.lastPressureEventMs = s_.inputs.lastPressureEventMs;
  return w;
}

}  // namespace quendix::host
