// Resolution of incomplete frames, NACKs, repair holds and the tick of FrameReceiver.
#include <algorithm>
#include <array>

#include "foundation/Logger.h"
#include "receiver/FecDecoding.h"
#include "receiver/FrameReceiver.h"
#include "receiver/RepairTiming.h"

namespace quendix::viewer {
namespace {

constexpr int64_t kNsPerMs = 1000000;

// The fraction below one nanosecond is cut off, so 2.5 ms becomes 2500000 ns.
int64_t msToNs(double ms) { return static_cast<int64_t>(ms * static_cast<double>(kNsPerMs)); }
double ageMs(int64_t nowNs, int64_t sinceNs) {
  return static_cast<double>(nowNs - sinceNs) / static_cast<double>(kNsPerMs);
}

// Clamps before the cast, because converting a double outside the 16-bit range is undefined in
// C++. An age of 70000 ms is recorded as 65535.
uint16_t clampAge(double ms) {
  if (ms < 0) return 0;
  if (ms > 65535) return 65535;
  return static_cast<uint16_t>(ms);
}

// Recovers the 16-bit wire number from the extended one: 65537 gives 1. Two frames 65536 apart
// share it, so lookups in here use the extended number and this value goes into requests, events
// and log lines.
uint16_t low16(uint64_t ext) { return static_cast<uint16_t>(ext & 0xFFFF); }

// At most 8 numbers; also avoids a false -Warray-bounds that GCC 12 raises for std::sort here.
template <size_t N>
void sortFirst(std::array<uint64_t, N>& values, size_t count) {
  // Insertion sort: larger values move one place up until `v` fits. For 5, 3, 4 the first pass
  // gives 3, 5, 4 and the second 3, 4, 5. With a count of 0 or 1 the loop does not run.
  for (size_t i = 1; i < count; ++i) {
    const uint64_t v = values[i];
    size_t j = i;
    for (; j > 0 && values[j - 1] > v; --j) values[j] = values[j - 1];
    values[j] = v;
  }
}

}  // namespace

// Resolves pending frames that newer traffic has overtaken by enough distance and that are also
// old enough. The numbers are collected first and resolved afterwards, because resolveFrame
// empties slots of the array being walked here.
void FrameReceiver::nackScan(uint64_t newExt) {
  if (pendingCount_ == 0) return;
  const double normalAge = scanNormalAgeMs(rttMs_);
  const double stallAge = scanStallAgeMs(inLossStall(), rttMs_);
  const uint64_t minDistance = scanMinDistance(rttMs_);
  const int64_t now = nowNs();
  std::array<uint64_t, kMaxPending> selected{};
  size_t count = 0;
  for (const PendingSlot& slot : pending_) {
    // The order of the tests matters: the numbers are unsigned, so subtracting a slot number of 12
    // from a newExt of 10 would wrap to a huge distance and pass the minimum.
    if (!slot.used || slot.ext >= newExt || newExt - slot.ext < minDistance) continue;
    // A loss stall changes the age limit of ordinary frames only; a keyframe keeps the normal one.
    const double limit = slot.frame.keyframe ? normalAge : stallAge;
    if (ageMs(now, slot.frame.firstArrivalNs) >= limit) selected[count++] = slot.ext;
  }
  // Oldest first, since delivery is in sequence order and a newer frame resolved earlier would
  // meet a gap that the older one could have closed.
  sortFirst(selected, count);
  for (size_t i = 0; i < count; ++i) resolveFrame(selected[i], ResolveReason::kDistanceAge);
}

// Makes room when all slots are taken, by resolving frames instead of discarding them: a victim
// may still be handed on through parity or move to repair_.
void FrameReceiver::evictOverflow() {
  if (pendingCount_ < kMaxPending) return;
  std::array<uint64_t, kMaxPending> order{};
  size_t count = 0;
  for (const PendingSlot& slot : pending_) {
    if (slot.used) order[count++] = slot.ext;
  }
  sortFirst(order, count);
  while (pendingCount_ >= kMaxPending && count > 0) {
    // Picks the oldest frame that is not a keyframe. With keyframe 10, P-frame 11 and keyframe 12
    // the pick is 11; when only keyframes are left, index 0 stands and the oldest of them goes. A
    // number no longer pending is picked too, which merely removes it from the list, as
    // resolveFrame ignores it.
    size_t pick = 0;
    for (size_t i = 0; i < count; ++i) {
      const PendingSlot* slot = findPending(order[i]);
      if (slot == nullptr || !slot->frame.keyframe) {
        pick = i;
        break;
      }
    }
    const uint64_t ext = order[pick];
    // Closes the hole left by the pick and keeps the rest sorted. The ranges overlap, which
    // std::copy permits because the destination starts before the source.
    std::copy(order.begin() + pick + 1, order.begin() + count, order.begin() + pick);
    --count;
    resolveFrame(ext, ResolveReason::kOverflow);
  }
}

bool FrameReceiver::rebuildableNow(PendingFrame& frame) {
  if (frame.dataReceived == frame.dataCount) return true;
  blocksForParity(frame);
  // The frame stays where it is whatever the answer, so blocks just made for the parity check have
  // to enter the held-bytes total now.
  reaccount(frame);
  return parityCanRebuild(frame);
}

// Scheme 0 is decoded as Reed-Solomon, any other value as XOR parity. On false the caller still
// owns the frame and may go on to NACK it.
bool FrameReceiver::recoverFromParity(PendingFrame& frame, uint16_t seq, FinalizedFrame& out) {
  blocksForParity(frame);
  const bool complete = frame.parityScheme == 0 ? rebuildReedSolomon(frame, shardPool_)
                                                : rebuildXorParity(frame, shardPool_);
  return complete && assembleFromData(frame, seq, out);
}

// Takes a pending frame out of its slot and settles it in one of three ways: passed to finalize,
// given up and marked completed, or moved to repair_ with a NACK. An unknown number is ignored, so
// callers may work from lists that have gone stale.
void FrameReceiver::resolveFrame(uint64_t ext, ResolveReason reason) {
  PendingSlot* slot = findPending(ext);
  if (slot == nullptr) return;
  PendingFrame frame = takePending(*slot);
  const uint16_t seq = low16(ext);

  FinalizedFrame out;
  if (frame.dataReceived == frame.dataCount && assembleFromData(frame, seq, out)) {
    markCompleted(ext);
    recycle(std::move(frame));
    // finalize can refuse the frame, so the delivered counter follows its result, not the
    // successful assembly.
    if (finalize(std::move(out), ext)) count(counters_.framesDelivered);
    return;
  }
  if (recoverFromParity(frame, seq, out)) {
    markCompleted(ext);
    recycle(std::move(frame));
    out.fecRecovered = true;
    if (finalize(std::move(out), ext)) {
      count(counters_.framesDelivered);
      count(counters_.framesRecovered);
    }
    return;
  }

  // Unrecoverable for now.
  const int64_t now = nowNs();
  if (hasDelivered_ && ext <= lastDelivered_) {
    // Behind a keyframe delivered since (or, for a keyframe, at or before the last frame
    // delivered): it can never be handed on and nothing delivered depends on it, so holding,
    // breaking or NACKing would only stall the newer chain.
    countLost(ext);
    lastLossAtNs_ = now;
    markCompleted(ext);
    recycle(std::move(frame));
    return;
  }
  LossRecord loss;
  // Read before lastLossAtNs_ is set below: a recent loss itself counts as a stall, so reading it
  // later would mark this loss as distressed on its own account.
  loss.distress = inLossStall();
  countLost(ext);
  lastLossAtNs_ = now;
  NackRequest request = missingIndices(frame, seq);
  loss.reason = reason;
  loss.missData = static_cast<uint16_t>(request.dataIndices.size());
  loss.missFec = static_cast<uint16_t>(request.fecIndices.size());
  loss.totalData = static_cast<uint16_t>(frame.dataCount);
  loss.ageMs = clampAge(ageMs(now, frame.firstArrivalNs));
  loss.nackPoss = static_cast<bool>(onNack_) && loss.missData + loss.missFec > 0;

  bool hold = false;
  bool replaced = false;
  // A keyframe takes the hold over from whichever frame has it, since it can restart the chain.
  // Another frame gets a hold only if none is active and not too much of it is missing.
  if (loss.nackPoss && frame.keyframe) {
    if (holdActive_) {
      endHold(RepairHoldEvent::kAbandonedConcurrent);
      replaced = true;
    }
    hold = true;
  } else if (loss.nackPoss) {
    // At most half the data shards, rounded down, but at least one: 7 shards allow 3 missing, and
    // a frame of a single shard can still be held.
    const int allowed = std::max(frame.dataCount / 2, 1);
    hold = loss.missData <= allowed && !holdActive_;
  }

  if (hold) {
    const int holdMs = resolutionHoldMs(frame.keyframe, rttMs_);
    if (frame.keyframe && logAllowed()) {
      QLOG(1, "FEC",
           "KEYFRAME-REPAIR-HOLD seq=%u missingData=%d missingFec=%d totalData=%u holdMs=%d "
           "replaced=%d recovery=%d%s",
           seq, loss.missData, loss.missFec, loss.totalData, holdMs, replaced ? 1 : 0,
           idr_.follows(ext) ? 1 : 0, logSuffix());
    }
    enterHold(ext, BreakCause::kFinalizeUnrecoverable, holdMs, loss);
  } else {
    // Without a hold for this loss the chain breaks at once, so waiting on for an earlier frame
    // would serve nothing.
    if (holdActive_) endHold(RepairHoldEvent::kAbandonedConcurrent);
    breakRefChain(seq, BreakCause::kFinalizeUnrecoverable, seq, &loss);
  }

  if (!loss.nackPoss) {
    markCompleted(ext);
    recycle(std::move(frame));
    return;
  }
  count(counters_.framesNacked);
  frame.nacked = true;
  frame.retried = false;
  if (hold) frame.expanded = frame.keyframe;
  frame.nackDeadlineNs = now + msToNs(nackDeadlineMs(frame.expanded, rttMs_));
  // A followed keyframe uses the tracker's deadline in place of the RTT-based one. The missing
  // counts are stored for the later hold and timeout log lines.
  if (idr_.follows(ext)) {
    frame.nackDeadlineNs = idr_.initialNackDeadlineNs;
    idr_.initialNackSent = true;
    idr_.missingData = loss.missData;
    idr_.missingFec = loss.missFec;
    if (logAllowed()) {
      QLOG(1, "FEC", "VIEWER-IDR-NACK display=%u seq=%u data=%d fec=%d stage=initial ageMs=%lld%s",
           display_, seq, idr_.missingData, idr_.missingFec,
           static_cast<long long>((now - idr_.seenAtNs) / kNsPerMs), logSuffix());
    }
  }
  reaccount(frame);  // parity blocks made while trying count from now on
  // The frame waits here even if emitNack refuses the request over budget; tick then retries it or
  // lets it time out.
  repair_[ext] = std::move(frame);
  emitNack(std::move(request));
}

// A frame that completes while an earlier one is still pending but already rebuildable from the
// parity in hand: rebuild and hand the earlier one on first, instead of NACKing shards that are
// not needed and stalling delivery behind a hold. Without a chain to follow (fresh or broken) the
// earlier frame is typically a large keyframe still waiting for its resolution; it goes ahead of
// the small P-frames after it, which would otherwise be handed on without it or dropped.
void FrameReceiver::resolveRebuildableGap(uint64_t ext) {
  // A keyframe ahead of the chain (or any frame on a fresh receiver) goes first even under a
  // hold or a broken chain: it restores the chain and ends the hold.
  std::array<uint64_t, kMaxPending> older{};
  size_t count = 0;
  for (PendingSlot& slot : pending_) {
    if (!slot.used || slot.ext >= ext) continue;
    // Asked before rebuildableNow, which may copy shards into blocks and so is worth running only
    // on eligible frames.
    const bool eligible = !hasDelivered_ || (slot.frame.keyframe && slot.ext > lastDelivered_);
    if (eligible && rebuildableNow(slot.frame)) older[count++] = slot.ext;
  }
  sortFirst(older, count);
  for (size_t i = 0; i < count; ++i) resolveFrame(older[i], ResolveReason::kDistanceAge);

  // Walks forward one frame at a time. With 10 delivered last and ext 13 it tries 11, then 12, and
  // stops before 13, which is the caller's own frame.
  while (hasDelivered_ && !chainBroken_ && !holdActive_ && lastDelivered_ + 1 < ext) {
    const uint64_t next = lastDelivered_ + 1;
    PendingSlot* slot = findPending(next);
    if (slot == nullptr || !rebuildableNow(slot->frame)) return;
    resolveFrame(next, ResolveReason::kDistanceAge);
    // If the frame did not become the last one delivered, the walk ends; otherwise the same number
    // would be tried again.
    if (lastDelivered_ != next) return;
  }
}

// Lists what to ask for. A data shard counts as present either as a block of its own or already in
// its place in the assembly; a parity shard has only its block.
NackRequest FrameReceiver::missingIndices(const PendingFrame& frame, uint16_t seq) const {
  NackRequest request;
  request.frameSeq = seq;
  for (size_t i = 0; i < frame.dataShards.size(); ++i) {
    if (!frame.dataShards[i] && !frame.inAssembly[i]) {
      request.dataIndices.push_back(static_cast<int32_t>(i));
    }
  }
  for (size_t j = 0; j < frame.parityShards.size(); ++j) {
    if (!frame.parityShards[j]) request.fecIndices.push_back(static_cast<int32_t>(j));
  }
  return request;
}

// Starts the hold and keeps the cause and the loss, which tick needs to report the break if the
// deadline passes.
void FrameReceiver::enterHold(uint64_t ext, BreakCause cause, int64_t holdMs,
                              const LossRecord& loss) {
  holdActive_ = true;
  heldSeq_ = ext;
  holdBreakCause_ = cause;
  holdLoss_ = loss;
  holdDeadlineNs_ = nowNs() + holdMs * kNsPerMs;
  if (onRepairHold_) onRepairHold_(RepairHoldEvent::kEntered, low16(ext));
}

// Sends a request if the current one-second window has room. onNack_ is called without a test, so
// callers must have checked that it is set.
void FrameReceiver::emitNack(NackRequest&& request) {
  const int64_t now = nowNs();
  constexpr int64_t kSecondNs = 1000 * kNsPerMs;
  if (nackWindowStartNs_ == 0 || now - nackWindowStartNs_ >= kSecondNs) {
    // Refusals are logged in one line when the next window opens, and before the counters it
    // prints are zeroed.
    if (nacksRefusedInWindow_ > 0) {
      QLOG(1, "FEC", "NACK-BUDGET display=%u refused=%llu sent=%u indices=%u (max %u NACKs, %u "
           "indices a second)", display_, static_cast<unsigned long long>(nacksRefusedInWindow_),
           nacksInWindow_, nackIndicesInWindow_, kMaxNacksPerSecond, kMaxNackIndicesPerSecond);
    }
    nackWindowStartNs_ = now;
    nacksInWindow_ = 0;
    nackIndicesInWindow_ = 0;
    nacksRefusedInWindow_ = 0;
  }
  const size_t indices = request.dataIndices.size() + request.fecIndices.size();
  // A request is refused whole, never trimmed. With 8190 indices used, one of 3 would reach 8193
  // and is refused, while one of 2 still fits.
  if (nacksInWindow_ >= kMaxNacksPerSecond ||
      nackIndicesInWindow_ + indices > kMaxNackIndicesPerSecond) {
    ++nacksRefused_;
    ++nacksRefusedInWindow_;
    return;
  }
  ++nacksInWindow_;
  nackIndicesInWindow_ += static_cast<uint32_t>(indices);
  onNack_(std::move(request));
}

// Only clears the flag and reports the event. The held number, cause and loss stay readable, which
// tick relies on, and breaking the chain is left to the caller.
void FrameReceiver::endHold(RepairHoldEvent event) {
  holdActive_ = false;
  if (onRepairHold_) onRepairHold_(event, low16(heldSeq_));
}

// Moves a pending frame to repair_ and requests its missing shards without trying parity. True
// means the frame was moved, even if the budget refused the request; on false it stays where it
// was.
bool FrameReceiver::nackFrame(uint64_t ext, const char* reasonName) {
  if (!onNack_ || repair_.count(ext) != 0) return false;
  PendingSlot* slot = findPending(ext);
  if (slot == nullptr) return false;
  const uint16_t seq = low16(ext);
  NackRequest request = missingIndices(slot->frame, seq);
  if (request.dataIndices.empty() && request.fecIndices.empty()) return false;
  PendingFrame frame = takePending(*slot);
  const double deadlineMs = nackDeadlineMs(false, rttMs_);
  frame.nacked = true;
  frame.retried = false;
  frame.expanded = false;
  frame.nackDeadlineNs = nowNs() + msToNs(deadlineMs);
  count(counters_.framesNacked);
  if (logAllowed()) {
    QLOG(1, "FEC", "SEQ-GAP-NACK seq=%u data=%zu fec=%zu reason=%s deadlineMs=%d expanded=%d%s",
         seq, request.dataIndices.size(), request.fecIndices.size(), reasonName,
         static_cast<int>(deadlineMs), 0, logSuffix());
  }
  repair_[ext] = std::move(frame);
  emitNack(std::move(request));
  return true;
}

// Defers a frame that arrived past a gap and holds delivery for the first missing one. On false no
// hold was started and the caller has to deal with the gap.
bool FrameReceiver::handleSeqGap(uint64_t expected, uint64_t current, FinalizedFrame& frame) {
  // Expected 20 and current 28 is a gap of 8 and still bridged; 29 is not. The comparison comes
  // before the subtraction, which would wrap for an older frame.
  if (holdActive_ || current <= expected || current - expected > kMaxBridgedGap) return false;
  const uint64_t gap = current - expected;
  const bool knownPending = findPending(expected) != nullptr || repair_.count(expected) != 0;
  if (!knownPending && !onNack_) return false;
  const uint16_t currentSeq = frame.seq;
  if (!deferOutOfOrder(current, frame)) return false;

  bool nackIssued = false;
  bool wholeFrameNack = false;
  bool haveDeadline = false;
  int64_t deadlineNs = 0;
  if (knownPending) {
    // This returns false if the frame is already in repair_, but the lookup below still finds the
    // deadline of its earlier NACK.
    nackIssued = nackFrame(expected, "seq-gap");
    auto it = repair_.find(expected);
    if (it != repair_.end()) {
      haveDeadline = true;
      deadlineNs = it->second.nackDeadlineNs;
    }
  } else {
    // No shard of the frame is held, so nothing enters repair_ for it: tick will not retry this
    // request, and the hold's own deadline limits the wait.
    wholeFrameNack = true;
    count(counters_.framesNacked);
  }

  const int64_t now = nowNs();
  const bool fast = knownPending && !wholeFrameNack && gap <= 2;
  // Aligned with the NACK's own deadline, the hold ends just after a retry would follow anyway.
  const bool deadlineAligned = fast && haveDeadline && deadlineNs > now;
  // The remaining time is cut to whole milliseconds; -1 tells gapHoldMs that there is no deadline
  // to align with.
  const int holdMs = gapHoldMs(fast, deadlineAligned ? (deadlineNs - now) / kNsPerMs : -1, rttMs_);

  LossRecord loss;
  loss.missData = wholeFrameNack ? 1 : 0;
  loss.nackPoss = knownPending || wholeFrameNack;
  loss.distress = inLossStall();
  holdActive_ = true;
  heldSeq_ = expected;
  holdBreakCause_ = BreakCause::kSeqGapDeliver;
  holdLoss_ = loss;
  holdDeadlineNs_ = now + holdMs * kNsPerMs;

  const uint16_t expectedSeq = low16(expected);
  if (logAllowed()) {
    QLOG(1, "FEC",
         "SEQ-GAP-REPAIR-HOLD expected=%u current=%u gap=%llu knownPending=%d nackIssued=%d "
         "wholeFrameNack=%d holdMs=%d fast=%d deadlineAligned=%d deferred=%zu gaps=%u "
         "postClean=%d%s",
         expectedSeq, currentSeq, static_cast<unsigned long long>(gap), knownPending ? 1 : 0,
         nackIssued ? 1 : 0, wholeFrameNack ? 1 : 0, holdMs, fast ? 1 : 0, deadlineAligned ? 1 : 0,
         deferred_.size(), 0u, 0, logSuffix());
  }
  if (wholeFrameNack) {
    if (logAllowed()) {
      QLOG(1, "FEC", "SEQ-GAP-WHOLE-NACK seq=%u current=%u holdMs=%d gaps=%u%s", expectedSeq,
           currentSeq, holdMs, 0u, logSuffix());
    }
    // The single -1 in each list stands for the whole frame, whose shard counts are unknown here.
    // It uses two indices of the budget.
    emitNack(NackRequest{expectedSeq, {-1}, {-1}});
  }
  if (onRepairHold_) onRepairHold_(RepairHoldEvent::kEntered, expectedSeq);
  return true;
}

void FrameReceiver::tick() {
  const int64_t now = nowNs();

  // Expired holds go first, so that the steps below see the broken chain and not a hold that is
  // already over.
  if (holdActive_ && now >= holdDeadlineNs_) {
    endHold(RepairHoldEvent::kExpiredTtl);
    const LossRecord loss = holdLoss_;
    breakRefChain(low16(heldSeq_), holdBreakCause_, low16(heldSeq_), &loss);
  }

  if (pendingCount_ != 0) {
    const bool stalled = inLossStall();
    std::array<uint64_t, kMaxPending> expired{};
    size_t count = 0;
    for (const PendingSlot& slot : pending_) {
      if (!slot.used) continue;
      const PendingFrame& frame = slot.frame;
      double limit = tickLimitMs(frame.keyframe, frame.dataCount, stalled, rttMs_);
      // A followed keyframe is left alone until its guard time, and after that gets at least 250
      // ms: a limit of 120 is raised to 250, one of 400 stays.
      if (idr_.follows(slot.ext)) {
        if (now < idr_.tickGuardUntilNs) continue;
        limit = std::max(250.0, limit);
      }
      if (ageMs(now, frame.firstArrivalNs) > limit) expired[count++] = slot.ext;
    }
    sortFirst(expired, count);
    for (size_t i = 0; i < count; ++i) resolveFrame(expired[i], ResolveReason::kTickTimeout);
  }

  // Tested only after the pending timeouts, since resolving those frames may just have put some
  // into repair_.
  if (repair_.empty()) {
    enforceBudget(-1);
    return;
  }
  // Collected and erased after the loop, because erasing the current entry would invalidate the
  // iterator of the range-for.
  std::vector<uint64_t> unanswered;
  for (auto& [ext, frame] : repair_) {
    if (now < frame.nackDeadlineNs) continue;
    const bool followed = idr_.follows(ext);
    const uint16_t seq = low16(ext);
    // Each frame gets one retry. The flag is set even if the budget refuses it, and a followed
    // keyframe past its final deadline gets none.
    if (!frame.retried && onNack_ && !(followed && now >= idr_.finalDeadlineNs)) {
      frame.retried = true;
      NackRequest request = missingIndices(frame, seq);
      if (!request.dataIndices.empty() || !request.fecIndices.empty()) {
        count(counters_.framesNacked);
        if (followed) {
          idr_.retryNackSent = true;
          idr_.missingData = static_cast<int32_t>(request.dataIndices.size());
          idr_.missingFec = static_cast<int32_t>(request.fecIndices.size());
          if (logAllowed()) {
            QLOG(1, "FEC",
                 "VIEWER-IDR-NACK display=%u seq=%u data=%d fec=%d stage=retry ageMs=%lld%s",
                 display_, seq, idr_.missingData, idr_.missingFec,
                 static_cast<long long>((now - idr_.seenAtNs) / kNsPerMs), logSuffix());
          }
        }
        emitNack(std::move(request));
      }
      if (followed) {
        // After its retry a followed keyframe may wait until the final deadline; other frames get
        // one more ordinary NACK span.
        frame.nackDeadlineNs = idr_.finalDeadlineNs;
      } else {
        frame.nackDeadlineNs = now + msToNs(nackDeadlineMs(frame.expanded, rttMs_));
      }
      continue;
    }
    // Counted already when parity failed it, unless it was NACKed over a gap.
    countLost(ext);
    if (followed) {
      if (logAllowed()) {
        QLOG(1, "FEC",
             "VIEWER-IDR-TIMEOUT display=%u seq=%u ageMs=%lld missingData=%d missingFec=%d "
             "reason=%s%s",
             display_, idr_.rawSeq, static_cast<long long>((now - idr_.seenAtNs) / kNsPerMs),
             idr_.missingData, idr_.missingFec, "give-up", logSuffix());
      }
      // Once it is no longer followed, idrHoldActive stops suppressing keyframe requests.
      idr_.clear();
    }
    lastLossAtNs_ = now;
    unanswered.push_back(ext);
    // A frame behind a keyframe delivered since no longer matters to the chain being followed.
    if (hasDelivered_ && ext < lastDelivered_) continue;
    if (holdActive_) {
      endHold(heldSeq_ == ext ? RepairHoldEvent::kExpiredNack
                              : RepairHoldEvent::kAbandonedConcurrent);
    }
    LossRecord loss;
    loss.distress = true;
    breakRefChain(seq, BreakCause::kNackTimeout, seq, &loss);
  }
  for (uint64_t ext : unanswered) {
    auto it = repair_.find(ext);
    if (it == repair_.end()) continue;
    unaccount(it->second);
    shardPool_.releaseFrame(it->second);
    repair_.erase(it);
    markCompleted(ext);
  }
  enforceBudget(-1);
}

}  // namespace quendix::viewer
