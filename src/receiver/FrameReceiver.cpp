#include "receiver/FrameReceiver.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/Logger.h"

namespace quendix::viewer {
namespace {

// A frame of more than 1,024 data shards (about 1.4 MB) or parity shards is not accepted: the
// host never sends one, and the bound caps what one forged header can make the receiver hold.
constexpr uint16_t kMaxDataShards = 1024;
constexpr uint16_t kMaxParityShards = 1024;
constexpr uint8_t kDisplaySlotMask = 0xC0;
// The VIEWER-SEQ-WRAP line marks a 16-bit wrap: the previous number near the top, the new one
// near zero.
constexpr uint16_t kWrapLogHighRaw = 65000;
constexpr uint16_t kWrapLogLowRaw = 500;
// Keyframe-needed callbacks after a break are at most this often; the request is in flight.
constexpr int64_t kKeyframeNeededIntervalNs = 500 * 1000000LL;
// How long after an unrecoverable loss the receiver counts as stalled.
constexpr int64_t kLossStallNs = 1000 * 1000000LL;
constexpr size_t kKeptAssemblyBytes = 64 * net::kVideoShardBytes;
// An assembly grows to at most twice the data shards received plus this many places, and by
// at least this many at a time; a shard beyond that waits in a block.
constexpr size_t kAssemblySlackShards = 16;
// Budget evictions are logged at most this often, with the number since the last line.
constexpr int64_t kEvictionLogIntervalNs = 1000 * 1000000LL;

size_t footprint(const PendingFrame& frame) {
  return frame.assembly.capacity() + frame.inAssembly.capacity() +
         (frame.dataShards.capacity() + frame.parityShards.capacity()) * sizeof(ShardPtr) +
         static_cast<size_t>(std::max(frame.dataBlocks, 0) + std::max(frame.parityReceived, 0)) *
             sizeof(Shard);
}

uint16_t saturate16(size_t value) { return static_cast<uint16_t>(std::min<size_t>(value, 65535)); }

}  // namespace

FrameReceiver::FrameReceiver(platform::Clock& clock, IdrLifecycle lifecycle,
                             ReceiverBudget budget)
    : clock_(&clock),
      idrLifecycle_(lifecycle == IdrLifecycle::kProcessDefault
                        ? recoveryIdrLifecycleEnabled()
                        : lifecycle == IdrLifecycle::kEnabled),
      budget_(budget) {
  spareFrames_.reserve(kMaxPending);
}

void FrameReceiver::setRttMs(double rttMs) {
  // NaN or infinity would reach the integer casts of the repair timing.
  if (!std::isfinite(rttMs)) return;
  rttMs_ = std::clamp(rttMs, 0.0, kMaxRttMs);
}

void FrameReceiver::setFrameCallbacks(FrameCallback onFrame, NackCallback onNack,
                                      KeyframeNeededCallback onKeyframeNeeded) {
  onFrame_ = std::move(onFrame);
  onNack_ = std::move(onNack);
  onKeyframeNeeded_ = std::move(onKeyframeNeeded);
}

void FrameReceiver::setRefChainBreakCallback(RefChainBreakCallback onRefChainBreak) {
  onRefChainBreak_ = std::move(onRefChainBreak);
}

bool FrameReceiver::inLossStall() const {
  if (!repair_.empty()) return true;
  return lastLossAtNs_ != 0 && nowNs() - lastLossAtNs_ < kLossStallNs;
}

void FrameReceiver::ingest(const uint8_t* datagram, size_t size) {
  std::optional<net::VideoPacketHeader> parsed = net::VideoPacketHeader::read(datagram, size);
  if (!parsed) return;
  net::VideoPacketHeader header = *parsed;
  if (header.dataShards == 0 || header.dataShards > kMaxDataShards ||
      header.parityShards > kMaxParityShards) {
    return;
  }
  header.flags &= static_cast<uint8_t>(~kDisplaySlotMask);

  // Before any duplicate test, so that every stamped datagram is answered.
  if (header.hasWallStamp() && onEchoStamp_ && header.hashOrStamp != 0) {
    onEchoStamp_(header.hashOrStamp);
  }

  uint64_t ext = 0;
  if (!extendSeq(header.frameSeq, ext)) return;
  const uint8_t* shard = datagram + net::kVideoHeaderBytes;
  const size_t shardLength = size - net::kVideoHeaderBytes;

  if (!repair_.empty()) {
    auto it = repair_.find(ext);
    if (it != repair_.end()) {
      storeShard(it->second, header, shard, shardLength);
      completeFromRepair(it);
      enforceBudget(static_cast<int64_t>(ext));
      return;
    }
  }

  const bool dataShard = !header.isParity();
  if (dataShard) count(counters_.dataShardsSeen);
  if (completed_.contains(ext)) {
    if (dataShard) count(counters_.lateShards);
    noteUndeliverable(header.frameSeq);
    return;
  }

  PendingSlot* slot = findPending(ext);
  if (slot == nullptr) {
    // A non-keyframe this far behind finished long ago and was forgotten; reopening it would
    // only resolve it later as a loss (a spurious chain break, or a hold that freezes newer
    // frames). A keyframe may still be worth having.
    if (!header.isKeyframe() && highestStarted_ >= 0 &&
        static_cast<uint64_t>(highestStarted_) - ext > CompletedSet::kCapacity &&
        ext < static_cast<uint64_t>(highestStarted_)) {
      ++staleDropped_;
      if (dataShard) count(counters_.lateShards);
      noteUndeliverable(header.frameSeq);
      return;
    }
    // A keyframe at or before the last frame handed on can never be handed on (a replay, or a
    // copy that lost the race to a newer keyframe): no assembly is opened for it. Unless
    // delivery has stalled and it lies far behind: then it may be the host's own stream, the
    // reference having been moved by frames that never completed.
    if (header.isKeyframe() && hasDelivered_ && ext <= lastDelivered_ && !resyncCandidate(ext)) {
      ++lateKeyframes_;
      if (dataShard) count(counters_.lateShards);
      noteUndeliverable(header.frameSeq);
      return;
    }
    if (highestStarted_ >= 0) {
      const auto prevRaw = static_cast<uint16_t>(highestStarted_ & 0xFFFF);
      if (prevRaw > kWrapLogHighRaw && header.frameSeq < kWrapLogLowRaw && logAllowed()) {
        QLOG(1, "FEC", "VIEWER-SEQ-WRAP prevRaw=%u newRaw=%u extSeq=%llu%s", prevRaw,
             header.frameSeq, static_cast<unsigned long long>(ext), logSuffix());
      }
    }
    if (static_cast<int64_t>(ext) > highestStarted_) highestStarted_ = static_cast<int64_t>(ext);
    nackScan(ext);
    evictOverflow();
    createPending(ext, header);
    slot = findPending(ext);
    if (header.isKeyframe()) onIdrSeen(ext, header.frameSeq);
  }

  storeShard(slot->frame, header, shard, shardLength);
  if (slot->frame.dataReceived == slot->frame.dataCount)
    resolveFrame(ext, ResolveReason::kFastPath);
  enforceBudget(static_cast<int64_t>(ext));
}

bool FrameReceiver::extendSeq(uint16_t raw, uint64_t& ext) {
  if (lastExtSeq_ < 0) {
    ext = raw;
    lastExtSeq_ = raw;
    return true;
  }
  const auto last = static_cast<uint64_t>(lastExtSeq_);
  const auto low = static_cast<uint16_t>(last & 0xFFFF);
  const auto ahead = static_cast<uint16_t>(raw - low);
  if (ahead == 0) {
    ext = last;
  } else if (ahead < 32768) {
    ext = last + ahead;
    lastExtSeq_ = static_cast<int64_t>(ext);
  } else {
    const auto back = static_cast<uint16_t>(low - raw);
    if (back > last) return false;  // before the first number this receiver saw
    ext = last - back;
  }
  return true;
}

void FrameReceiver::storeShard(PendingFrame& frame, const net::VideoPacketHeader& header,
                               const uint8_t* shard, size_t length) {
  if (!header.hasWallStamp() && frame.fnv1a == 0) frame.fnv1a = header.hashOrStamp;
  // A length above a shard's size cannot be right; it counts as not given.
  if (header.lastShardBytes != 0 && header.lastShardBytes <= net::kVideoShardBytes &&
      frame.lastShardBytes == 0) {
    frame.lastShardBytes = header.lastShardBytes;
  }
  const size_t index = header.shardIndex;
  const size_t kept = std::min(length, net::kVideoShardBytes);
  if (!header.isParity()) {
    if (index >= frame.dataShards.size() || frame.inAssembly[index] || frame.dataShards[index]) {
      return;
    }
    if (placeInAssembly(frame, index)) {
      // Each place is written once into a zeroed assembly, so a short shard leaves zeros behind.
      std::memcpy(frame.assembly.data() + index * net::kVideoShardBytes, shard, kept);
      frame.inAssembly[index] = 1;
    } else {
      ShardPtr block = shardPool_.acquire();
      std::memcpy(block->bytes.data(), shard, kept);
      if (kept < net::kVideoShardBytes) {
        std::memset(block->bytes.data() + kept, 0, net::kVideoShardBytes - kept);
      }
      block->length = static_cast<uint16_t>(kept);
      frame.dataShards[index] = std::move(block);
      ++frame.dataBlocks;
    }
    ++frame.dataReceived;
    reaccount(frame);
    return;
  }
  if (index >= frame.parityShards.size() || frame.parityShards[index]) return;
  ShardPtr block = shardPool_.acquire();
  std::memcpy(block->bytes.data(), shard, kept);
  if (kept < net::kVideoShardBytes) {
    std::memset(block->bytes.data() + kept, 0, net::kVideoShardBytes - kept);
  }
  block->length = static_cast<uint16_t>(kept);
  frame.parityShards[index] = std::move(block);
  ++frame.parityReceived;
  reaccount(frame);
}

bool FrameReceiver::placeInAssembly(PendingFrame& frame, size_t index) {
  constexpr size_t kShard = net::kVideoShardBytes;
  const size_t needed = (index + 1) * kShard;
  if (needed <= frame.assembly.size()) return true;
  const size_t k = frame.dataShards.size();
  const size_t arrived = static_cast<size_t>(std::max(frame.dataReceived, 0));
  if (index + 1 > 2 * arrived + kAssemblySlackShards) return false;
  if (needed > frame.assembly.capacity()) {
    const size_t grown = std::max({index + 1, 2 * (frame.assembly.capacity() / kShard),
                                   kAssemblySlackShards});
    frame.assembly.reserve(std::min(k, grown) * kShard);
  }
  frame.assembly.resize(needed);  // the new places are zero
  return true;
}

void FrameReceiver::reaccount(PendingFrame& frame) {
  const size_t now = footprint(frame);
  heldBytes_ = heldBytes_ - frame.accountedBytes + now;
  frame.accountedBytes = now;
}

void FrameReceiver::unaccount(PendingFrame& frame) {
  heldBytes_ -= frame.accountedBytes;
  frame.accountedBytes = 0;
}

void FrameReceiver::enforceBudget(int64_t keep) {
  while (assemblyCount() > budget_.maxAssemblies || heldBytes_ > budget_.maxBytes) {
    if (!evictOldest(keep)) return;
  }
}

bool FrameReceiver::evictOldest(int64_t keep) {
  // The oldest frame that is not a keyframe; a keyframe only when no other frame is left.
  bool found = false;
  bool foundKey = true;
  uint64_t victim = 0;
  auto consider = [&](uint64_t ext, bool keyframe) {
    if (static_cast<int64_t>(ext) == keep) return;
    if (!found || (foundKey && !keyframe) || (foundKey == keyframe && ext < victim)) {
      found = true;
      foundKey = keyframe;
      victim = ext;
    }
  };
  for (const PendingSlot& slot : pending_) {
    if (slot.used) consider(slot.ext, slot.frame.keyframe);
  }
  for (const auto& [ext, frame] : repair_) {
    consider(ext, frame.keyframe);
    // The map is in order: once a frame other than a keyframe was considered, none older follows.
    if (!frame.keyframe && static_cast<int64_t>(ext) != keep) break;
  }
  if (!found) return false;

  PendingFrame frame;
  if (PendingSlot* slot = findPending(victim)) {
    frame = takePending(*slot);
  } else {
    auto it = repair_.find(victim);
    frame = std::move(it->second);
    repair_.erase(it);
  }
  const size_t freed = frame.accountedBytes;
  if (idr_.follows(victim)) idr_.clear();
  recycle(std::move(frame));
  ++budgetEvictions_;
  ++evictionsSinceLog_;
  const int64_t now = nowNs();
  if (!evictionLogged_ || now - lastEvictionLogNs_ >= kEvictionLogIntervalNs) {
    QLOG(1, "FEC",
         "RECEIVER-BUDGET-EVICT display=%u seq=%u keyframe=%d freedBytes=%zu count=%llu "
         "total=%llu assemblies=%zu heldBytes=%zu maxAssemblies=%zu maxBytes=%zu",
         display_, static_cast<unsigned>(victim & 0xFFFF), foundKey ? 1 : 0, freed,
         static_cast<unsigned long long>(evictionsSinceLog_),
         static_cast<unsigned long long>(budgetEvictions_), assemblyCount(), heldBytes_,
         budget_.maxAssemblies, budget_.maxBytes);
    evictionLogged_ = true;
    lastEvictionLogNs_ = now;
    evictionsSinceLog_ = 0;
  }
  return true;
}

FrameReceiver::PendingSlot* FrameReceiver::findPending(uint64_t ext) {
  if (pendingCount_ == 0) return nullptr;
  PendingSlot& recent = pending_[lastPendingHit_];
  if (recent.used && recent.ext == ext) return &recent;
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].used && pending_[i].ext == ext) {
      lastPendingHit_ = i;
      return &pending_[i];
    }
  }
  return nullptr;
}

