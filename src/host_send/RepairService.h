#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host_send/RecoveryIdrCache.h"
#include "host_send/SenderQueue.h"
#include "net/VideoPacketHeader.h"
#include "platform/Clock.h"

namespace quendix::host {

// A display's repair path: its sender's cache and its queue.
struct RepairTarget {
  std::shared_ptr<RecoveryIdrCache> cache;
  std::shared_ptr<SenderQueue> queue;
};

// Answers a viewer's "nack" messages ({frameSeq, dataIndices, fecIndices, displayIndex}) by
// queueing the named datagrams of the cached frame again, unchanged, ahead of the next frame.
// The message is untrusted: every field is checked, a shard asked for again within max(RTT,
// 50 ms) is not resent, the viewer's resends are held to a byte budget per second, and the
// queues are bounded, so a repeating viewer cannot turn the host into an amplifier. One per
// viewer session; thread-safe.
class RepairService {
 public:
  // Least time before the same shard is resent: below it a second request is most likely a
  // duplicate of the first, not a second loss.
  static constexpr int64_t kMinSuppressMs = 50;
  // The viewer never asks for more shards per list than a frame can have.
  static constexpr size_t kMaxIndicesPerList = 1024;
  // Bound of the duplicate table: beyond it expired entries go first, then the oldest.
  static constexpr size_t kMaxSuppressEntries = 8192;
  // Longest duplicate window: an RTT estimate beyond it is not a path this service can help.
  static constexpr int64_t kMaxSuppressMs = 10000;
  // Repair bytes one viewer may have resent per second: the repair lane's bound, so a whole
  // frame of the largest size the viewer accepts fits twice.
  static constexpr size_t kRepairBudgetBytesPerSecond =
      SenderQueue::kMaxRepairDatagrams * net::kVideoDatagramBytes;
  static constexpr double kPathShare = 0.25;
  static constexpr size_t kMinRepairDatagramsPerSecond = 16;

  enum class Outcome { kQueued, kInvalid, kUnknownDisplay, kNotCached, kSuppressed };

  // `clock` must outlive the service.
  explicit RepairService(const platform::Clock& clock = platform::systemClock());

  // The main display answers NACKs without "displayIndex" (or -1); a further display answers
  // those that carry its physical display index.
  void setMainTarget(RepairTarget target);
  void setFurtherTarget(int displayIndex, RepairTarget target);
  void removeFurtherTarget(int displayIndex);
  void clearTargets();
  // The session's smoothed RTT; widens the duplicate window on long paths.
  void setRttMs(int64_t rttMs);
  // The rate the governor grants the path; repairs take at most kPathShare of it (never more
  // than kRepairBudgetBytesPerSecond, never less than kMinRepairDatagramsPerSecond). 0 = none
  // known: the fixed bound alone.
  void setPathBudgetBps(double bps);
  // The viewer asked for a keyframe: it has given up on every frame `cache` holds so far, so
  // NACKs for those (keyframes aside) would only take the path from newer frames.
  void noteFramesAbandoned(const RecoveryIdrCache& cache);

  // Any thread (the viewer's message handling).
  Outcome handleNack(const nlohmann::json& message);

  struct Counters {
    uint64_t nacks = 0;
    uint64_t invalid = 0;
    uint64_t unknownDisplay = 0;
    uint64_t notCached = 0;
    uint64_t shardsQueued = 0;
    uint64_t shardsSuppressed = 0;
    uint64_t shardsOverBudget = 0;  // not resent: the second's repair budget was spent
    uint64_t suppressEvicted = 0;   // live duplicate entries evicted, oldest first
    uint64_t abandoned = 0;         // NACKs for frames the viewer gave up on
  };
  Counters counters() const;

 private:
  struct Request;
  bool parse(const nlohmann::json& message, Request& out) const;
  RepairTarget targetFor(int displayIndex) const;
  void logRejected(const char* reason, const nlohmann::json& message);
  // Under mutex_: inserts or refreshes one duplicate entry and keeps the table bounded.
  void remember(uint64_t key, int64_t untilMs, int64_t now);

  const platform::Clock& clock_;
  mutable std::mutex mutex_;
  RepairTarget main_;
  std::map<int, RepairTarget> further_;
  int64_t rttMs_ = 0;
  // (display key, sequence, parity, index) -> steady ms until which a resend is suppressed;
  // the list holds the entries in the order they were last refreshed, oldest first.
  struct Suppressed {
    uint64_t key = 0;
    int64_t untilMs = 0;
  };
  std::list<Suppressed> suppressOrder_;
  std::unordered_map<uint64_t, std::list<Suppressed>::iterator> suppressIndex_;
  int64_t lastExpirySweepMs_ = 0;
  size_t budgetBytesPerSecond_ = kRepairBudgetBytesPerSecond;
  uint64_t abandonedCache_ = 0;    // the cache's instance id; 0 = none
  uint64_t abandonedThrough_ = 0;  // store ordinals up to this one
  // The current second of the repair budget.
  int64_t budgetWindowStartMs_ = 0;
  size_t budgetUsedBytes_ = 0;
  int64_t lastBudgetLogMs_ = 0;
  Counters counters_;
  int64_t lastRejectLogMs_ = 0;
};

// The frame a NACK names and whether it asks for the whole frame (data indices [-1]), for
// the recovery bookkeeping after a repair was queued.
struct NackFrame {
  uint16_t frameSeq = 0;
  bool whole = false;
};
[[nodiscard]] NackFrame nackFrameOf(const nlohmann::json& nack);

}  // namespace quendix::host
