#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "host_send/FecSendParams.h"
#include "platform/Clock.h"

namespace quendix::host {

// One cached frame: its datagrams exactly as sent.
struct CachedFramePackets {
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::vector<uint8_t>> parity;
  bool keyframe = false;
  bool pinned = false;  // a recovery keyframe while the recovery transport is on
  uint32_t bytes = 0;
  uint32_t packets = 0;
  uint32_t k = 0;
  uint32_t m = 0;
  int64_t storedMs = 0;
  int64_t pinUntilMs = 0;     // 0 when not (or no longer) pinned
  uint64_t frameOrdinal = 0;  // the sender's ordinal after this frame
  uint64_t storeOrdinal = 0;  // this cache's store counter: tells a reused sequence apart
};

// The datagrams of one viewer target's recent frames, kept so that lost shards can be sent
// again unchanged. Recovery keyframes are pinned for a while, within a byte limit. Thread-safe:
// the sender thread stores, the repair service looks up, the capture-stop path resets.
class RecoveryIdrCache {
 public:
  static constexpr size_t kMaxEntries = 60;            // about one second of video at 60 fps
  static constexpr int64_t kPinMs = 2500;              // long enough for two NACK rounds
  static constexpr int kMaxLivePins = 2;               // only the newest recovery keyframes
  static constexpr size_t kPinnedByteLimit = 2097152;  // 2 MiB of pinned datagrams
  static constexpr int64_t kRecentRecoveryExpiryMs = 3500;

  // `clock` must outlive the cache. `transportV2` is the recovery transport switch.
  RecoveryIdrCache(const platform::Clock& clock, bool transportV2, uint8_t displaySlot = 0);

  // Before sending (pre-cache) the lists are copied; after sending they are moved in.
  void storeFramePackets(const FramePackets& packets);
  void storeFramePackets(FramePackets&& packets);
  void reset();

  // What a repair needs to know before copying: the entry's shape and identity.
  struct EntryInfo {
    uint32_t k = 0;
    uint32_t m = 0;
    bool keyframe = false;
    bool pinned = false;
    uint64_t storeOrdinal = 0;
  };
  [[nodiscard]] std::optional<EntryInfo> find(uint16_t frameSeq) const;

  struct ShardRef {
    bool parity = false;
    uint16_t index = 0;
  };
  // Appends copies of the named datagrams to `out`. False, with nothing appended, when the
  // entry is gone or was replaced since find() (`storeOrdinal` differs) or an index is out of
  // range.
  [[nodiscard]] bool copyDatagrams(uint16_t frameSeq, uint64_t storeOrdinal,
                                   std::span<const ShardRef> shards,
                                   std::vector<std::vector<uint8_t>>& out) const;

  uint16_t lastRecoveryIdrSeq() const;
  // The store ordinal of the newest frame; 0 before the first.
  uint64_t newestStoreOrdinal() const;
  // Unique to this cache among all caches of the process (an address can be reused).
  uint64_t instanceId() const { return instanceId_; }
  int64_t lastRecoveryIdrMs() const;

  // Introspection for tests and diagnostics.
  size_t entryCount() const;
  size_t ageListLength() const;
  [[nodiscard]] std::optional<int64_t> pinUntilMs(uint16_t frameSeq) const;

 private:
  struct AgePosition {
    uint16_t frameSeq = 0;
    uint64_t storeOrdinal = 0;
  };
  struct RecentRecoveryIdr {
    uint16_t frameSeq = 0;
    int64_t expiryMs = 0;
    uint32_t bytes = 0;
  };

  void store(CachedFramePackets entry, uint16_t frameSeq, bool recoveryIdr);
  bool isLive(const AgePosition& position) const;
  bool isProtected(const CachedFramePackets& entry, int64_t nowMs) const;
  void limitPins(int64_t nowMs);
  void limitCount(int64_t nowMs);
  void evictPinned(int64_t nowMs);

  const platform::Clock& clock_;
  const bool transportV2_;
  const uint8_t displaySlot_;
  mutable std::mutex mutex_;
  std::unordered_map<uint16_t, CachedFramePackets> entries_;
  std::deque<AgePosition> ageList_;  // store order, oldest first; stale positions possible
  std::array<RecentRecoveryIdr, 4> recentRecoveryIdrs_{};
  uint16_t lastRecoveryIdrSeq_ = 0;
  int64_t lastRecoveryIdrMs_ = 0;
  uint64_t storeCounter_ = 0;
  const uint64_t instanceId_;
};

}  // namespace quendix::host