void FrameReceiver::createPending(uint64_t ext, const net::VideoPacketHeader& header) {
  auto free = std::find_if(pending_.begin(), pending_.end(),
                           [](const PendingSlot& slot) { return !slot.used; });
  if (free == pending_.end()) return;  // the eviction before this keeps one free
  PendingFrame frame;
  if (!spareFrames_.empty()) {
    frame = std::move(spareFrames_.back());
    spareFrames_.pop_back();
  }
  // Per-shard bookkeeping only (9 bytes a data shard, 8 a parity shard): the assembly itself
  // grows with the shards that arrive.
  frame.dataShards.resize(header.dataShards);
  frame.parityShards.resize(header.parityShards);
  frame.assembly.clear();
  frame.inAssembly.assign(header.dataShards, 0);
  frame.dataBlocks = 0;
  frame.accountedBytes = 0;
  frame.dataReceived = 0;
  frame.parityReceived = 0;
  frame.dataCount = header.dataShards;
  frame.parityCount = header.parityShards;
  frame.parityScheme = header.parityScheme;
  frame.width = header.width;
  frame.height = header.height;
  frame.lastShardBytes = 0;
  frame.keyframe = header.isKeyframe();
  frame.ptsMs = header.ptsMs;
  frame.firstArrivalNs = nowNs();
  frame.nacked = false;
  frame.retried = false;
  frame.expanded = false;
  frame.nackDeadlineNs = 0;
  frame.fnv1a = 0;
  free->used = true;
  free->ext = ext;
  free->frame = std::move(frame);
  lastPendingHit_ = static_cast<size_t>(free - pending_.begin());
  ++pendingCount_;
  reaccount(free->frame);
}

