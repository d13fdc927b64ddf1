// Reed-Solomon and XOR rebuilds of a pending frame's missing data shards.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "net/ReedSolomon.h"
#include "receiver/FecDecoding.h"

namespace quendix::viewer {
namespace {

constexpr size_t kShard = net::kVideoShardBytes;
using Bytes = std::vector<uint8_t>;

struct Code {
  std::vector<Bytes> data;
  std::vector<Bytes> parity;
};

// Makes k random data shards, repeatable for a given seed, and their m parity shards. Scheme 0 is
// Reed-Solomon; for others, data shard i is XORed into parity i % m, which works only because the
// parity starts as zeros.
Code encode(int k, int m, uint8_t scheme, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Code code;
  code.data.assign(k, Bytes(kShard));
  code.parity.assign(m, Bytes(kShard, 0));
  for (auto& s : code.data) {
    for (auto& b : s) b = static_cast<uint8_t>(rng());
  }
  if (scheme == 0) {
    std::vector<const uint8_t*> in;
    std::vector<uint8_t*> out;
    for (auto& s : code.data) in.push_back(s.data());
    for (auto& p : code.parity) out.push_back(p.data());
    EXPECT_TRUE(net::ReedSolomon::encode(k, m, kShard, in.data(), out.data()));
  } else {
    for (int i = 0; i < k; ++i) {
      for (size_t b = 0; b < kShard; ++b) code.parity[i % m][b] ^= code.data[i][b];
    }
  }
  return code;
}

// Bytes past length stay zero, so a short shard reads as zero-padded. The length must not exceed
// kShard, the size of the source.
ShardPtr shardOf(const Bytes& bytes, size_t length = kShard) {
  ShardPtr s(new Shard);
  s->bytes.fill(0);
  std::memcpy(s->bytes.data(), bytes.data(), length);
  s->length = static_cast<uint16_t>(length);
  return s;
}

// Builds a frame as if the listed shards were lost. A lost shard leaves a null entry, so that a
// vector index is still the shard number, and the received counts cover just the entries present.
PendingFrame frameWith(const Code& code, uint8_t scheme, std::vector<int> missingData,
                       std::vector<int> missingParity) {
  PendingFrame f;
  f.parityScheme = scheme;
  f.dataCount = static_cast<int32_t>(code.data.size());
  f.parityCount = static_cast<int32_t>(code.parity.size());
  for (size_t i = 0; i < code.data.size(); ++i) {
    const bool gone = std::find(missingData.begin(), missingData.end(), i) != missingData.end();
    f.dataShards.push_back(gone ? nullptr : shardOf(code.data[i]));
    f.dataReceived += gone ? 0 : 1;
  }
  for (size_t j = 0; j < code.parity.size(); ++j) {
    const bool gone =
        std::find(missingParity.begin(), missingParity.end(), j) != missingParity.end();
    f.parityShards.push_back(gone ? nullptr : shardOf(code.parity[j]));
    f.parityReceived += gone ? 0 : 1;
  }
  return f;
}

// Copies the whole shard including any padding, whatever its length says; the entry must not be
// null.
Bytes slot(const PendingFrame& f, size_t i) {
  return Bytes(f.dataShards[i]->bytes.begin(), f.dataShards[i]->bytes.end());
}

TEST(FecDecoding, ReedSolomonCases) {
  struct Case {
    const char* name;
    int k, m;
    std::vector<int> missingData, missingParity;
    bool rebuilt;
  };
  const Case cases[] = {
      {"k4 m2: data 1 and 3 from both parity shards", 4, 2, {1, 3}, {}, true},
      {"k4 m2: three missing is more than the parity", 4, 2, {0, 1, 2}, {}, false},
      {"k3 m3: data 0, only parity 0 needed", 3, 3, {0}, {}, true},
      {"k3 m3: data 0 from parity 2 alone", 3, 3, {0}, {0, 1}, true},
      {"k200 m55: 55 missing", 200, 55, {}, {}, true},
      {"k1 m1: parity equals the data", 1, 1, {0}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Code code = encode(c.k, c.m, 0, 11);
    std::vector<int> missing = c.missingData;
    // The long list is built here: 0, 4, ... 196 gives 50 shards and 1, 5, 9, 13, 17 gives 5 more.
    // None repeats, so exactly 55 are missing, as many as there are parity shards.
    if (c.k == 200) {
      for (int i = 0; i < 200; i += 4) missing.push_back(i);
      for (int i = 1; i < 20; i += 4) missing.push_back(i);
    }
    PendingFrame f = frameWith(code, 0, missing, c.missingParity);
    ShardPool pool;
    EXPECT_EQ(rebuildReedSolomon(f, pool), c.rebuilt);
    // Asks about a fresh frame, because a successful rebuild has already filled the gaps in f.
    EXPECT_EQ(parityCanRebuild(frameWith(code, 0, missing, c.missingParity)), c.rebuilt);
    for (int i : missing) {
      if (c.rebuilt) {
        ASSERT_TRUE(f.dataShards[i]);
        EXPECT_EQ(slot(f, i), code.data[i]) << i;
        EXPECT_EQ(f.dataShards[i]->length, kShard);
      } else {
        EXPECT_FALSE(f.dataShards[i]) << "a failed rebuild touches nothing";
      }
    }
    // A success brings the count up to k; a failure leaves it alone, as in k4 m2 with three
    // missing, where it stays 1.
    EXPECT_EQ(f.dataReceived, c.rebuilt ? c.k : c.k - static_cast<int>(missing.size()));
  }
}

// The last data shard is sent short; the code treats it as zero-padded.
TEST(FecDecoding, ShortSourceShardCountsAsZeroPadded) {
  Code code = encode(3, 2, 0, 5);
  // The tail is zeroed after the first encoding, whose parity covered random bytes there, so the
  // parity has to be computed again in place. Otherwise it would not match the padded shard.
  std::fill(code.data[2].begin() + 100, code.data[2].end(), 0);
  std::vector<const uint8_t*> in{code.data[0].data(), code.data[1].data(), code.data[2].data()};
  std::vector<uint8_t*> out{code.parity[0].data(), code.parity[1].data()};
  ASSERT_TRUE(net::ReedSolomon::encode(3, 2, kShard, in.data(), out.data()));
  PendingFrame f = frameWith(code, 0, {0}, {});
  // Swaps the full shard for one of 100 bytes. The received count needs no change, since the entry
  // was present before.
  f.dataShards[2] = shardOf(code.data[2], 100);
  ShardPool pool;
  ASSERT_TRUE(rebuildReedSolomon(f, pool));
  EXPECT_EQ(slot(f, 0), code.data[0]);
}

TEST(FecDecoding, NoReedSolomonAboveTotal256) {
  const Code code = encode(2, 2, 0, 9);
  PendingFrame f = frameWith(code, 0, {0}, {});
  // Only the vector grows, with null entries; parityCount stays 2. One data shard is missing and
  // two parity shards are present, which would otherwise be enough, so the total alone must cause
  // the refusal.
  f.parityShards.resize(255);  // m = 255: k + m = 257
  ShardPool pool;
  EXPECT_FALSE(parityCanRebuild(f));
  EXPECT_FALSE(rebuildReedSolomon(f, pool));
  EXPECT_FALSE(f.dataShards[0]);
}

TEST(FecDecoding, XorGroups) {
  // k = 5, m = 2: groups {0, 2, 4} and {1, 3}.
  const Code code = encode(5, 2, 1, 21);
  {
    SCOPED_TRACE("data 2 from P0, D0 and D4");
    // Parity 1 is missing too, but it covers only data 1 and 3, which are both here, so its loss
    // must not matter.
    PendingFrame f = frameWith(code, 1, {2}, {1});
    ShardPool pool;
    EXPECT_TRUE(parityCanRebuild(f));
    ASSERT_TRUE(rebuildXorParity(f, pool));
    EXPECT_EQ(slot(f, 2), code.data[2]);
  }
  {
    SCOPED_TRACE("group 1 misses two: fails, group 0 stays rebuilt");
    // Group 0 lacks only data 0 and gets it from P0, D2 and D4. Group 1 has one parity for two
    // gaps and cannot be solved. Unlike a failed Reed-Solomon rebuild, this one returns false yet
    // keeps what it restored: data 2 and 4 plus the rebuilt 0 make 3 received.
    PendingFrame f = frameWith(code, 1, {0, 1, 3}, {});
    ShardPool pool;
    EXPECT_FALSE(parityCanRebuild(f));
    EXPECT_FALSE(rebuildXorParity(f, pool));
    ASSERT_TRUE(f.dataShards[0]);
    EXPECT_EQ(slot(f, 0), code.data[0]);
    EXPECT_FALSE(f.dataShards[1]);
    EXPECT_FALSE(f.dataShards[3]);
    EXPECT_EQ(f.dataReceived, 3);
  }
  {
    SCOPED_TRACE("a group's parity missing");
    // P0 did arrive, but data 1 belongs to group 1 (1 % 2), so a spare parity shard of another
    // group is no help.
    PendingFrame f = frameWith(code, 1, {1}, {1});
    ShardPool pool;
    EXPECT_FALSE(parityCanRebuild(f));
    EXPECT_FALSE(rebuildXorParity(f, pool));
  }
  {
    SCOPED_TRACE("one missing in each group");
    // 4 % 2 = 0 and 3 % 2 = 1, so each parity shard has a single gap to fill. Two losses are fine
    // here, while two in one group are not.
    PendingFrame f = frameWith(code, 1, {4, 3}, {});
    ShardPool pool;
    ASSERT_TRUE(rebuildXorParity(f, pool));
    EXPECT_EQ(slot(f, 3), code.data[3]);
    EXPECT_EQ(slot(f, 4), code.data[4]);
  }
}

}  // namespace
}  // namespace quendix::viewer
