/*
 * Stores made-up frames in a RecoveryIdrCache on a hand-moved clock and checks which can still be
 * found. Beyond 60 entries the oldest ordinary ones leave first; pinned recovery keyframes are
 * passed over until the pin ends, newer ones take it over, or the pinned bytes grow too large.
 * Copies are tied to one stored entry through its storeOrdinal, so storing a frame number again
 * invalidates what was looked up before.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "host_send/RecoveryIdrCache.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

// The byte limit counts whole datagrams, not p.bytes: with 600,000-byte datagrams, k = 2 and m = 1
// the cache reports 1,800,000, while p.bytes stays 2,800.
FramePackets packets(uint16_t seq, bool recoveryIdr = false, size_t datagramBytes = 1432,
                     uint16_t k = 2, uint16_t m = 1) {
  FramePackets p;
  for (uint16_t i = 0; i < k; ++i) p.data.emplace_back(datagramBytes, static_cast<uint8_t>(i));
  for (uint16_t j = 0; j < m; ++j) p.parity.emplace_back(datagramBytes, 0xF0);
  p.keyframe = recoveryIdr;
  p.recoveryIdr = recoveryIdr;
  p.bytes = static_cast<uint32_t>(k * 1400);
  p.dataShards = k;
  p.parityShards = m;
  p.frameSeq = seq;
  return p;
}

TEST(RecoveryIdrCacheTest, CountLimitEvictsTheOldest) {
  platform::FakeClock clock;
  RecoveryIdrCache cache(clock, true);
  for (uint16_t s = 0; s < 61; ++s) cache.storeFramePackets(packets(s));
  EXPECT_EQ(cache.entryCount(), 60u);
  EXPECT_FALSE(cache.find(0));
  EXPECT_TRUE(cache.find(1));
  EXPECT_TRUE(cache.find(60));
}

TEST(RecoveryIdrCacheTest, OnlyTheTwoNewestRecoveryKeyframesStayPinned) {
  platform::FakeClock clock;
  RecoveryIdrCache cache(clock, true);
  for (uint16_t s = 0; s < 3; ++s) {
    cache.storeFramePackets(packets(s, true));
    clock.advanceMs(10);
  }
  // A value of 0, not an empty result: frame 0 is still cached and has only lost its pin to frame
  // 2.
  EXPECT_EQ(cache.pinUntilMs(0), 0);
  EXPECT_GT(*cache.pinUntilMs(1), 0);
  EXPECT_GT(*cache.pinUntilMs(2), 0);
  EXPECT_EQ(cache.lastRecoveryIdrSeq(), 2u);
  // This makes 70 stores, so ten entries must go; frame 0 is among them, while the pinned frames 1
  // and 2 are passed over despite their age.
  for (uint16_t s = 3; s < 70; ++s) cache.storeFramePackets(packets(s));
  EXPECT_FALSE(cache.find(0));  // unpinned: evicted by count
  EXPECT_TRUE(cache.find(1));   // protected: the list stays longer than 60
  EXPECT_TRUE(cache.find(2));
  EXPECT_EQ(cache.entryCount(), 60u);
  EXPECT_EQ(cache.ageListLength(), 60u);

  clock.advanceMs(2500);  // pins expire
  cache.storeFramePackets(packets(70));
  EXPECT_FALSE(cache.find(1));
}

TEST(RecoveryIdrCacheTest, PinnedBytesAboveTheLimitEvictTheOldestPinned) {
  std::vector<std::string> lines;
  Logger::instance().setLevel(1);
  Logger::instance().setTestSink([&](int, std::string_view, std::string_view text) {
    if (text.find("RECOVERY-IDR-CACHE evict-pinned") != std::string_view::npos) {
      lines.emplace_back(text);
    }
  });
  platform::FakeClock clock;
  RecoveryIdrCache cache(clock, true);
  cache.storeFramePackets(packets(1, true, 600'000));  // 1.8 MB
  clock.advanceMs(5);
  cache.storeFramePackets(packets(2, true, 300'000));  // 0.9 MB: 2.7 MB in all
  // The logger is shared by the whole process and the sink refers to the local lines, so it is
  // removed before an ASSERT can leave the test.
  Logger::instance().setTestSink({});
  Logger::instance().setLevel(0);
  EXPECT_FALSE(cache.find(1));
  EXPECT_TRUE(cache.find(2));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("seq=1 ageMs=5 bytes=1800000 reason=byte-limit"), std::string::npos);
}

TEST(RecoveryIdrCacheTest, WithoutTheTransportNothingIsPinned) {
  platform::FakeClock clock;
  RecoveryIdrCache cache(clock, false);
  cache.storeFramePackets(packets(0, true));
  EXPECT_EQ(cache.pinUntilMs(0), 0);
  EXPECT_FALSE(cache.find(0)->pinned);
  // Frame 0 and these 60 make 61, so the recovery keyframe goes like an ordinary one.
  for (uint16_t s = 1; s < 61; ++s) cache.storeFramePackets(packets(s));
  EXPECT_FALSE(cache.find(0));
}

// A reused sequence number replaces the old entry; the stale position of the old one must not
// evict the newest frame.
TEST(RecoveryIdrCacheTest, SequenceWrapNeverEvictsTheNewestFrame) {
  platform::FakeClock clock;
  RecoveryIdrCache cache(clock, true);
  for (uint16_t s = 0; s < 60; ++s) cache.storeFramePackets(packets(s));
  FramePackets again = packets(0);
  again.data[0][0] = 0x77;  // the new frame 0
  // The cache is exactly full, but the number 0 is already in it, so this replaces an entry and
  // the count stays at 60.
  cache.storeFramePackets(again);
  EXPECT_EQ(cache.entryCount(), 60u);
  EXPECT_EQ(cache.ageListLength(), 60u);  // the stale position went first
  const auto entry = cache.find(0);
  ASSERT_TRUE(entry);
  std::vector<std::vector<uint8_t>> out;
  const RecoveryIdrCache::ShardRef ref{false, 0};
  ASSERT_TRUE(cache.copyDatagrams(0, entry->storeOrdinal, {&ref, 1}, out));
  EXPECT_EQ(out[0][0], 0x77);
  EXPECT_TRUE(cache.find(1));
}

TEST(RecoveryIdrCacheTest, CopiesNeedTheSameEntryAndValidIndices) {
  platform::FakeClock clock;
  RecoveryIdrCache cache(clock, true);
  cache.storeFramePackets(packets(5));
  const auto entry = cache.find(5);
  ASSERT_TRUE(entry);
  std::vector<std::vector<uint8_t>> out;
  const RecoveryIdrCache::ShardRef bad{true, 1};  // m = 1
  EXPECT_FALSE(cache.copyDatagrams(5, entry->storeOrdinal, {&bad, 1}, out));
  // Shard 1 is valid for k = 2, so the refusal below can only come from the outdated storeOrdinal.
  cache.storeFramePackets(packets(5));  // replaced
  const RecoveryIdrCache::ShardRef good{false, 1};
  EXPECT_FALSE(cache.copyDatagrams(5, entry->storeOrdinal, {&good, 1}, out));
  EXPECT_TRUE(out.empty());
  cache.reset();
  EXPECT_EQ(cache.entryCount(), 0u);
}

}  // namespace
}  // namespace quendix::host