bool FrameReceiver::isPending(uint64_t ext) const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [ext](const PendingSlot& slot) { return slot.used && slot.ext == ext; });
}

PendingFrame FrameReceiver::takePending(PendingSlot& slot) {
  slot.used = false;
  --pendingCount_;
  return std::move(slot.frame);
}

void FrameReceiver::recycle(PendingFrame&& frame) {
  unaccount(frame);
  shardPool_.releaseFrame(frame);
  frame.dataBlocks = 0;
  // A spare keeps a P-frame's assembly for reuse, not a large keyframe's.
  if (frame.assembly.capacity() > kKeptAssemblyBytes) std::vector<uint8_t>().swap(frame.assembly);
  if (spareFrames_.size() < kMaxPending) spareFrames_.push_back(std::move(frame));
}

void FrameReceiver::blocksForParity(PendingFrame& frame) {
  for (size_t i = 0; i < frame.dataShards.size(); ++i) {
    if (!frame.inAssembly[i] || frame.dataShards[i]) continue;
    ShardPtr block = shardPool_.acquire();
    std::memcpy(block->bytes.data(), frame.assembly.data() + i * net::kVideoShardBytes,
                net::kVideoShardBytes);
    block->length = static_cast<uint16_t>(net::kVideoShardBytes);
    frame.dataShards[i] = std::move(block);
    ++frame.dataBlocks;
  }
}

