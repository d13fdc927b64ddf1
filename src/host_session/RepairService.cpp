/*
 * Answers a viewer's NACK messages by putting cached datagrams back on a send queue. handleNack
 * parses the JSON, picks the display's cache and queue, turns the indices into shard references,
 * drops those asked for again too soon, then copies the rest and pushes them on a repair lane.
 * Targets must be set before a NACK can be served. One mutex guards the targets, counters,
 * suppression table and log time, and it is never held across a call to the cache, the queue or
 * the logger.
 */
#include "host_session/RepairService.h"

#include <algorithm>

#include "foundation/Logger.h"

namespace quendix::host {
namespace {

constexpr int64_t kRejectLogIntervalMs = 1000;
constexpr int64_t kMaxFrameSeq = 0xFFFF;

// An integer field as int64; nothing for floats, strings and the like.
std::optional<int64_t> integerField(const nlohmann::json& value) {
  // Unsigned comes first because nlohmann's is_number_integer is also true for unsigned values,
  // and reading one above INT64_MAX as int64_t would turn it negative.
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
  if (it == message.end()) return true;
  if (!it->is_array() || it->size() > RepairService::kMaxIndicesPerList) return false;
  if (it->size() == 1 && integerField((*it)[0]) == std::optional<int64_t>(-1)) {
    whole = true;
    return true;
  }
  out.reserve(it->size());
  for (const nlohmann::json& element : *it) {
    const std::optional<int64_t> index = integerField(element);
    // A coarse bound for both lists; handleNack later checks each index against the frame's own
    // shard counts. [-1, 4] fails here, since -1 has its special meaning only when it stands
    // alone.
    if (!index || *index < 0 || *index >= static_cast<int64_t>(kViewerMaxDataShards)) return false;
    out.push_back(static_cast<uint16_t>(*index));
  }
  return true;
}

// Packs one shard's identity into 64 bits: display plus one from bit 32, frame sequence from bit
// 16, parity at bit 15, index below. The main display's -1 becomes 0, so its frame 5 gives 0x50003
// for data shard 3 and 0x58003 for parity shard 3. An index must stay under 0x8000, or it would
// run into the parity bit.
uint64_t suppressKey(int displayIndex, uint16_t frameSeq, bool parity, uint16_t index) {
  const auto display = static_cast<uint64_t>(static_cast<uint32_t>(displayIndex + 1));
  return (display << 32) | (uint64_t{frameSeq} << 16) | (parity ? 0x8000u : 0u) | index;
}

}  // namespace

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

void RepairService::removeFurtherTarget(int displayIndex) {
  std::lock_guard lock(mutex_);
  further_.erase(displayIndex);
}

void RepairService::clearTargets() {
  std::lock_guard lock(mutex_);
  main_ = {};
  further_.clear();
  // Forgetting the suppression times as well lets the next targets answer at once for a display
  // and sequence that were repaired before.
  recent_.clear();
}

void RepairService::setRttMs(int64_t rttMs) {
  std::lock_guard lock(mutex_);
  rttMs_ = std::max<int64_t>(0, rttMs);
}

RepairService::Counters RepairService::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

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
  if (auto display = message.find("displayIndex"); display != message.end()) {
    const std::optional<int64_t> index = integerField(*display);
    // The top value is excluded so that suppressKey can add one without overflowing int.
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

void RepairService::logRejected(const char* reason, const nlohmann::json& message) {
  const int64_t now = clock_.steadyMs();
  {
    std::lock_guard lock(mutex_);
    // Zero means nothing was logged yet; otherwise rejects within 1000 ms of the last line stay
    // silent, though handleNack has counted them.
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

RepairService::Outcome RepairService::handleNack(const nlohmann::json& message) {
  {
    std::lock_guard lock(mutex_);
    ++counters_.nacks;
  }
  Request request;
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

  std::vector<RecoveryIdrCache::ShardRef> shards;
  // Expands one request list into shard references: a whole request gives 0 to count - 1, a list
  // must stay below count. One bad index refuses the complete message, so a frame with k = 10
  // rejects data index 10.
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

  const int64_t now = clock_.steadyMs();
  size_t suppressed = 0;
  {
    std::lock_guard lock(mutex_);
    const int64_t window = std::max(rttMs_, kMinSuppressMs);
    // The table is pruned only once it outgrows its limit: expired keys go first, and if live ones
    // still exceed it all are dropped, which costs at most some repeated repairs.
    if (recent_.size() > kMaxSuppressEntries) {
      std::erase_if(recent_, [now](const auto& item) { return item.second <= now; });
      if (recent_.size() > kMaxSuppressEntries) recent_.clear();
    }
    // A shard passes if its key is new or expired, and then blocks repeats for one window. With a
    // window of 120 ms, a shard passed at 1000 is refused at 1100 without extending the time and
    // passes again at 1120. An index listed twice in one message is then queued just once.
    std::erase_if(shards, [&](const RecoveryIdrCache::ShardRef& s) {
      const uint64_t key = suppressKey(request.displayIndex, request.frameSeq, s.parity, s.index);
      auto [it, inserted] = recent_.try_emplace(key, now + window);
      if (!inserted && now < it->second) {
        ++suppressed;
        return true;
      }
      it->second = now + window;
      return false;
    });
    counters_.shardsSuppressed += suppressed;
  }
  if (shards.empty()) return Outcome::kSuppressed;

  std::vector<std::vector<uint8_t>> datagrams;
  datagrams.reserve(shards.size());
  // The ordinal ties the copy to the entry found above, since a 16-bit sequence wraps round and
  // may name a newer frame by now.
  if (!target.cache->copyDatagrams(request.frameSeq, entry->storeOrdinal, shards, datagrams)) {
    return reject(Outcome::kNotCached, "replaced");  // the sequence was reused meanwhile
  }
  const size_t queued = datagrams.size();
  target.queue->pushRepairs(std::move(datagrams), entry->pinned
                                                      ? SenderQueue::RepairLane::kRecoveryIdr
                                                      : SenderQueue::RepairLane::kNack);
  {
    std::lock_guard lock(mutex_);
    counters_.shardsQueued += queued;
  }
  return Outcome::kQueued;
}

}  // namespace quendix::host
