#pragma once
// The one rate limit for log lines that outside input can cause at any rate (datagrams, a peer's
// messages, local connections): a flood writes a few lines an interval, and the next line
// written says how many were held back (" suppressed=N"), so the real log is never rotated away.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/LruTable.h"

namespace quendix {

// Monotonic nanoseconds, for callers without a clock of their own.
inline int64_t logLimitNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// " suppressed=N" after a rate-limited line when N lines were held back before it; else "".
inline std::string heldBackSuffix(unsigned long long heldBack) {
  return heldBack == 0 ? std::string() : " suppressed=" + std::to_string(heldBack);
}

// One family of lines: at most `linesPerInterval` lines in each interval (the interval starts
// with its first line), the rest counted. Not thread-safe: see SharedLogLimit.
class LogLimit {
 public:
  static constexpr int64_t kDefaultIntervalNs = 1000 * 1000000LL;

  LogLimit() = default;
  explicit LogLimit(int64_t intervalNs, uint32_t linesPerInterval = 1)
      : intervalNs_(intervalNs), linesPerInterval_(linesPerInterval == 0 ? 1 : linesPerInterval) {}

  // True when a line may be written at `nowNs`; `heldBack` is then the number of lines held
  // back since the last one written.
  [[nodiscard]] bool allow(int64_t nowNs, unsigned long long& heldBack) {
    if (!started_ || nowNs - windowStartNs_ >= intervalNs_) {
      started_ = true;
      windowStartNs_ = nowNs;
      written_ = 0;
    }
    if (written_ >= linesPerInterval_) {
      ++heldBack_;
      return false;
    }
    ++written_;
    heldBack = std::exchange(heldBack_, 0);
    return true;
  }
  // As above; `suffix` is then " suppressed=N" or "".
  [[nodiscard]] bool allow(int64_t nowNs, std::string& suffix) {
    unsigned long long heldBack = 0;
    if (!allow(nowNs, heldBack)) return false;
    suffix = heldBackSuffix(heldBack);
    return true;
  }
  [[nodiscard]] bool allow(std::string& suffix) { return allow(logLimitNowNs(), suffix); }

  // Lines held back since the last one written.
  [[nodiscard]] unsigned long long heldBack() const { return heldBack_; }

 private:
  int64_t intervalNs_ = kDefaultIntervalNs;
  uint32_t linesPerInterval_ = 1;
  int64_t windowStartNs_ = 0;
  uint32_t written_ = 0;
  bool started_ = false;
  unsigned long long heldBack_ = 0;
};

// A LogLimit for a line logged from several threads.
class SharedLogLimit {
 public:
  SharedLogLimit() = default;
  explicit SharedLogLimit(int64_t intervalNs, uint32_t linesPerInterval = 1)
      : limit_(intervalNs, linesPerInterval) {}

  [[nodiscard]] bool allow(int64_t nowNs, unsigned long long& heldBack) {
    std::lock_guard lock(mutex_);
    return limit_.allow(nowNs, heldBack);
  }
  [[nodiscard]] bool allow(int64_t nowNs, std::string& suffix) {
    std::lock_guard lock(mutex_);
    return limit_.allow(nowNs, suffix);
  }
  [[nodiscard]] bool allow(std::string& suffix) { return allow(logLimitNowNs(), suffix); }

 private:
  std::mutex mutex_;
  LogLimit limit_;
};

// A LogLimit per key (a line's kind, a peer and kind, ...), any thread. At most `maxKeys` keys
// have a limit of their own: a new key takes the place of the least recently seen one only when
// that one has been quiet for an interval (a fresh limit would let it through just the same);
// otherwise the new key shares one overflow limit. So a flood of new keys writes at most
// maxKeys + 1 lines an interval, and keys that come and go (sessions) still get their own.
template <typename Key = std::string>
class LogLimitTable {
 public:
  explicit LogLimitTable(size_t maxKeys = 64, int64_t intervalNs = LogLimit::kDefaultIntervalNs,
                         uint32_t linesPerInterval = 1)
      : intervalNs_(intervalNs),
        linesPerInterval_(linesPerInterval),
        limits_(maxKeys),
        overflow_(intervalNs, linesPerInterval) {}

  [[nodiscard]] bool allow(const Key& key, int64_t nowNs, std::string& suffix) {
    std::lock_guard lock(mutex_);
    if (!limits_.contains(key) && limits_.size() >= limits_.capacity() &&
        nowNs - limits_.leastRecent()->seenNs < intervalNs_) {
      return overflow_.allow(nowNs, suffix);
    }
    bool fresh = false;
    Entry& entry = limits_.touch(key, &fresh);
    if (fresh) entry.limit = LogLimit(intervalNs_, linesPerInterval_);
    entry.seenNs = nowNs;
    return entry.limit.allow(nowNs, suffix);
  }
  [[nodiscard]] bool allow(const Key& key, std::string& suffix) {
    return allow(key, logLimitNowNs(), suffix);
  }
  [[nodiscard]] size_t size() const {
    std::lock_guard lock(mutex_);
    return limits_.size();
  }

 private:
  struct Entry {
    LogLimit limit;
    int64_t seenNs = 0;
  };
  const int64_t intervalNs_;
  const uint32_t linesPerInterval_;
  mutable std::mutex mutex_;
  LruTable<Key, Entry> limits_;
  LogLimit overflow_;
};

}  // namespace quendix