bool FrameReceiver::assembleFromData(PendingFrame& frame, uint16_t seq, FinalizedFrame& out) {
  const size_t k = frame.dataShards.size();
  if (frame.dataCount <= 0 || k != static_cast<size_t>(frame.dataCount) ||
      frame.inAssembly.size() != k || frame.assembly.size() > k * net::kVideoShardBytes) {
    return false;
  }
  for (size_t i = 0; i < k; ++i) {
    if (!frame.inAssembly[i] && !frame.dataShards[i]) return false;
  }
  // Places never written (shards held in blocks) become zeros first.
  frame.assembly.resize(k * net::kVideoShardBytes);
  // Rebuilt shards join the received ones in place; blocks are zero-padded like the assembly.
  for (size_t i = 0; i < k; ++i) {
    if (frame.inAssembly[i]) continue;
    std::memcpy(frame.assembly.data() + i * net::kVideoShardBytes,
                frame.dataShards[i]->bytes.data(), net::kVideoShardBytes);
    frame.inAssembly[i] = 1;
  }
  const size_t lastBytes = frame.lastShardBytes != 0 ? frame.lastShardBytes : net::kVideoShardBytes;
  out.bytes = std::move(frame.assembly);
  out.bytes.resize((k - 1) * net::kVideoShardBytes + lastBytes);
  frame.assembly.clear();
  out.width = frame.width;
  out.height = frame.height;
  out.seq = seq;
  out.keyframe = frame.keyframe;
  out.ptsMs = frame.ptsMs;
  out.fnv1a = frame.fnv1a;
  return true;
}

