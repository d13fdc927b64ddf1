#pragma once
// A token bucket per sender (an address, a network): `burst` at once, then `perSecond`. The
// table remembers at most `maxKeys` senders; when full it forgets one, never all: the bucket
// nearest full (of equals, the least recently seen), whose sender gains the least from a fresh
// burst when it comes back. A sender that drained its bucket keeps it however many new senders
// arrive, whether it keeps sending or waits. Not thread-safe.

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "foundation/LruTable.h"

namespace quendix {

template <typename Key>
class TokenBucketTable {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucketTable(double burst, double perSecond, size_t maxKeys)
      : burst_(burst), perSecond_(perSecond), buckets_(maxKeys) {}

  // Takes one token of `key` at `now`. False when its bucket is empty; `retryAfter` (if given)
  // is then the time until the next token.
  [[nodiscard]] bool take(const Key& key, Clock::time_point now,
                          Clock::duration* retryAfter = nullptr) {
    if (!buckets_.contains(key) && buckets_.size() >= buckets_.capacity()) evictFullest(now);
    bool fresh = false;
    Bucket& bucket = buckets_.touch(key, &fresh);
    if (fresh) {
      bucket.tokens = burst_;
    } else if (now > bucket.refilled) {
      const double seconds = std::chrono::duration<double>(now - bucket.refilled).count();
      bucket.tokens = std::min(burst_, bucket.tokens + seconds * perSecond_);
    }
    bucket.refilled = std::max(bucket.refilled, now);
    if (bucket.tokens >= 1) {
      bucket.tokens -= 1;
      return true;
    }
    if (retryAfter) {
      *retryAfter = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>((1 - bucket.tokens) / perSecond_));
    }
    return false;
  }

  [[nodiscard]] bool contains(const Key& key) const { return buckets_.contains(key); }
  [[nodiscard]] size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point refilled{};
  };

  double level(const Bucket& bucket, Clock::time_point now) const {
    const double seconds =
        now > bucket.refilled ? std::chrono::duration<double>(now - bucket.refilled).count() : 0;
    return std::min(burst_, bucket.tokens + seconds * perSecond_);
  }
  // A bucket that has refilled is as good as forgotten: the search stops at the first one.
  void evictFullest(Clock::time_point now) {
    const Key* victim = nullptr;
    double best = -1;
    buckets_.visitLeastRecentFirst([&](const Key& key, const Bucket& bucket) {
      const double l = level(bucket, now);
      if (l > best) {
        best = l;
        victim = &key;
      }
      return l < burst_;
    });
    if (victim) {
      const Key copy = *victim;
      buckets_.erase(copy);
    }
  }
  const double burst_;
  const double perSecond_;
  LruTable<Key, Bucket> buckets_;
};

}  // namespace quendix
