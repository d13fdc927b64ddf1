/*
 * Pins down the edge behaviour of the small number helpers: saturating casts, hex text, integers
 * read from JSON, an atomic maximum and on/off environment values. Most tests run a table of
 * inputs through one helper, with SCOPED_TRACE naming the row that fails. The tests share no state
 * and can run in any order; only the atomic maximum is exercised from several threads.
 */
#include "foundation/Numeric.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <thread>
#include <vector>

namespace quendix {
namespace {

using nlohmann::json;

TEST(NumericTest, SaturatingCastsKeepTheNearestEnd) {
  EXPECT_EQ(saturateCast<int32_t>(int64_t{5'000'000'000}), INT32_MAX);
  EXPECT_EQ(saturateCast<int32_t>(int64_t{-5'000'000'000}), INT32_MIN);
  EXPECT_EQ(saturateCast<int32_t>(int64_t{-7}), -7);
  EXPECT_EQ(saturateCast<uint32_t>(-1), 0u);
  EXPECT_EQ(saturateCast<uint16_t>(uint64_t{70000}), 65535);
  EXPECT_EQ(saturateCast<int64_t>(UINT64_MAX), INT64_MAX);
  EXPECT_EQ(saturateCast<uint64_t>(INT64_MIN), 0u);
  static_assert(saturateCast<int8_t>(300) == 127);

  struct Case {
    double in;
    int64_t want64;
    int32_t want32;
  };
  // Fractions are cut toward zero and NaN gives 0. A plain cast of an out-of-range double is
  // undefined, and INT64_MAX itself rounds up to 2^63 as a double, so a simple "greater than"
  // check would let that row through.
  const Case cases[] = {
      {1.9, 1, 1},
      {-1.9, -1, -1},
      {1e300, INT64_MAX, INT32_MAX},
      {-1e300, INT64_MIN, INT32_MIN},
      {9223372036854775808.0, INT64_MAX, INT32_MAX},  // 2^63: just past int64
      {INFINITY, INT64_MAX, INT32_MAX},
      {-INFINITY, INT64_MIN, INT32_MIN},
      {NAN, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    EXPECT_EQ(saturateCast<int64_t>(k.in), k.want64);
    EXPECT_EQ(saturateCast<int32_t>(k.in), k.want32);
  }
  EXPECT_EQ(saturateCast<uint64_t>(1e30), UINT64_MAX);
  EXPECT_EQ(saturateCast<uint64_t>(-3.0), 0u);
}

TEST(NumericTest, HexRoundTripsAndRejectsMalformedText) {
  const std::array<uint8_t, 4> bytes = {0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(hexEncode(bytes), "009fa0ff");
  std::array<uint8_t, 4> back{};
  ASSERT_TRUE(hexDecode("009FA0ff", back));  // either case
  EXPECT_EQ(back, bytes);
  // The text must be exactly two digits per output byte, here 8: these are 7 and 9 digits, a
  // non-hex letter, leading spaces and nothing.
  for (const char* bad : {"009fa0f", "009fa0fff", "009fa0fg", "  9fa0ff", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(hexDecode(bad, back));
  }
  EXPECT_TRUE(isLowerHex("00ff", 4));
  EXPECT_FALSE(isLowerHex("00FF", 4));
  EXPECT_FALSE(isLowerHex("00ff", 6));
  EXPECT_EQ(hexEncode(std::span<const uint8_t>()), "");
}

TEST(NumericTest, JsonIntegersSaturateAndRefuseOtherTypes) {
  struct Case {
    json value;
    std::optional<int32_t> int32;
    std::optional<int64_t> int64;
    std::optional<uint64_t> unsigned64;
  };
  // Too large a value saturates, but a negative one read as unsigned gives nullopt, not the 0 that
  // saturateCast returns. Fractions, numeric strings and booleans are refused, not converted.
  const Case cases[] = {
      {json::parse("42"), 42, 42, 42u},
      {json(int64_t{42}), 42, 42, 42u},  // built values may hold it signed
      {json::parse("-3"), -3, -3, std::nullopt},
      {json::parse("18446744073709551615"), INT32_MAX, INT64_MAX, UINT64_MAX},
      {json::parse("-9223372036854775808"), INT32_MIN, INT64_MIN, std::nullopt},
      {json::parse("1.5"), std::nullopt, std::nullopt, std::nullopt},
      {json("7"), std::nullopt, std::nullopt, std::nullopt},
      {json(true), std::nullopt, std::nullopt, std::nullopt},
      {json(nullptr), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value.dump());
    EXPECT_EQ(jsonInteger<int32_t>(k.value), k.int32);
    EXPECT_EQ(jsonInteger<int64_t>(k.value), k.int64);
    EXPECT_EQ(jsonUnsigned(k.value), k.unsigned64);
  }
}

TEST(NumericTest, AtomicMaxKeepsTheLargestUnderContention) {
  std::atomic<uint32_t> max{5};
  atomicMax(max, 3u);
  EXPECT_EQ(max.load(), 5u);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it. The threads write interleaved values,
    // and the largest, 9999 * 4 + 3 = 39999, comes from the last one; a lost update could leave
    // less.
    threads.emplace_back([&max, t] {
      for (uint32_t i = 0; i < 10000; ++i) atomicMax(max, i * 4 + t);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(max.load(), 9999u * 4 + 3);
}

TEST(NumericTest, EnvironmentFlags) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // "00" is off as well as "0", while a word such as "yes" turns the flag on.
  const Case cases[] = {{std::nullopt, false}, {"", false},    {"0", false}, {"00", false},
                        {"1", true},           {"yes", true}, {"2", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value.value_or("<unset>"));
    EXPECT_EQ(envFlagOn(k.value), k.on);
  }
}

}  // namespace
}  // namespace quendix
