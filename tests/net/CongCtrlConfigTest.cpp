/*
 * Pins the congestion-control defaults, the WAN tier table, the environment variables that
 * override them, and two lookups: IDR reason to category, and round-trip time to probe size. Tests
 * that read settings give every case its own FakeEnv, so one row cannot affect the next. One test
 * instead races threads on the process-wide instance. Most checks are tables of cases, and
 * SCOPED_TRACE names the row that failed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/CongCtrlConfig.h"

namespace quendix::net {
namespace {

TEST(CongCtrlConfigTest, DefaultsAndTierTableRulesOtherCodeReliesOn) {
  platform::FakeEnv env;
  CongCtrlConfig c = CongCtrlConfig::fromEnv(env);
  EXPECT_EQ(c.feedbackIntervalMs, 500);
  EXPECT_EQ(c.feedbackFramesGraceMs, 5000);
  EXPECT_EQ(c.viewerDiagIntervalMs, 3000);
  EXPECT_EQ(c.probeSustainedMs, 200);
  EXPECT_EQ(c.probePayloadBytes, 1200);
  EXPECT_EQ(c.probeMarker, 0xFE);
  EXPECT_EQ(c.rttHistoryCapacity(), 540);
  EXPECT_EQ(c.visualCrf, 26);

  const char* names[] = {"WAN-10", "WAN-9", "WAN-8", "WAN-7", "WAN-6",
                         "WAN-5",  "WAN-4", "WAN-3", "WAN-2", "WAN-1"};
  // Row 0 is the best tier and the name number runs against the index: row i is WAN-(10 - i). The
  // names array has ten entries, so a larger kWanTierCount would read past its end.
  for (int i = 0; i < kWanTierCount; ++i) {
    SCOPED_TRACE(i);
    const WanTier& t = c.wanTierTable[i];
    EXPECT_STREQ(t.name, names[i]);
    EXPECT_EQ(t.crf, 26);
    EXPECT_TRUE(t.crfMode);
    EXPECT_EQ(t.pacingPolicy, 1);
    // linkBps is the 1.33 x videoBps pacing budget.
    EXPECT_EQ(t.linkBps, static_cast<uint32_t>(t.videoBps * 133ull / 100));
    // Thresholds must fall strictly from row to row, so no two tiers share one. Row 0 is left out
    // because it has no predecessor and its own FEC and minimum rate.
    if (i > 0) {
      EXPECT_LT(t.minCapacityBps, c.wanTierTable[i - 1].minCapacityBps);
      EXPECT_EQ(t.fecPercent, 15);
      EXPECT_EQ(t.minBps, t.videoBps);
    }
  }
  const WanTier& best = c.wanTierTable[0];
  EXPECT_EQ(best.fecPercent, 0);
  EXPECT_EQ(best.vbvKbits, 2400);
  EXPECT_EQ(best.minBps, 2000000u);
  // With the pacing rule checked above, this row's linkBps is 15000000 * 133 / 100 = 19950000.
  EXPECT_EQ(best.videoBps, 15000000u);
  EXPECT_EQ(c.wanTierTable[kWanFloorIndex].videoBps, 1000000u);
  EXPECT_EQ(c.wanTierTable[kWanDesignCapRowIndex].minCapacityBps, 7500000u);
  // The last threshold is 0, which no unsigned capacity can fall below.
  EXPECT_EQ(c.wanTierTable[9].minCapacityBps, 0u);
  EXPECT_EQ(c.wanTierTable[7].deepStressFloorFps, 12);
  EXPECT_FALSE(c.wanTierTable[7].deepStressPassiveSnapshot);
  EXPECT_TRUE(c.wanTierTable[9].deepStressPassiveSnapshot);
  // Rows 6 and 7 are neighbours, so their values 0 and 12 fix where the non-zero frame-rate floor
  // starts.
  EXPECT_EQ(c.wanTierTable[6].deepStressFloorFps, 0);
}

TEST(CongCtrlConfigTest, InstanceIsBuiltOnceAcrossThreads) {
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock. The joins make those writes visible to the checks.
  std::vector<const CongCtrlConfig*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop changes it while earlier threads may still
    // be running.
    threads.emplace_back([&seen, i] { seen[i] = &CongCtrlConfig::instance(); });
  }
  for (auto& t : threads) t.join();
  for (const CongCtrlConfig* p : seen) {
    ASSERT_EQ(p, seen[0]);
    // Compares with the instance's own visualCrf instead of 26, so the check holds for whatever
    // value that instance was built with.
    for (const WanTier& t : p->wanTierTable) EXPECT_EQ(t.crf, p->visualCrf);
  }
}

// Matching is exact: "FEC" and "fec " with a trailing space both fall to Other, as does any
// unlisted reason such as "self-heal".
TEST(CongCtrlConfigTest, IdrReasonCategories) {
  struct Case {
    std::string_view reason;
    IdrReasonCategory expected;
  };
  const Case cases[] = {
      {std::string_view(), IdrReasonCategory::Other},
      {"", IdrReasonCategory::Other},
      {"FEC", IdrReasonCategory::Other},
      {"fec", IdrReasonCategory::Recovery},
      {"viewer-soft-resync", IdrReasonCategory::Recovery},
      {"local-pipeline-reset", IdrReasonCategory::PipelineReset},
      {"topology", IdrReasonCategory::DisplaySwitch},
      {"startup-initial-idr", IdrReasonCategory::Startup},
      {"initial-probe", IdrReasonCategory::Startup},
      {"recovery-tail-clean-idr", IdrReasonCategory::DecoderError},
      {"operator-resync", IdrReasonCategory::ManualResync},
      {"self-heal", IdrReasonCategory::Other},
      {"fec ", IdrReasonCategory::Other},
  };
  for (const Case& c : cases) {
    // The null view and the empty literal both become an empty string here, so the first two rows
    // show the same trace text.
    SCOPED_TRACE(std::string(c.reason));
    EXPECT_EQ(idrReasonCategory(c.reason), c.expected);
  }
}

TEST(CongCtrlConfigTest, EnvironmentSwitchRules) {
  struct Case {
    std::optional<std::string> value;
    // One expected result per rule, in the order the checks below use. "00" separates the first
    // two: it is not exactly "0", so the first rule stays on, but it starts with zero, so the
    // second turns off.
    bool onUnlessZero, offIfZeroPrefix, onIfSetNotZeroPrefix, nonZeroDecimal;
  };
  const Case cases[] = {
      {std::nullopt, true, true, false, false},
      {"", true, true, true, false},
      {"0", false, false, false, false},
      {"00", true, false, false, false},
      {"false", true, true, true, false},
      {"off", true, true, true, false},
      {"1", true, true, true, true},
      {"70x", true, true, true, true},
      {" 0", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    platform::FakeEnv env;
    // Leaving the variable unset differs from setting it to "": the set-and-not-zero-prefix rule
    // gives false for the first and true for the second.
    if (c.value) env.set("X", *c.value);
    EXPECT_EQ(readEnvSwitch(env, "X", EnvSwitchRule::kOnUnlessExactlyZero), c.onUnlessZero);
    EXPECT_EQ(readEnvSwitch(env, "X", EnvSwitchRule::kOffIfStartsWithZero), c.offIfZeroPrefix);
    EXPECT_EQ(readEnvSwitch(env, "X", EnvSwitchRule::kOnIfSetAndNotZeroPrefix),
              c.onIfSetNotZeroPrefix);
    // Only a leading non-zero number counts, so "70x" is on while "false" and "" are off.
    EXPECT_EQ(readEnvSwitch(env, "X", EnvSwitchRule::kNonZeroDecimal), c.nonZeroDecimal);
  }
}

// The two settings treat bad input differently. The CRF is clamped to 18..29, so "abc" ends at 18
// and "30" at 29, while a tier outside 1..10 becomes 0 and is not clamped.
TEST(CongCtrlConfigTest, NumericSettingsFromEnvironment) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    int32_t visualCrf, forceTier;
  };
  const Case cases[] = {
      {"QUENDIX_VISUAL_CRF", std::nullopt, 26, 0},
      {"QUENDIX_VISUAL_CRF", "", 26, 0},
      {"QUENDIX_VISUAL_CRF", "17", 18, 0},
      {"QUENDIX_VISUAL_CRF", "30", 29, 0},
      {"QUENDIX_VISUAL_CRF", "abc", 18, 0},
      {"QUENDIX_VISUAL_CRF", "22fast", 22, 0},
      {"QUENDIX_VISUAL_CRF", "99999999999999999999999", 29, 0},
      {"QUENDIX_FORCE_TIER", "10", 26, 10},
      {"QUENDIX_FORCE_TIER", "1", 26, 1},
      {"QUENDIX_FORCE_TIER", "0", 26, 0},
      {"QUENDIX_FORCE_TIER", "11", 26, 0},
      {"QUENDIX_FORCE_TIER", "-3", 26, 0},
      {"QUENDIX_FORCE_TIER", "x", 26, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value.value_or("<unset>"));
    platform::FakeEnv env;
    if (c.value) env.set(c.variable, *c.value);
    CongCtrlConfig config = CongCtrlConfig::fromEnv(env);
    EXPECT_EQ(config.visualCrf, c.visualCrf);
    // One tier row is enough to show that an overridden CRF reaches the table as well as the
    // config field.
    EXPECT_EQ(config.wanTierTable[4].crf, c.visualCrf);
    EXPECT_EQ(config.forceTier, c.forceTier);
  }
}

TEST(CongCtrlConfigTest, CleanUpgradeRebaseSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"0", false}, {"00", true}, {"false", true}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    platform::FakeEnv env;
    if (c.value) env.set("QUENDIX_CLEAN_UPGRADE_FPS_REBASE", *c.value);
    EXPECT_EQ(CongCtrlConfig::fromEnv(env).cleanUpgradeFpsRebase, c.enabled);
  }
}

// Each band includes its lower bound: 29.9 still gets 512000 bytes, 30 gets 204800 and 100 gets
// 102400. Zero falls in the first band, and very large values stay in the last.
TEST(CongCtrlConfigTest, ProbeSizeByMedianRtt) {
  CongCtrlConfig c;
  struct Case {
    double rtt;
    int32_t bytes;
  };
  const Case cases[] = {{0, 512000},   {29.9, 512000},  {30, 204800},    {99.9, 204800},
                        {100, 102400}, {99998, 102400}, {99999, 102400}, {1e9, 102400}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rtt);
    EXPECT_EQ(c.probeBytesForRtt(k.rtt), k.bytes);
  }
}

}  // namespace
}  // namespace quendix::net
