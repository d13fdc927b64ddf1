// The shared limits of what outside parties can drive: the log-line limit (one family, shared
// between threads, per key) and the per-sender token buckets whose table forgets the least
// recently seen sender instead of clearing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LogLimit.h"
#include "foundation/LruTable.h"
#include "foundation/TokenBuckets.h"

namespace quendix {
namespace {

constexpr int64_t kSecondNs = 1000 * 1000000LL;

TEST(LogLimitTest, LinesPerIntervalThenTheCountHeldBackOnTheNextLine) {
  struct Case {
    uint32_t linesPerInterval;
    int flood;
  };
  for (const Case c : {Case{1, 10000}, Case{10, 10000}, Case{20, 5}}) {
    SCOPED_TRACE(c.linesPerInterval);
    LogLimit limit(kSecondNs, c.linesPerInterval);
    std::string suffix = "unset";
    int written = 0;
    for (int i = 0; i < c.flood; ++i) {
      // The whole flood within one interval.
      if (limit.allow(1000 + i, suffix)) {
        ++written;
        EXPECT_EQ(suffix, "") << "nothing was held back before line " << written;
      }
    }
    const int expected = std::min<int>(c.flood, static_cast<int>(c.linesPerInterval));
    EXPECT_EQ(written, expected);
    EXPECT_EQ(limit.heldBack(), static_cast<unsigned long long>(c.flood - expected));
    // The next interval: the first line says how many were held back, the second nothing.
    ASSERT_TRUE(limit.allow(1000 + kSecondNs, suffix));
    EXPECT_EQ(suffix, c.flood > expected ? " suppressed=" + std::to_string(c.flood - expected)
                                         : std::string());
    if (c.linesPerInterval > 1) {
      ASSERT_TRUE(limit.allow(1001 + kSecondNs, suffix));
      EXPECT_EQ(suffix, "");
    }
  }
}

TEST(LogLimitTest, SharedLimitCountsEveryThreadsLines) {
  SharedLogLimit limit(kSecondNs, 5);
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::string suffix;
      for (int i = 0; i < 2500; ++i) written += limit.allow(10, suffix) ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(written.load(), 5);
  std::string suffix;
  ASSERT_TRUE(limit.allow(10 + kSecondNs, suffix));
  EXPECT_EQ(suffix, " suppressed=9995");
}

TEST(LogLimitTest, TableOfKeysIsBoundedAndSessionsThatComeAndGoKeepTheirOwn) {
  LogLimitTable<std::string> table(4, kSecondNs, 1);
  std::string suffix;
  // A flood of new keys within one interval: the four first get their own line, the rest
  // share one, so the flood writes five lines whatever it names.
  int written = 0;
  for (int i = 0; i < 10000; ++i) written += table.allow("k" + std::to_string(i), 0, suffix);
  EXPECT_EQ(written, 5);
  EXPECT_EQ(table.size(), 4u);
  // A key already held keeps its limit (no fresh allowance).
  EXPECT_FALSE(table.allow("k0", 10, suffix));
  // Once the table's keys have been quiet an interval, new keys (new sessions) take their
  // places instead of sharing the overflow.
  EXPECT_TRUE(table.allow("later-a", 2 * kSecondNs, suffix));
  EXPECT_TRUE(table.allow("later-b", 2 * kSecondNs, suffix));
  EXPECT_EQ(table.size(), 4u);
}

TEST(LruTableTest, FullTableForgetsTheLeastRecentlySeen) {
  LruTable<int, int> table(3);
  table.touch(1) = 10;
  table.touch(2) = 20;
  table.touch(3) = 30;
  table.touch(1);  // 2 is now the least recently seen
  bool fresh = false;
  table.touch(4, &fresh) = 40;
  EXPECT_TRUE(fresh);
  EXPECT_FALSE(table.contains(2));
  ASSERT_NE(table.find(1), nullptr);
  EXPECT_EQ(*table.find(1), 10);
  EXPECT_EQ(*table.find(3), 30);
  EXPECT_EQ(table.size(), 3u);
}

TEST(TokenBucketTableTest, BurstThenRateWithRetryAfter) {
  using Clock = TokenBucketTable<std::string>::Clock;
  TokenBucketTable<std::string> buckets(10, 1, 16);
  const Clock::time_point t0{std::chrono::seconds(100)};
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(buckets.take("a", t0));
  Clock::duration retry{};
  EXPECT_FALSE(buckets.take("a", t0, &retry));
  EXPECT_EQ(std::chrono::ceil<std::chrono::milliseconds>(retry).count(), 1000);
  EXPECT_TRUE(buckets.take("a", t0 + std::chrono::seconds(1)));
  EXPECT_FALSE(buckets.take("a", t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(buckets.take("b", t0)) << "senders have buckets of their own";
}

// A drained sender is not handed a fresh burst however many new senders arrive, whether it
// keeps sending or waits: the table forgets the bucket nearest full, of equals the least
// recently seen.
TEST(TokenBucketTableTest, FullTableEvictsTheLeastRecentlySeenNotTheActiveSender) {
  using Clock = TokenBucketTable<std::string>::Clock;
  constexpr size_t kMax = 4096;
  TokenBucketTable<std::string> buckets(32, 16, kMax);
  const Clock::time_point t0{std::chrono::seconds(100)};
  int granted = 0;
  for (int i = 0; i < 40; ++i) granted += buckets.take("active", t0) ? 1 : 0;
  EXPECT_EQ(granted, 32);
  granted = 0;
  for (size_t i = 0; i < 3 * kMax; ++i) {
    EXPECT_TRUE(buckets.take("new-" + std::to_string(i), t0));
    if (i % 512 == 0) granted += buckets.take("active", t0) ? 1 : 0;
    EXPECT_LE(buckets.size(), kMax);
  }
  EXPECT_EQ(granted, 0) << "the active sender got a fresh burst";
  EXPECT_TRUE(buckets.contains("active"));
  EXPECT_FALSE(buckets.contains("new-0")) << "the least recently seen goes first";
  EXPECT_TRUE(buckets.contains("new-" + std::to_string(3 * kMax - 1)));
}

TEST(TokenBucketTableTest, FullTableKeepsAQuietDrainedSender) {
  using Clock = TokenBucketTable<std::string>::Clock;
  constexpr size_t kMax = 64;
  TokenBucketTable<std::string> buckets(10, 1, kMax);
  const Clock::time_point t0{std::chrono::seconds(100)};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(buckets.take("quiet", t0));
  // Each new sender takes two tokens; the drained one, now the least recently seen, waits.
  for (size_t i = 0; i < 4 * kMax; ++i) {
    const std::string key = "new-" + std::to_string(i);
    ASSERT_TRUE(buckets.take(key, t0));
    ASSERT_TRUE(buckets.take(key, t0));
  }
  EXPECT_FALSE(buckets.take("quiet", t0)) << "the drained sender got a fresh burst";
  // Its own refill still comes.
  EXPECT_TRUE(buckets.take("quiet", t0 + std::chrono::seconds(30)));
}

}  // namespace
}  // namespace quendix