void FrameReceiver::completeFromRepair(std::map<uint64_t, PendingFrame>::iterator it) {
  PendingFrame& frame = it->second;
  if (frame.dataReceived + frame.parityReceived < frame.dataCount) return;
  const uint64_t ext = it->first;
  const auto seq = static_cast<uint16_t>(ext & 0xFFFF);
  FinalizedFrame out;
  bool complete = false;
  if (frame.dataReceived == frame.dataCount) {
    complete = assembleFromData(frame, seq, out);
  } else if (frame.parityScheme == 0) {
    // XOR frames in the repair map wait for all their data shards.
    complete = recoverFromParity(frame, seq, out);
  }
  if (!complete) {
    reaccount(frame);
    return;
  }
  PendingFrame done = std::move(frame);
  repair_.erase(it);
  markCompleted(ext);
  recycle(std::move(done));
  out.fecRecovered = true;
  if (finalize(std::move(out), ext)) {
    count(counters_.framesDelivered);
    count(counters_.framesRecovered);
  }
}

bool FrameReceiver::finalize(FinalizedFrame&& frame, uint64_t ext) {
  if (frame.fnv1a != 0 && net::fnv1a64(frame.bytes.data(), frame.bytes.size()) != frame.fnv1a) {
    if (logAllowed()) {
      QLOG(1, "FEC", "HASH-MISMATCH seq=%u size=%zu isKey=%d fecRec=%d \u2014 breaking ref chain%s",
           frame.seq, frame.bytes.size(), frame.keyframe ? 1 : 0, frame.fecRecovered ? 1 : 0,
           logSuffix());
    }
    breakRefChain(frame.seq, BreakCause::kHashMismatch, frame.seq, nullptr);
    countLost(ext);
    return false;
  }

  if (frame.keyframe) {
    // An older keyframe after newer frames would rewind the decoder: never handed on.
    if (hasDelivered_ && ext <= lastDelivered_) {
      if (!resyncCandidate(ext)) {
        ++lateKeyframes_;
        if (logAllowed()) {
          QLOG(1, "FEC", "LATE-KEYFRAME-DROP seq=%u ext=%llu lastDelivered=%llu%s", frame.seq,
               static_cast<unsigned long long>(ext),
               static_cast<unsigned long long>(lastDelivered_), logSuffix());
        }
        return false;
      }
      ++resyncs_;
      if (logAllowed()) {
        QLOG(1, "FEC",
             "RECEIVER-RESYNC display=%u seq=%u ext=%llu lastDelivered=%llu stalledMs=%lld%s",
             display_, frame.seq, static_cast<unsigned long long>(ext),
             static_cast<unsigned long long>(lastDelivered_),
             static_cast<long long>((nowNs() - lastHandedOnNs_) / 1000000), logSuffix());
      }
    }
    // Frames before it that parity can already complete are handed on first, not dropped.
    if (hasDelivered_) resolveRebuildableGap(ext);
    if (idr_.follows(ext)) {
      if (logAllowed()) {
        QLOG(1, "FEC",
             "VIEWER-IDR-DECODED display=%u seq=%u bytes=%zu fecRecovered=%d ageMs=%lld%s",
             display_, frame.seq, frame.bytes.size(), frame.fecRecovered ? 1 : 0,
             static_cast<long long>((nowNs() - idr_.seenAtNs) / 1000000), logSuffix());
      }
      idr_.clear();
    }
    extAwaiting_ = false;
    // Frames deferred behind a hold on this keyframe follow it and decode from it: only those
    // before it are obsolete.
    while (!deferred_.empty() && deferred_.begin()->first <= ext) {
      countLost(deferred_.begin()->first);
      deferred_.erase(deferred_.begin());
    }
    if (hasDelivered_ && ext > lastDelivered_ + 1) countPassed(lastDelivered_, ext);
    chainBroken_ = false;
    if (holdActive_) endHold(RepairHoldEvent::kRecovered);
  } else {
    resolveRebuildableGap(ext);
    if (holdActive_) {
      if (ext != heldSeq_) {
        // Neither handed on nor kept for later: lost.
        if (ext < heldSeq_ || !deferOutOfOrder(ext, frame)) countLost(ext);
        return false;
      }
      endHold(RepairHoldEvent::kRecovered);
    }
    // Without the frames the chain broke on this one cannot be decoded: lost with them.
    if (chainBroken_) {
      countLost(ext);
      return false;
    }
    if (hasDelivered_) {
      // A frame at or before the last one handed on is never handed on again.
      if (ext <= lastDelivered_) {
        noteUndeliverable(frame.seq);
        countLost(ext);
        return false;
      }
      if (ext > lastDelivered_ + 1) {
        const uint64_t expected = lastDelivered_ + 1;
        if (handleSeqGap(expected, ext, frame)) return false;
        breakRefChain(static_cast<uint16_t>(expected & 0xFFFF), BreakCause::kSeqGapDeliver,
                      frame.seq, nullptr);
        countLost(ext);
        return false;
      }
    }
  }

  lastDelivered_ = ext;
  hasDelivered_ = true;
  if (frame.keyframe) reanchor(ext);
  handOn(std::move(frame));
  deliverDeferred();
  return true;
}

