/*
 * Answers a viewer's NACK by queueing cached datagrams of the named frame again. handleNack()
 * validates the JSON, finds the display's target and its cache entry, expands the request to
 * shards, removes those sent again recently or beyond the byte budget, and then copies and queues
 * the rest. mutex_ guards targets, counters, suppression table and budget; it is not held during
 * calls into the cache or the queue, so the entry can change in between and the store ordinal from
 * find() is checked again when copying.
 */
#include "host_send/RepairService.h"

#include <algorithm>
#include <iterator>

#include "foundation/Logger.h"

namespace quendix::host {
namespace {

// One interval for all reasons: a second rejection within a second is counted but not logged, even
// when its reason differs.
constexpr int64_t kRejectLogIntervalMs = 1000;
constexpr int64_t kBudgetWindowMs = 1000;
constexpr int64_t kBudgetLogIntervalMs = 1000;
constexpr int64_t kMaxFrameSeq = 0xFFFF;

// An integer field as int64; nothing for floats, strings and the like.
std::optional<int64_t> integerField(const nlohmann::json& value) {
  // The JSON library also reports unsigned values as integers, so they are handled first; a value
  // above INT64_MAX is refused here instead of turning negative.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

// [-1] asks for the whole list; otherwise every index is a shard number. -1 anywhere else, or
// any other value, makes the message invalid.
bool parseIndexList(const nlohmann::json& message, const char* key, bool& whole,
                    std::vector<uint16_t>& out) {
  auto it = message.find(key);
  // A missing list is valid and asks for nothing; parse() refuses the message if nothing is asked
  // for at all.
  if (it == message.end()) return true;
  if (!it->is_array() || it->size() > RepairService::kMaxIndicesPerList) return false;
  // An element that is not an integer gives no value, which does not equal -1, so it falls through
  // to the loop and is refused there.
  if (it->size() == 1 && integerField((*it)[0]) == std::optional<int64_t>(-1)) {
    whole = true;
    return true;
  }
  out.reserve(it->size());
  for (const nlohmann::json& element : *it) {
    const std::optional<int64_t> index = integerField(element);
    // A coarse bound for both lists, applied before the frame is known; handleNack() compares with
    // the frame's real shard counts later.
    if (!index || *index < 0 || *index >= static_cast<int64_t>(kViewerMaxDataShards)) return false;
    out.push_back(static_cast<uint16_t>(*index));
  }
  return true;
}

// Packs display, frame, parity flag and index into separate bit ranges. The main display's -1
// becomes 0, so frame 5, parity shard 3 gives 0x58003. An index must stay below 0x8000, or it
// would run into the parity bit.
uint64_t suppressKey(int displayIndex, uint16_t frameSeq, bool parity, uint16_t index) {
  const auto display = static_cast<uint64_t>(static_cast<uint32_t>(displayIndex + 1));
  return (display << 32) | (uint64_t{frameSeq} << 16) | (parity ? 0x8000u : 0u) | index;
}

}  // namespace

// One parsed NACK. When a whole flag is set, its list stays empty and the shard count comes from
// the cache entry.
struct RepairService::Request {
  uint16_t frameSeq = 0;
  int displayIndex = -1;  // -1: the main display
  bool wholeData = false;
  bool wholeParity = false;
  std::vector<uint16_t> data;
  std::vector<uint16_t> parity;
  const char* error = "";
};

RepairService::RepairService(const platform::Clock& clock) : clock_(clock) {}

void RepairService::setMainTarget(RepairTarget target) {
  std::lock_guard lock(mutex_);
  main_ = std::move(target);
}

void RepairService::setFurtherTarget(int displayIndex, RepairTarget target) {
  std::lock_guard lock(mutex_);
  further_[displayIndex] = std::move(target);
}

// Removing an unknown index does nothing. A request that already took its copy of the target
// carries on with it.
void RepairService::removeFurtherTarget(int displayIndex) {
  std::lock_guard lock(mutex_);
  further_.erase(displayIndex);
}

// The suppression keys hold just display, frame and shard, so entries left over could block shards
// of a later stream that uses the same numbers.
void RepairService::clearTargets() {
  std::lock_guard lock(mutex_);
  main_ = {};
  further_.clear();
  suppressOrder_.clear();
  suppressIndex_.clear();
}

// The round-trip time serves as the suppression window; handleNack() raises it to at least
// kMinSuppressMs.
void RepairService::setRttMs(int64_t rttMs) {
  std::lock_guard lock(mutex_);
  rttMs_ = std::clamp<int64_t>(rttMs, 0, kMaxSuppressMs);
}

RepairService::Counters RepairService::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

// Records a shard as sent until untilMs; the caller holds mutex_. The list keeps the order of use
// and the map points into it, so both must change together.
void RepairService::remember(uint64_t key, int64_t untilMs, int64_t now) {
  if (auto it = suppressIndex_.find(key); it != suppressIndex_.end()) {
    it->second->untilMs = untilMs;
    // Splicing moves the node without invalidating its iterator, so the one stored in
    // suppressIndex_ stays right.
    suppressOrder_.splice(suppressOrder_.end(), suppressOrder_, it->second);
    return;
  }
  suppressOrder_.push_back({key, untilMs});
  suppressIndex_.emplace(key, std::prev(suppressOrder_.end()));
  if (suppressIndex_.size() <= kMaxSuppressEntries) return;
  // Expired entries go first; the sweep runs at most once per shortest window, so a table
  // full of live entries costs one eviction per insert, not a scan.
  if (lastExpirySweepMs_ == 0 || now - lastExpirySweepMs_ >= kMinSuppressMs) {
    lastExpirySweepMs_ = now;
    for (auto it = suppressOrder_.begin(); it != suppressOrder_.end();) {
      if (it->untilMs <= now) {
        // The index entry goes first, because the key is read from the list node erased next.
        suppressIndex_.erase(it->key);
        it = suppressOrder_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Runs when the sweep was not due or freed too little. It removes the least recently remembered
  // shard even though its window is still open, so that shard may be sent again early.
  while (suppressIndex_.size() > kMaxSuppressEntries) {
    suppressIndex_.erase(suppressOrder_.front().key);
    suppressOrder_.pop_front();
    ++counters_.suppressEvicted;
  }
}

// Returns a copy, so the caller can use it without the lock. An unknown display gives an empty
// target, which handleNack() refuses.
RepairTarget RepairService::targetFor(int displayIndex) const {
  std::lock_guard lock(mutex_);
  if (displayIndex < 0) return main_;
  auto it = further_.find(displayIndex);
  return it == further_.end() ? RepairTarget{} : it->second;
}

bool RepairService::parse(const nlohmann::json& message, Request& out) const {
  if (!message.is_object()) {
    out.error = "not-an-object";
    return false;
  }
  auto seq = message.find("frameSeq");
  const std::optional<int64_t> frameSeq = seq == message.end() ? std::nullopt : integerField(*seq);
  if (!frameSeq || *frameSeq < 0 || *frameSeq > kMaxFrameSeq) {
    out.error = "bad-frameSeq";
    return false;
  }
  out.frameSeq = static_cast<uint16_t>(*frameSeq);
  // Without this field the request keeps -1 and goes to the main display.
  if (auto display = message.find("displayIndex"); display != message.end()) {
    const std::optional<int64_t> index = integerField(*display);
    // INT32_MAX is excluded because suppressKey() adds 1 to the index, which would overflow.
    if (!index || *index < -1 || *index > INT32_MAX - 1) {
      out.error = "bad-displayIndex";
      return false;
    }
    out.displayIndex = static_cast<int>(*index);
  }
  if (!parseIndexList(message, "dataIndices", out.wholeData, out.data) ||
      !parseIndexList(message, "fecIndices", out.wholeParity, out.parity)) {
    out.error = "bad-indices";
    return false;
  }
  if (!out.wholeData && !out.wholeParity && out.data.empty() && out.parity.empty()) {
    out.error = "no-indices";
    return false;
  }
  return true;
}

// Takes mutex_ itself, so it is called after the counter's lock has been released.
void RepairService::logRejected(const char* reason, const nlohmann::json& message) {
  const int64_t now = clock_.steadyMs();
  {
    std::lock_guard lock(mutex_);
    if (lastRejectLogMs_ != 0 && now - lastRejectLogMs_ < kRejectLogIntervalMs) return;
    lastRejectLogMs_ = now;
  }
  // Only the sequence is echoed: the rest of an invalid message may be arbitrarily large.
  long long seq = -1;
  if (message.is_object()) {
    if (auto it = message.find("frameSeq"); it != message.end()) {
      seq = integerField(*it).value_or(-1);
    }
  }
  QLOG(1, "HOST", "NACK rejected reason=%s frameSeq=%lld", reason, seq);
}

void RepairService::setPathBudgetBps(double bps) {
  std::lock_guard lock(mutex_);
  // Written as a negation so that NaN also falls back to the full budget, along with zero and
  // negative rates.
  if (!(bps > 0)) {
    budgetBytesPerSecond_ = kRepairBudgetBytesPerSecond;
    return;
  }
  // Division by 8 turns bits into bytes. If kPathShare were 0.25, a path of 8,000,000 bits per
  // second would give 250,000 bytes per second before clamping.
  const double share = bps * kPathShare / 8;
  const double least = static_cast<double>(kMinRepairDatagramsPerSecond * net::kVideoDatagramBytes);
  budgetBytesPerSecond_ = static_cast<size_t>(
      std::clamp(share, least, static_cast<double>(kRepairBudgetBytesPerSecond)));
}

void RepairService::noteFramesAbandoned(const RecoveryIdrCache& cache) {
  // Read before locking, so the cache's lock is not taken while mutex_ is held.
  const uint64_t newest = cache.newestStoreOrdinal();
  std::lock_guard lock(mutex_);
  // Ordinals are counted per cache, so the cache's id is kept with them; otherwise they could
  // match frames of another display. A later call replaces the pair.
  abandonedCache_ = cache.instanceId();
  abandonedThrough_ = newest;
}

RepairService::Outcome RepairService::handleNack(const nlohmann::json& message) {
  {
    std::lock_guard lock(mutex_);
    ++counters_.nacks;
  }
  Request request;
  // Counts by outcome and logs at a limited rate; the counter's lock ends before logRejected()
  // locks again.
  auto reject = [&](Outcome outcome, const char* reason) {
    {
      std::lock_guard lock(mutex_);
      if (outcome == Outcome::kInvalid) ++counters_.invalid;
      if (outcome == Outcome::kUnknownDisplay) ++counters_.unknownDisplay;
      if (outcome == Outcome::kNotCached) ++counters_.notCached;
    }
    logRejected(reason, message);
    return outcome;
  };
  if (!parse(message, request)) return reject(Outcome::kInvalid, request.error);

  const RepairTarget target = targetFor(request.displayIndex);
  if (!target.cache || !target.queue) return reject(Outcome::kUnknownDisplay, "unknown-display");
  const std::optional<RecoveryIdrCache::EntryInfo> entry = target.cache->find(request.frameSeq);
  if (!entry) return reject(Outcome::kNotCached, "not-cached");
  {
    std::lock_guard lock(mutex_);
    // Frames up to the abandoned ordinal are not worth repairing unless they are keyframes or
    // pinned. With abandonedThrough_ at 120, an ordinary frame with ordinal 118 is suppressed,
    // while 121 is still repaired.
    if (!entry->keyframe && !entry->pinned && abandonedCache_ == target.cache->instanceId() &&
        entry->storeOrdinal <= abandonedThrough_) {
      ++counters_.abandoned;
      return Outcome::kSuppressed;
    }
  }

  std::vector<RecoveryIdrCache::ShardRef> shards;
  // Turns one list into shard references, or the whole range of count when asked. An index at or
  // beyond the frame's real count fails the request.
  auto add = [&](bool parity, bool whole, const std::vector<uint16_t>& indices,
                 uint32_t count) -> bool {
    if (whole) {
      for (uint32_t i = 0; i < count; ++i) shards.push_back({parity, static_cast<uint16_t>(i)});
      return true;
    }
    for (uint16_t i : indices) {
      if (i >= count) return false;
      shards.push_back({parity, i});
    }
    return true;
  };
  if (!add(false, request.wholeData, request.data, entry->k) ||
      !add(true, request.wholeParity, request.parity, entry->m)) {
    return reject(Outcome::kInvalid, "index-out-of-range");
  }

  // Duplicates and the budget are settled before anything is copied: a whole-frame request
  // costs no more than what is actually resent.
  const int64_t now = clock_.steadyMs();
  size_t suppressed = 0;
  size_t overBudget = 0;
  uint64_t overBudgetTotal = 0;
  size_t budgetNow = 0;
  bool budgetLogDue = false;
  {
    std::lock_guard lock(mutex_);
    const int64_t window = std::max(rttMs_, kMinSuppressMs);
    // The budget counts in fixed one-second windows. A clock value before the window's start also
    // opens a new one.
    if (budgetWindowStartMs_ == 0 || now - budgetWindowStartMs_ >= kBudgetWindowMs ||
        now < budgetWindowStartMs_) {
      budgetWindowStartMs_ = now;
      budgetUsedBytes_ = 0;
    }
    // Each shard is remembered as soon as it is accepted, so a repeat within one request is caught
    // too: for data [4, 4] the second 4 is suppressed.
    std::erase_if(shards, [&](const RecoveryIdrCache::ShardRef& s) {
      const uint64_t key = suppressKey(request.displayIndex, request.frameSeq, s.parity, s.index);
      if (auto it = suppressIndex_.find(key);
          it != suppressIndex_.end() && now < it->second->untilMs) {
        ++suppressed;
        return true;
      }
      // Sizes are unknown before copying, so a full datagram is charged per shard. With room for
      // 100 datagrams and 98 used, a request for 5 new shards keeps 2 and drops 3.
      if (budgetUsedBytes_ + net::kVideoDatagramBytes > budgetBytesPerSecond_) {
        ++overBudget;  // not remembered: the viewer may ask again once budget is back
        return true;
      }
      budgetUsedBytes_ += net::kVideoDatagramBytes;
      remember(key, now + window, now);
      return false;
    });
    counters_.shardsSuppressed += suppressed;
    counters_.shardsOverBudget += overBudget;
    // Copied under the lock so that the log line below can be written after it is released.
    overBudgetTotal = counters_.shardsOverBudget;
    budgetNow = budgetBytesPerSecond_;
    if (overBudget > 0 &&
        (lastBudgetLogMs_ == 0 || now - lastBudgetLogMs_ >= kBudgetLogIntervalMs)) {
      lastBudgetLogMs_ = now;
      budgetLogDue = true;
    }
  }
  if (budgetLogDue) {
    QLOG(1, "HOST",
         "NACK-REPAIR-BUDGET display=%d frameSeq=%u dropped=%zu droppedTotal=%llu "
         "budgetBytesPerSecond=%zu",
         request.displayIndex, unsigned{request.frameSeq}, overBudget,
         static_cast<unsigned long long>(overBudgetTotal), budgetNow);
  }
  // Reached when the remaining shards were duplicates or over budget, and also when a whole list
  // was asked of a frame that has no such shards.
  if (shards.empty()) return Outcome::kSuppressed;

  std::vector<std::vector<uint8_t>> datagrams;
  datagrams.reserve(shards.size());
  if (!target.cache->copyDatagrams(request.frameSeq, entry->storeOrdinal, shards, datagrams)) {
    return reject(Outcome::kNotCached, "replaced");  // the sequence was reused meanwhile
  }
  // Read before the move below, which gives the vector's contents away.
  const size_t queued = datagrams.size();
  // pinned stays set in a cached entry after its protection ends, so a late repair of a recovery
  // keyframe still takes its own lane.
  target.queue->pushRepairs(std::move(datagrams), entry->pinned
                                                      ? SenderQueue::RepairLane::kRecoveryIdr
                                                      : SenderQueue::RepairLane::kNack);
  {
    std::lock_guard lock(mutex_);
    counters_.shardsQueued += queued;
  }
  return Outcome::kQueued;
}

// Reads the frame and whether all its data is asked for, without judging the message; missing or
// wrongly typed fields leave the defaults. Validation is left to handleNack().
NackFrame nackFrameOf(const nlohmann::json& nack) {
  NackFrame out;
  if (auto f = nack.find("frameSeq"); f != nack.end() && f->is_number_unsigned()) {
    out.frameSeq = static_cast<uint16_t>(f->get<uint64_t>());
  }
  if (auto di = nack.find("dataIndices"); di != nack.end() && di->is_array()) {
    out.whole = di->size() == 1 && (*di)[0].is_number_integer() && (*di)[0].get<int64_t>() == -1;
  }
  return out;
}

}  // namespace quendix::host
