/*
 * Keeps the sent datagrams of recent frames under their 16-bit sequence, so that lost shards can
 * be repeated unchanged. Both storing calls end in store(), which replaces the entry of that
 * sequence, appends a position to ageList_ and then applies the pin, count and byte limits in that
 * order. Because sequences wrap, a growing store ordinal tells a current age position from a stale
 * one. A reader calls find() and hands the ordinal it got to copyDatagrams(), which refuses when
 * the frame was replaced in between. The private helpers expect store() to hold mutex_.
 */
#include "host_send/RecoveryIdrCache.h"

#include <algorithm>
#include <atomic>

#include "foundation/Logger.h"

namespace quendix::host {
namespace {

// Adds up the real datagram sizes instead of using entry.bytes, which is taken over from the
// sender's packet description.
size_t datagramBytes(const CachedFramePackets& entry) {
  size_t total = 0;
  for (const auto& d : entry.data) total += d.size();
  for (const auto& p : entry.parity) total += p.size();
  return total;
}

}  // namespace

namespace {
// Relaxed order is enough: the ids must be unique, not ordered against other memory. Counting
// starts at 1, so 0 is not handed out as an id.
std::atomic<uint64_t> nextInstanceId{1};
}  // namespace

RecoveryIdrCache::RecoveryIdrCache(const platform::Clock& clock, bool transportV2,
                                   uint8_t displaySlot)
    : clock_(clock),
      transportV2_(transportV2),
      displaySlot_(displaySlot),
      instanceId_(nextInstanceId.fetch_add(1, std::memory_order_relaxed)) {
  entries_.max_load_factor(1.0f);
  entries_.reserve(8);
}

void RecoveryIdrCache::storeFramePackets(const FramePackets& packets) {
  storeFramePackets(FramePackets(packets));
}

void RecoveryIdrCache::storeFramePackets(FramePackets&& packets) {
  CachedFramePackets entry;
  entry.data = std::move(packets.data);
  entry.parity = std::move(packets.parity);
  entry.keyframe = packets.keyframe;
  entry.bytes = packets.bytes;
  entry.k = packets.dataShards;
  entry.m = packets.parityShards;
  entry.frameOrdinal = packets.frameOrdinal;
  store(std::move(entry), packets.frameSeq, packets.recoveryIdr);
}

void RecoveryIdrCache::store(CachedFramePackets entry, uint16_t frameSeq, bool recoveryIdr) {
  std::lock_guard lock(mutex_);
  const int64_t now = clock_.steadyMs();
  const bool pinned = transportV2_ && recoveryIdr;
  entry.pinned = pinned;
  entry.packets = static_cast<uint32_t>(entry.data.size() + entry.parity.size());
  entry.storedMs = now;
  entry.pinUntilMs = pinned ? now + kPinMs : 0;
  // Raised before use, so ordinals start at 1 and a counter of 0 means that nothing was stored
  // yet.
  entry.storeOrdinal = ++storeCounter_;
  // Taken out now because entry is moved into the map below, while the log line still needs these
  // figures.
  const uint32_t bytes = entry.bytes;
  const uint32_t k = entry.k;
  const uint32_t m = entry.m;
  entries_[frameSeq] = std::move(entry);
  ageList_.push_back({frameSeq, storeCounter_});

  // The pin limit runs before the count limit, so a recovery frame that has just lost its
  // protection can already be dropped by limitCount() in the same call.
  if (transportV2_) limitPins(now);
  limitCount(now);
  if (transportV2_) evictPinned(now);

  if (pinned) {
    // Reuses the slot that expires soonest; slots still at their initial expiry of 0 are taken
    // before filled ones.
    auto slot = std::min_element(recentRecoveryIdrs_.begin(), recentRecoveryIdrs_.end(),
                                 [](const RecentRecoveryIdr& a, const RecentRecoveryIdr& b) {
                                   return a.expiryMs < b.expiryMs;
                                 });
    *slot = {frameSeq, now + kRecentRecoveryExpiryMs, bytes};
    lastRecoveryIdrSeq_ = frameSeq;
    lastRecoveryIdrMs_ = now;
    QLOG(1, "FEC", "RECOVERY-IDR-TX display=%u seq=%u bytes=%u dataPkts=%u fecPkts=%u pinMs=%lld",
         static_cast<unsigned>(displaySlot_), static_cast<unsigned>(frameSeq), bytes, k, m,
         static_cast<long long>(kPinMs));
  }
}

// Sequence 7 stored as ordinal 5 and again 65536 stores later as ordinal 65541 leaves two
// positions for one entry. The older one no longer matches and counts as stale.
bool RecoveryIdrCache::isLive(const AgePosition& position) const {
  auto it = entries_.find(position.frameSeq);
  return it != entries_.end() && it->second.storeOrdinal == position.storeOrdinal;
}

bool RecoveryIdrCache::isProtected(const CachedFramePackets& entry, int64_t nowMs) const {
  return transportV2_ && entry.pinned && nowMs < entry.pinUntilMs;
}

// Walks from newest to oldest, so the newest pins keep their protection. With protected frames 10,
// 20 and 30 stored in that order, 30 and 20 count as 1 and 2, and 10 becomes the third and gets
// pinUntilMs 0. It stays cached, with pinned still set, until another limit removes it.
void RecoveryIdrCache::limitPins(int64_t nowMs) {
  int live = 0;
  for (auto it = ageList_.rbegin(); it != ageList_.rend(); ++it) {
    if (!isLive(*it)) continue;
    CachedFramePackets& entry = entries_.at(it->frameSeq);
    if (!isProtected(entry, nowMs)) continue;
    if (++live > kMaxLivePins) entry.pinUntilMs = 0;
  }
}

void RecoveryIdrCache::limitCount(int64_t nowMs) {
  // Positions carry the store ordinal, so after a sequence wrap the stale position of a
  // replaced frame is dropped here and never names (and evicts) the newest frame.
  while (ageList_.size() > kMaxEntries) {
    bool progressed = false;
    for (auto it = ageList_.begin(); it != ageList_.end();) {
      if (!isLive(*it)) {
        it = ageList_.erase(it);
        progressed = true;
        if (ageList_.size() <= kMaxEntries) break;
        continue;
      }
      // Protected frames are passed over, so a younger unprotected frame may be dropped before an
      // older pinned one.
      if (isProtected(entries_.at(it->frameSeq), nowMs)) {
        ++it;
        continue;
      }
      // The map entry goes first because its key is read from the list element that is erased
      // next.
      entries_.erase(it->frameSeq);
      ageList_.erase(it);
      progressed = true;
      break;
    }
    if (!progressed) break;  // only protected entries left: the list stays longer
  }
}

// Drops protected frames, oldest first, until their sum fits the byte limit. Pins of 1.5 MiB and 1
// MiB make 2.5 MiB, so the older goes and 1 MiB remains. Unprotected frames are neither counted
// nor removed here.
void RecoveryIdrCache::evictPinned(int64_t nowMs) {
  size_t sum = 0;
  for (const AgePosition& position : ageList_) {
    if (!isLive(position)) continue;
    const CachedFramePackets& entry = entries_.at(position.frameSeq);
    if (isProtected(entry, nowMs)) sum += datagramBytes(entry);
  }
  while (sum > kPinnedByteLimit) {
    const AgePosition* oldest = nullptr;
    int64_t oldestMs = 0;
    for (const AgePosition& position : ageList_) {
      if (!isLive(position)) continue;
      const CachedFramePackets& entry = entries_.at(position.frameSeq);
      if (!isProtected(entry, nowMs)) continue;
      if (oldest == nullptr || entry.storedMs < oldestMs) {
        oldest = &position;
        oldestMs = entry.storedMs;
      }
    }
    if (oldest == nullptr) break;
    // Copied because oldest points into ageList_, from which that element is erased below.
    const uint16_t seq = oldest->frameSeq;
    const size_t bytes = datagramBytes(entries_.at(seq));
    QLOG(1, "FEC",
         "RECOVERY-IDR-CACHE evict-pinned display=%u seq=%u ageMs=%lld bytes=%zu "
         "reason=byte-limit",
         static_cast<unsigned>(displaySlot_), static_cast<unsigned>(seq),
         static_cast<long long>(nowMs - oldestMs), bytes);
    entries_.erase(seq);
    std::erase_if(ageList_, [seq](const AgePosition& p) { return p.frameSeq == seq; });
    sum = bytes > sum ? 0 : sum - bytes;
  }
}

// storeCounter_ keeps running across a reset, so an ordinal from an earlier find() cannot match a
// frame stored afterwards. The last recovery sequence and time also stay.
void RecoveryIdrCache::reset() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  ageList_.clear();
  recentRecoveryIdrs_ = {};
}