void FrameReceiver::handOn(FinalizedFrame&& frame) {
  lastHandedOnNs_ = nowNs();
  firstUndeliverableNs_ = 0;
  if (onFrame_) onFrame_(std::move(frame));
}

bool FrameReceiver::deliveryStalled() const {
  // An idle stream is not stalled: datagrams that can never be handed on must have kept coming.
  const int64_t now = nowNs();
  return hasDelivered_ && firstUndeliverableNs_ != 0 &&
         now - lastHandedOnNs_ >= kDeliveryStallMs * 1000000 &&
         now - firstUndeliverableNs_ >= kUndeliverableMs * 1000000;
}

bool FrameReceiver::resyncCandidate(uint64_t ext) const {
  return deliveryStalled() && ext < lastDelivered_ && lastDelivered_ - ext > kAnchorWindow;
}

void FrameReceiver::noteUndeliverable(uint16_t raw) {
  if (firstUndeliverableNs_ == 0) firstUndeliverableNs_ = nowNs();
  // A hold stops delivery on purpose and ends by itself; a broken chain already asks.
  if (chainBroken_ || holdActive_ || !deliveryStalled()) return;
  if (logAllowed()) {
    QLOG(1, "FEC", "RECEIVER-STALL display=%u seq=%u lastDelivered=%u stalledMs=%lld%s", display_,
         raw, static_cast<unsigned>(lastDelivered_ & 0xFFFF),
         static_cast<long long>((nowNs() - lastHandedOnNs_) / 1000000), logSuffix());
  }
  breakRefChain(static_cast<uint16_t>((lastDelivered_ + 1) & 0xFFFF), BreakCause::kSeqGapDeliver,
                raw, nullptr);
}

