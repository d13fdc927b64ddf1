/*
 * Checks the Reed-Solomon codec against hand-worked values, the Cauchy formula and a scalar
 * implementation of the same code. Shards supplies random data and the pointer tables that both
 * implementations read, so their outputs can be compared byte for byte. The rebuild tests with
 * recoverable and unrecoverable losses go through checkRebuild, which encodes first, then turns
 * the lost shards' pointers into null and compares what comes back with the data it kept. The grid
 * and random-loss tests take a seed from testSeed, while the other tests with random bytes use a
 * fixed one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "net/ReedSolomon.h"
#include "net/ScalarReedSolomon.h"

namespace quendix::net {
namespace {

using oracle::ScalarGf;

// k shards of random bytes plus m parity buffers, with pointer tables for the codec.
struct Shards {
  Shards(int k, int m, size_t bytes, std::mt19937& rng) : k(k), m(m), bytes(bytes) {
    data.resize(k, std::vector<uint8_t>(bytes));
    parity.resize(m, std::vector<uint8_t>(bytes));
    // The distribution draws int because the standard does not define uniform_int_distribution for
    // uint8_t; the bounds keep each value within a byte.
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& shard : data) {
      for (auto& b : shard) b = static_cast<uint8_t>(byte(rng));
    }
  }
  // The pointers refer to this object's own buffers, so they hold only while it lives and its
  // vectors are not resized. The table itself is a separate copy: checkRebuild can null entries in
  // it without losing the original bytes.
  std::vector<const uint8_t*> dataPtrs() const {
    std::vector<const uint8_t*> out;
    for (auto& shard : data) out.push_back(shard.data());
    return out;
  }
  std::vector<uint8_t*> parityPtrs() {
    std::vector<uint8_t*> out;
    for (auto& shard : parity) out.push_back(shard.data());
    return out;
  }
  int k, m;
  size_t bytes;
  std::vector<std::vector<uint8_t>> data, parity;
};

// A fresh seed per run, or QUENDIX_TEST_SEED to replay the one a failed run printed.
uint32_t testSeed() {
  const char* fixed = std::getenv("QUENDIX_TEST_SEED");
  // An empty variable counts as unset. Text that is not a number parses as 0, which is then used
  // as the seed.
  const uint32_t seed = fixed != nullptr && fixed[0] != '\0'
                            ? static_cast<uint32_t>(std::strtoull(fixed, nullptr, 10))
                            : std::random_device{}();
  std::printf("seed %u (QUENDIX_TEST_SEED=%u replays it)\n", seed, seed);
  return seed;
}

TEST(ReedSolomonTest, WorkedExampleK2M2) {
  const ScalarGf& gf = ScalarGf::instance();
  // The coefficient of parity j for data i is inverse((k + j) XOR i). With k = 2, parity 0 uses
  // inverse(2) = 0x8E and inverse(3) = 0xF4; parity 1 uses inverse(3 XOR 0) and inverse(3 XOR 1),
  // the same two values swapped.
  EXPECT_EQ(gf.cauchy(2, 0, 0), 0x8E);
  EXPECT_EQ(gf.cauchy(2, 0, 1), 0xF4);
  EXPECT_EQ(gf.cauchy(2, 1, 0), 0xF4);
  EXPECT_EQ(gf.cauchy(2, 1, 1), 0x8E);
  // The coefficient of parity 1 for data 2 when k = 4 is inverse(5 XOR 2) = inverse(7).
  EXPECT_EQ(gf.cauchy(4, 1, 2), gf.inv(7));
  EXPECT_EQ(gf.cauchy(4, 1, 2), 0xBA);

  const uint8_t d0[1] = {0x01}, d1[1] = {0x02};
  const uint8_t* data[2] = {d0, d1};
  uint8_t p0[1], p1[1];
  uint8_t* parity[2] = {p0, p1};
  ASSERT_TRUE(ReedSolomon::encode(2, 2, 1, data, parity));
  // Sums are XOR: p0 = 0x8E * 1 XOR 0xF4 * 2 = 0x8E XOR 0xF5 = 0x7B, and p1 = 0xF4 * 1 XOR 0x8E *
  // 2 = 0xF4 XOR 0x01 = 0xF5.
  EXPECT_EQ(p0[0], 0x7B);
  EXPECT_EQ(p1[0], 0xF5);
}

// With k = 1 the only coefficient is inverse(1 XOR 0) = 1, so the parity is a plain copy of the
// data.
TEST(ReedSolomonTest, SingleDataShardParityEqualsData) {
  std::mt19937 rng(7);
  Shards s(1, 1, 1400, rng);
  auto data = s.dataPtrs();
  auto parity = s.parityPtrs();
  ASSERT_TRUE(ReedSolomon::encode(1, 1, 1400, data.data(), parity.data()));
  EXPECT_EQ(s.parity[0], s.data[0]);
}

// Shard i holds a single 1 at byte i, so parity j's byte i is the coefficient c(j, i): this reads
// the codec's whole matrix and holds it against the formula.
TEST(ReedSolomonTest, MatrixIsTheCauchyFormula) {
  const ScalarGf& gf = ScalarGf::instance();
  for (int k : {1, 2, 3, 4, 5, 10, 17, 64, 100, 127, 128, 129, 200, 254, 255}) {
    // The largest m the code allows for this k. The parity points k to 255 and the data points 0
    // to k - 1 then use up all byte values without overlap, so no XOR of the two is zero and each
    // inverse exists.
    const int m = 256 - k;
    SCOPED_TRACE(::testing::Message() << "k=" << k << " m=" << m);
    std::vector<std::vector<uint8_t>> data(k, std::vector<uint8_t>(k, 0));
    std::vector<std::vector<uint8_t>> parity(m, std::vector<uint8_t>(k, 0));
    std::vector<const uint8_t*> dataPtrs;
    std::vector<uint8_t*> parityPtrs;
    for (int i = 0; i < k; ++i) {
      data[i][i] = 1;
      dataPtrs.push_back(data[i].data());
    }
    for (auto& p : parity) parityPtrs.push_back(p.data());
    ASSERT_TRUE(ReedSolomon::encode(k, m, k, dataPtrs.data(), parityPtrs.data()));
    // Mismatches are counted so that a wrong matrix gives one failure per shape; k = 128 alone
    // compares 16384 coefficients.
    int mismatches = 0;
    for (int j = 0; j < m; ++j) {
      for (int i = 0; i < k; ++i) mismatches += parity[j][i] != gf.cauchy(k, j, i);
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(ReedSolomonTest, EncodeEqualsScalarOracleOverGrid) {
  const uint32_t seed = testSeed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  // One generator runs through all shapes and lengths, so the bytes of a later shape depend on the
  // earlier ones: a replay has to run the whole grid in the same order.
  std::mt19937 rng(seed);
  // Odd lengths reach ISA-L's tail paths; 1400 is the wire's shard.
  const std::vector<std::pair<int, int>> shapes = {
      {1, 1},   {2, 2},    {3, 2},     {5, 2},     {10, 4},   {14, 5},  {20, 7},  {40, 14},
      {50, 17}, {100, 34}, {127, 128}, {128, 127}, {200, 55}, {254, 1}, {1, 254}, {30, 30}};
  for (auto [k, m] : shapes) {
    for (size_t bytes : {size_t{1}, size_t{37}, size_t{1400}}) {
      SCOPED_TRACE(::testing::Message() << "k=" << k << " m=" << m << " bytes=" << bytes);
      Shards s(k, m, bytes, rng);
      std::vector<std::vector<uint8_t>> expected(m, std::vector<uint8_t>(bytes));
      std::vector<uint8_t*> expectedPtrs;
      for (auto& p : expected) expectedPtrs.push_back(p.data());
      auto data = s.dataPtrs();
      auto parity = s.parityPtrs();
      oracle::scalarEncode(k, m, bytes, data.data(), expectedPtrs.data());
      ASSERT_TRUE(ReedSolomon::encode(k, m, bytes, data.data(), parity.data()));
      // Comparing inside EXPECT_TRUE keeps a failure from printing the shard bytes; the trace
      // already names the shape and length.
      EXPECT_TRUE(s.parity == expected);
    }
  }
}

TEST(ReedSolomonTest, EncodeRefusesUndefinedShapes) {
  uint8_t shard[4] = {};
  const uint8_t* data[1] = {shard};
  uint8_t* parity[1] = {shard};
  // Refused are no data shards, a negative parity count and 200 + 57 = 257 points, one more than a
  // byte can tell apart. The tables hold a single entry, so the refusal has to come before they
  // are walked. Zero parity is a valid shape with nothing to write.
  EXPECT_FALSE(ReedSolomon::encode(0, 1, 4, data, parity));
  EXPECT_FALSE(ReedSolomon::encode(1, -1, 4, data, parity));
  EXPECT_FALSE(ReedSolomon::encode(200, 57, 4, data, parity));
  EXPECT_TRUE(ReedSolomon::encode(1, 0, 4, data, parity));
}

// One loss pattern. The indices may come in any order but must be distinct and within k or m. ok
// is the expected result: true when the lost data shards number no more than the parity shards
// left.
struct RebuildCase {
  const char* name;
  int k, m;
  std::vector<int> missingData;
  std::vector<int> missingParity;
  bool ok;
};

// Drops the named shards, rebuilds with the codec and with the full-inversion oracle, and
// checks both against the original data.
void checkRebuild(const RebuildCase& c, size_t bytes, std::mt19937& rng) {
  Shards s(c.k, c.m, bytes, rng);
  auto parityOut = s.parityPtrs();
  auto all = s.dataPtrs();
  ASSERT_TRUE(ReedSolomon::encode(c.k, c.m, bytes, all.data(), parityOut.data()));
  std::vector<const uint8_t*> data = all;
  std::vector<const uint8_t*> parity(s.parity.size());
  for (int j = 0; j < c.m; ++j) parity[j] = s.parity[j].data();
  // A null pointer is how a lost shard is marked, for the codec and the oracle alike.
  for (int i : c.missingData) data[i] = nullptr;
  for (int j : c.missingParity) parity[j] = nullptr;

  const size_t e = c.missingData.size();
  // One output per lost data shard, filled with 0xEE so that a write by a failed rebuild shows.
  // With nothing lost there are no outputs and only the return values are checked.
  std::vector<std::vector<uint8_t>> rebuilt(e, std::vector<uint8_t>(bytes, 0xEE));
  std::vector<std::vector<uint8_t>> oracle(e, std::vector<uint8_t>(bytes, 0xEE));
  std::vector<uint8_t*> rebuiltPtrs, oraclePtrs;
  for (size_t n = 0; n < e; ++n) {
    rebuiltPtrs.push_back(rebuilt[n].data());
    oraclePtrs.push_back(oracle[n].data());
  }
  const bool ok =
      ReedSolomon::rebuild(c.k, c.m, bytes, data.data(), parity.data(), rebuiltPtrs.data());
  const bool oracleOk =
      oracle::scalarRebuild(c.k, c.m, bytes, data.data(), parity.data(), oraclePtrs.data());
  ASSERT_EQ(ok, c.ok);
  ASSERT_EQ(oracleOk, c.ok);
  // Outputs come back in ascending shard order, however the case lists the losses. For losses {5,
  // 2}, output 0 is shard 2 and output 1 is shard 5.
  std::vector<int> sorted = c.missingData;
  std::sort(sorted.begin(), sorted.end());
  for (size_t n = 0; n < e; ++n) {
    if (ok) {
      EXPECT_TRUE(rebuilt[n] == s.data[sorted[n]]) << "shard " << sorted[n];
      EXPECT_TRUE(oracle[n] == s.data[sorted[n]]) << "oracle shard " << sorted[n];
    } else {
      EXPECT_TRUE(
          std::all_of(rebuilt[n].begin(), rebuilt[n].end(), [](uint8_t b) { return b == 0xEE; }))
          << "a failed rebuild wrote output " << n;
    }
  }
}

std::vector<int> stride(int start, int step, int count) {
  std::vector<int> out;
  for (int n = 0; n < count; ++n) out.push_back(start + n * step);
  return out;
}

TEST(ReedSolomonTest, RebuildEdgeCases) {
  std::mt19937 rng(11);
  // Several cases sit on either side of the limit: with 55 parity shards, 55 lost data shards can
  // be rebuilt and 56 cannot.
  const std::vector<RebuildCase> cases = {
      {"k4m2 data 1 and 3 missing", 4, 2, {1, 3}, {}, true},
      {"k4m2 three missing: more than parity", 4, 2, {0, 1, 3}, {}, false},
      {"k3m3 data 0 missing: parity 0 suffices", 3, 3, {0}, {}, true},
      {"k3m3 data 0 missing, parity 0 lost: parity 1 used", 3, 3, {0}, {0}, true},
      {"k4m2 one missing, all parity lost", 4, 2, {2}, {0, 1}, false},
      {"nothing missing", 10, 4, {}, {1}, true},
      {"k1m1 data lost", 1, 1, {0}, {}, true},
      {"all data lost k=m", 8, 8, {0, 1, 2, 3, 4, 5, 6, 7}, {}, true},
      {"keyframe worst case: 55 of 200 lost", 200, 55, stride(1, 3, 55), {}, true},
      {"keyframe: 56 of 200 lost", 200, 55, stride(0, 3, 56), {}, false},
      {"last data only", 254, 1, {253}, {}, true},
  };
  for (const RebuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    checkRebuild(c, 1400, rng);
  }
}

TEST(ReedSolomonTest, RebuildEqualsFullInversionForRandomLosses) {
  const uint32_t seed = testSeed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const std::vector<std::pair<int, int>> shapes = {{2, 2},   {5, 2},   {10, 4},   {20, 7},
                                                   {40, 14}, {64, 64}, {100, 34}, {128, 127}};
  for (auto [k, m] : shapes) {
    for (int trial = 0; trial < 6; ++trial) {
      // Lose up to m + 1 data shards and some parity, so that both outcomes occur.
      std::vector<int> order(k), parityOrder(m);
      for (int i = 0; i < k; ++i) order[i] = i;
      for (int j = 0; j < m; ++j) parityOrder[j] = j;
      // Taking a prefix of a shuffled index list gives distinct losses in random order, which also
      // exercises the output ordering.
      std::shuffle(order.begin(), order.end(), rng);
      std::shuffle(parityOrder.begin(), parityOrder.end(), rng);
      // For k = 10, m = 4 this draws 1 to 5 lost data shards and 0 to 2 lost parity shards. Losing
      // 3 and 2 leaves 2 parity shards for 3 gaps, so failure is expected; losing 2 and 2 is just
      // recoverable.
      const int lostData = std::uniform_int_distribution<int>(1, std::min(k, m + 1))(rng);
      const int lostParity = std::uniform_int_distribution<int>(0, m / 2)(rng);
      RebuildCase c{"random",
                    k,
                    m,
                    {order.begin(), order.begin() + lostData},
                    {parityOrder.begin(), parityOrder.begin() + lostParity},
                    lostData <= m - lostParity};
      SCOPED_TRACE(::testing::Message()
                   << "seed=" << seed << " k=" << k << " m=" << m << " lostData=" << lostData
                   << " lostParity=" << lostParity);
      checkRebuild(c, 97, rng);
    }
  }
}

TEST(ReedSolomonTest, NoRebuildWhenCodeIsUndefined) {
  // k + m > 256: the Cauchy points repeat and the code is not defined.
  std::vector<uint8_t> shard(16, 1);
  std::vector<const uint8_t*> data(200, shard.data());
  std::vector<const uint8_t*> parity(57, shard.data());
  // Only one shard is lost and all 57 parity shards are there, so the count alone would allow a
  // rebuild; the refusal can come only from the shape. The single output must stay untouched.
  data[3] = nullptr;
  std::vector<uint8_t> out(16, 0xEE);
  uint8_t* outPtr = out.data();
  EXPECT_FALSE(ReedSolomon::rebuild(200, 57, 16, data.data(), parity.data(), &outPtr));
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE));
}

}  // namespace
}  // namespace quendix::net