// Returns plain values, so the result stays usable after the lock is released even if the entry is
// replaced or evicted.
std::optional<RecoveryIdrCache::EntryInfo> RecoveryIdrCache::find(uint16_t frameSeq) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(frameSeq);
  if (it == entries_.end()) return std::nullopt;
  const CachedFramePackets& e = it->second;
  return EntryInfo{e.k, e.m, e.keyframe, e.pinned, e.storeOrdinal};
}

bool RecoveryIdrCache::copyDatagrams(uint16_t frameSeq, uint64_t storeOrdinal,
                                     std::span<const ShardRef> shards,
                                     std::vector<std::vector<uint8_t>>& out) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(frameSeq);
  if (it == entries_.end() || it->second.storeOrdinal != storeOrdinal) return false;
  const CachedFramePackets& e = it->second;
  // All indices are checked before the first copy, so a bad one leaves out untouched.
  for (const ShardRef& ref : shards) {
    const auto& list = ref.parity ? e.parity : e.data;
    if (ref.index >= list.size()) return false;
  }
  for (const ShardRef& ref : shards) {
    out.push_back((ref.parity ? e.parity : e.data)[ref.index]);
  }
  return true;
}

uint64_t RecoveryIdrCache::newestStoreOrdinal() const {
  std::lock_guard lock(mutex_);
  return storeCounter_;
}

uint16_t RecoveryIdrCache::lastRecoveryIdrSeq() const {
  std::lock_guard lock(mutex_);
  return lastRecoveryIdrSeq_;
}

int64_t RecoveryIdrCache::lastRecoveryIdrMs() const {
  std::lock_guard lock(mutex_);
  return lastRecoveryIdrMs_;
}

size_t RecoveryIdrCache::entryCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Can exceed entryCount(), since replaced frames leave stale positions until limitCount() or
// evictPinned() removes them.
size_t RecoveryIdrCache::ageListLength() const {
  std::lock_guard lock(mutex_);
  return ageList_.size();
}

// No value means the frame is not cached; 0 means it was stored unpinned or lost its pin to
// limitPins(). A pin that ran out keeps its past time.
std::optional<int64_t> RecoveryIdrCache::pinUntilMs(uint16_t frameSeq) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(frameSeq);
  if (it == entries_.end()) return std::nullopt;
  return it->second.pinUntilMs;
}

}  // namespace quendix::host