void FrameReceiver::reanchor(uint64_t ext) {
  // Whatever lies beyond the window came from the same forger or from a stream this keyframe
  // replaces; kept, it would hold, NACK or break the chain long after the keyframe.
  const uint64_t limit = ext + kAnchorWindow;
  size_t dropped = 0;
  for (PendingSlot& slot : pending_) {
    if (!slot.used || slot.ext <= limit) continue;
    if (idr_.follows(slot.ext)) idr_.clear();
    recycle(takePending(slot));
    ++dropped;
  }
  for (auto it = repair_.upper_bound(limit); it != repair_.end();) {
    if (idr_.follows(it->first)) idr_.clear();
    unaccount(it->second);
    shardPool_.releaseFrame(it->second);
    it = repair_.erase(it);
    ++dropped;
  }
  for (auto it = deferred_.upper_bound(limit); it != deferred_.end();) {
    it = deferred_.erase(it);
    ++dropped;
  }
  if (holdActive_ && heldSeq_ > limit) endHold(RepairHoldEvent::kAbandonedConcurrent);
  // The sequence reference returns to the newest frame still held (at most the window ahead).
  const int64_t wasExt = lastExtSeq_;
  if (lastExtSeq_ > static_cast<int64_t>(limit) || highestStarted_ > static_cast<int64_t>(limit)) {
    auto newest = static_cast<int64_t>(ext);
    for (const PendingSlot& slot : pending_) {
      if (slot.used) newest = std::max(newest, static_cast<int64_t>(slot.ext));
    }
    if (!repair_.empty()) newest = std::max(newest, static_cast<int64_t>(repair_.rbegin()->first));
    if (!deferred_.empty()) {
      newest = std::max(newest, static_cast<int64_t>(deferred_.rbegin()->first));
    }
    lastExtSeq_ = std::min(lastExtSeq_, newest);
    highestStarted_ = std::min(highestStarted_, newest);
  }
  reanchorDrops_ += dropped;
  if ((dropped != 0 || wasExt != lastExtSeq_) && logAllowed()) {
    QLOG(1, "FEC", "RECEIVER-REANCHOR display=%u seq=%u dropped=%zu lastExtWas=%lld lastExt=%lld%s",
         display_, static_cast<unsigned>(ext & 0xFFFF), dropped, static_cast<long long>(wasExt),
         static_cast<long long>(lastExtSeq_), logSuffix());
  }
}

bool FrameReceiver::logAllowed() { return logLimit_.allow(nowNs(), logSuffix_); }

bool FrameReceiver::deferOutOfOrder(uint64_t ext, FinalizedFrame& frame) {
  if (deferred_.size() >= kMaxDeferred) {
    if (logAllowed()) {
      QLOG(1, "FEC", "SEQ-GAP-DEFER-DROP seq=%u ext=%llu size=%zu max=%zu%s",
           static_cast<unsigned>(ext & 0xFFFF), static_cast<unsigned long long>(ext),
           deferred_.size(), kMaxDeferred, logSuffix());
    }
    return false;
  }
  deferred_[ext] = std::move(frame);
  return true;
}

void FrameReceiver::deliverDeferred() {
  while (hasDelivered_ && !chainBroken_ && !holdActive_ && !deferred_.empty()) {
    auto it = deferred_.find(lastDelivered_ + 1);
    if (it == deferred_.end()) return;
    FinalizedFrame frame = std::move(it->second);
    lastDelivered_ = it->first;
    deferred_.erase(it);
    handOn(std::move(frame));
  }
}

void FrameReceiver::breakRefChain(uint16_t expectedSeq, BreakCause cause, uint16_t currentSeq,
                                  const LossRecord* loss) {
  RefChainBreakInfo info;
  info.cause = cause;
  info.expectedSeq = expectedSeq;
  info.currentSeq = currentSeq;
  info.pending = saturate16(pendingCount_);
  info.nackPending = saturate16(repair_.size());
  info.fecFailSeen =
      cause == BreakCause::kFinalizeUnrecoverable || cause == BreakCause::kNackTimeout;
  if (loss != nullptr) {
    info.reason = loss->reason;
    info.missData = loss->missData;
    info.missFec = loss->missFec;
    info.totalData = loss->totalData;
    info.ageMs = loss->ageMs;
    info.nackPoss = loss->nackPoss;
    info.distress = loss->distress;
  } else {
    info.distress = inLossStall();
  }
  lastBreak_ = info;

  const bool first = !chainBroken_;
  if (first) {
    chainBroken_ = true;
    for (const auto& entry : deferred_) countLost(entry.first);
    deferred_.clear();
  }
  if (onRefChainBreak_) onRefChainBreak_(lastBreak_, first);
  const int64_t now = nowNs();
  if (first && onKeyframeNeeded_ && now - lastKeyframeNeededAtNs_ > kKeyframeNeededIntervalNs) {
    lastKeyframeNeededAtNs_ = now;
    onKeyframeNeeded_();
  }
}

void FrameReceiver::countLost(uint64_t ext) {
  uint64_t& entry = lostLedger_[ext % kLostLedgerSize];
  if (entry == ext + 1) return;
  entry = ext + 1;
  count(counters_.framesLost);
}

void FrameReceiver::countPassed(uint64_t lastDelivered, uint64_t keyframe) {
  const uint64_t windowStart = keyframe > kMaxPassedCounted ? keyframe - kMaxPassedCounted : 0;
  for (uint64_t ext = std::max(lastDelivered + 1, windowStart); ext < keyframe; ++ext) {
    countLost(ext);
  }
}

void FrameReceiver::reset() {
  for (PendingSlot& slot : pending_) {
    if (slot.used) recycle(takePending(slot));
  }
  for (auto& entry : repair_) {
    unaccount(entry.second);
    shardPool_.releaseFrame(entry.second);
  }
  repair_.clear();
  completed_.clear();
  deferred_.clear();
  highestStarted_ = -1;
  lastExtSeq_ = -1;
  lastBreak_ = RefChainBreakInfo{};
  holdLoss_ = LossRecord{};
  holdActive_ = false;
  heldSeq_ = 0;
  holdDeadlineNs_ = 0;
  holdBreakCause_ = BreakCause::kFinalizeUnrecoverable;
  chainBroken_ = false;
  hasDelivered_ = false;
  lastDelivered_ = 0;
  lastLossAtNs_ = 0;
  lastHandedOnNs_ = 0;
  firstUndeliverableNs_ = 0;
  idr_.clear();
  extAwaiting_ = false;
  lastIdrHoldLogMs_ = 0;
  lostLedger_.fill(0);
}

}  // namespace quendix::viewer
