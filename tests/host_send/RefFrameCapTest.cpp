/*
 * Feeds timed change samples to the RfCapRegime state machine and checks the CRF cap, the reasons
 * and the frame skips that follow. A regime object carries its state from sample to sample, so the
 * order and spacing of the calls decide the result. The two gates read that same object to hold
 * frames back for a bounded time, and the budget helpers then raise bitrate and VBV for the stable
 * regime. Tunables come from a fake environment, where a test overrides just the variables it
 * names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "host_send/RefFrameCap.h"

namespace quendix::host {
namespace {

constexpr int64_t kMs = 1'000'000;
// Sample times count from here, so a frame at 0 ms already carries a time of 10 s.
constexpr int64_t kT0 = 10'000 * kMs;

RfCapTunables tunables(std::vector<std::pair<const char*, const char*>> vars = {}) {
  platform::FakeEnv env;
  for (const auto& [name, value] : vars) env.set(name, value);
  return RfCapTunables::read(env, 26);
}

RfCapSample at(int64_t ms, double dirty, double ema, double delta, bool scroll = false) {
  return RfCapSample{dirty, ema, delta, kT0 + ms * kMs, scroll};
}

// decide() followed by the encode step's commit, as the encode step runs them.
RfCapDecision step(RfCapRegime& r, const RfCapSample& s, const RfCapTunables& t) {
  const RfCapDecision d = RfCapRegime::decide(r, s, t);
  // The commit uses the sample's own time, so no real clock is involved and the limits can be
  // tested to the millisecond.
  r.commit(d, s.nowNs);
  return d;
}

TEST(RfCapRegimeTest, WithSharpnessMotionNeedsTheScrollHint) {
  const RfCapTunables t = tunables();
  RfCapRegime r;
  // Two seconds of steady change in 16 ms frames is far beyond the 350 ms that suffice without
  // sharpness, yet motion must not start.
  for (int64_t ms = 0; ms < 2000; ms += 16) {
    const RfCapDecision d = step(r, at(ms, 0.2, 0.2, 0.1), t);
    ASSERT_FALSE(d.motion) << "at " << ms << " ms";
  }
  RfCapRegime scrolled;
  (void)step(scrolled, at(0, 0.2, 0.2, 0.1, true), t);
  // The change is reported on this second sample, 120 ms after the first hint.
  const RfCapDecision d = step(scrolled, at(120, 0.2, 0.2, 0.1, true), t);
  EXPECT_TRUE(d.changed);
  EXPECT_STREQ(d.reason, "explicit-scroll-enter");
  EXPECT_EQ(d.crfMax, 30);
}

TEST(RfCapRegimeTest, WithoutSharpnessVideoEntersMotionOnTheThirdFrameAfter350Ms) {
  const RfCapTunables t = tunables({{"QUENDIX_DUAL_BUDGET_SHARPNESS", "0"}});
  struct Frame {
    int64_t ms;
    bool motion;
    const char* reason;
  };
  RfCapRegime r;
  // At 349 ms three frames have been seen and motion still waits; 1 ms later it starts, so the
  // time limit is inclusive.
  for (const Frame& f : std::vector<Frame>{{0, false, "motion-proof-start"},
                                           {200, false, "motion-proof-wait"},
                                           {349, false, "motion-proof-wait"},
                                           {350, true, "sustained-motion-enter"}}) {
    SCOPED_TRACE(f.ms);
    const RfCapDecision d = step(r, at(f.ms, 0.2, 0.2, 0.1), t);
    EXPECT_EQ(d.motion, f.motion);
    EXPECT_STREQ(d.reason, f.reason);
  }
  EXPECT_EQ(r.currentCrfCap, 30);

  RfCapRegime recent;
  // At 350 ms the proof is complete, but only 50 ms have passed since the last change, so entry is
  // put off; at 400 ms the gap is 100 ms and it goes through.
  recent.lastChangeNs = kT0 + 300 * kMs;  // a change 50 ms before the proof completes
  (void)step(recent, at(0, 0.2, 0.2, 0.1), t);
  (void)step(recent, at(200, 0.2, 0.2, 0.1), t);
  EXPECT_FALSE(step(recent, at(350, 0.2, 0.2, 0.1), t).motion);
  EXPECT_TRUE(step(recent, at(400, 0.2, 0.2, 0.1), t).motion);
}

TEST(RfCapRegimeTest, MotionEndsAfter600MsQuiet) {
  const RfCapTunables t = tunables({{"QUENDIX_DUAL_BUDGET_SHARPNESS", "0"}});
  RfCapRegime r;
  (void)step(r, at(0, 0.2, 0.2, 0.1), t);
  (void)step(r, at(200, 0.2, 0.2, 0.1), t);
  ASSERT_TRUE(step(r, at(400, 0.2, 0.2, 0.1), t).motion);
  // The quiet time runs from this first quiet sample, not from the last moving one at 400 ms: 1009
  // is 599 ms later and still motion, 1010 is exactly 600 and ends it.
  EXPECT_STREQ(step(r, at(410, 0.0, 0.0, 0.0), t).reason, "motion");
  EXPECT_TRUE(step(r, at(1009, 0.0, 0.0, 0.0), t).motion);
  const RfCapDecision exit = step(r, at(1010, 0.0, 0.0, 0.0), t);
  EXPECT_FALSE(exit.motion);
  EXPECT_TRUE(exit.changed);
  EXPECT_STREQ(exit.reason, "motion-exit");
  EXPECT_EQ(exit.crfMax, 27);
  EXPECT_EQ(r.motionExits, 1u);
}

TEST(RfCapRegimeTest, ALargeChangeOpensATransitionThatSettlesAfter120Ms) {
  const RfCapTunables t = tunables();
  RfCapRegime r;
  (void)step(r, at(0, 0.4, 0.1, 0.1), t);
  EXPECT_TRUE(r.uiTransitionActive);
  (void)step(r, at(60, 0.01, 0.1, 0.1), t);
  EXPECT_TRUE(r.uiTransitionActive);
  (void)step(r, at(120, 0.01, 0.05, 0.02), t);
  EXPECT_FALSE(r.uiTransitionActive);
  // The hold begins when the transition settles: 120 ms plus 500 ms gives 620.
  EXPECT_EQ(r.stableHoldUntilNs, kT0 + 620 * kMs);
}

// One sample and the gate result expected for it; first marks the frame that begins a run of
// skips, and idr expects a keyframe request.
struct GateFrame {
  int64_t ms;
  double dirty;
  bool skip;
  bool first;
  bool idr;
  const char* reason;
};

void runCoalesce(const char* name, const RfCapTunables& t, const std::vector<GateFrame>& frames) {
  SCOPED_TRACE(name);
  RfCapRegime r;
  for (const GateFrame& f : frames) {
    SCOPED_TRACE(f.ms);
    // The gate runs after the step, so it sees the regime as this same frame left it.
    const RfCapSample s = at(f.ms, f.dirty, 0.05, 0.02);
    (void)step(r, s, t);
    // The average and delta stay at the low values that let a transition settle, so the dirty
    // share alone decides the outcome.
    const RfCapGateResult g = rfCapUiCoalesceGate(r, s, t);
    EXPECT_EQ(g.skip, f.skip);
    EXPECT_EQ(g.first, f.first);
    EXPECT_EQ(g.requestIdr, f.idr);
    EXPECT_STREQ(g.reason, f.reason);
  }
}

TEST(RfCapGateTest, UiCoalescing) {
  runCoalesce("settles within the coalesce time", tunables(),
              {{0, 0.4, true, true, false, "stable-ui-coalesce"},
               {70, 0.4, true, false, false, "stable-ui-coalesce"},
               {140, 0.05, false, false, false, "stable-ui-settled-release"},
               {160, 0.01, false, false, false, "settled"}});
  // At 220 ms the frame is let through although the picture still changes. The 240 ms row shows
  // that an expired deadline does not begin a new run of skips while the change goes on.
  runCoalesce("keeps changing: skipped up to the hard limit", tunables(),
              {{0, 0.4, true, true, false, "stable-ui-coalesce"},
               {150, 0.4, true, false, false, "stable-ui-wait-settle"},
               {219, 0.4, true, false, false, "stable-ui-wait-settle"},
               {220, 0.4, false, false, false, "deadline-expired"},
               {240, 0.4, false, false, false, "deadline-expired"}});
  // The IDR replaces the plain release at 220 ms and is not asked for again at 240 ms.
  runCoalesce("snapshot IDR once at the hard limit",
              tunables({{"QUENDIX_RF_CAP_SNAPSHOT_IDR", "1"}}),
              {{0, 0.4, true, true, false, "stable-ui-coalesce"},
               {220, 0.4, false, false, true, "stable-ui-snapshot-idr"},
               {240, 0.4, false, false, false, "deadline-expired"}});
  runCoalesce("settle IDR", tunables({{"QUENDIX_RF_CAP_SETTLE_IDR", "1"}}),
              {{0, 0.4, true, true, false, "stable-ui-coalesce"},
               {140, 0.05, false, false, true, "stable-ui-settle-idr"}});
}

TEST(RfCapGateTest, StablePressure) {
  const RfCapTunables t = tunables();
  struct Frame {
    int64_t ms;
    double dirty;
    SenderPressureView q;
    bool skip;
    bool first;
    const char* reason;
  };
  // This differs from idle in its first member only; bigLast also sets the last one to 40000.
  const SenderPressureView waiting{1, 0, 0, false, 0, 0, 0};
  const SenderPressureView idle{};
  const SenderPressureView bigLast{1, 0, 0, false, 0, 0, 40000};
  // No step runs in this test: the gate itself keeps the start of its skip run in the regime.
  RfCapRegime r;
  // Skipping ends at 180 ms and stays off while the pressure lasts. The idle row at 220 clears the
  // run, so 240 starts a new one with first set. With bigLast, a dirty share of 0.07 is enough to
  // skip and 0.05 is not.
  for (const Frame& f :
       std::vector<Frame>{{0, 0.2, waiting, true, true, "dirty-pressure"},
                          {179, 0.2, waiting, true, false, "dirty-pressure"},
                          {180, 0.2, waiting, false, false, "deadline-expired"},
                          {200, 0.2, waiting, false, false, "deadline-expired"},
                          {220, 0.2, idle, false, false, "no-pressure"},
                          {240, 0.2, waiting, true, true, "dirty-pressure"},
                          {260, 0.05, bigLast, false, false, "not-large"},
                          {280, 0.07, bigLast, true, true, "recent-large-pressure"},
                          {300, 0.01, idle, false, false, "clean"}}) {
    SCOPED_TRACE(f.ms);
    const RfCapGateResult g = rfCapStablePressureGate(r, at(f.ms, f.dirty, 0.01, 0.0), f.q, t);
    EXPECT_EQ(g.skip, f.skip);
    EXPECT_EQ(g.first, f.first);
    EXPECT_STREQ(g.reason, f.reason);
  }
}

TEST(RfCapTunablesTest, PolicyOffAndCapLimits) {
  const RfCapTunables off = tunables({{"QUENDIX_RF_CAP_POLICY", "0"}});
  // Switching the policy off also switches sharpness off, though its own variable is not set here.
  EXPECT_FALSE(off.dualBudgetSharpness);
  RfCapRegime r;
  EXPECT_STREQ(RfCapRegime::decide(r, at(0, 0.5, 0.5, 0.5), off).reason, "disabled");
  EXPECT_STREQ(rfCapUiCoalesceGate(r, at(0, 0.5, 0.5, 0.5), off).reason, "disabled");
  EXPECT_STREQ(rfCapStablePressureGate(r, at(0, 0.5, 0.5, 0.5), {1}, off).reason, "disabled");
  // With the default tunables the same call gives 15,000,000.
  EXPECT_EQ(applyDualBudgetBitrateFloor(false, 1'000'000, off), 1'000'000u);

  const RfCapTunables caps =
      tunables({{"QUENDIX_RF_CAP_STABLE", "20"}, {"QUENDIX_RF_CAP_MOTION", "60"}});
  // Values out of range are clamped, not rejected: 20 rises to 27 and 60 drops to 51.
  EXPECT_EQ(caps.stableCrf, 27);
  EXPECT_EQ(caps.motionCrf, 51);
}

TEST(DualBudgetTest, StableFloorsAreLoggedAtLevel2) {
  const RfCapTunables t = tunables();
  std::vector<std::string> lines;
  Logger::instance().setLevel(2);
  Logger::instance().setTestSink(
      [&](int, std::string_view, std::string_view text) { lines.emplace_back(text); });
  EXPECT_EQ(applyDualBudgetBitrateFloor(false, 1'000'000, t), 15'000'000u);
  EXPECT_EQ(applyDualBudgetBitrateFloor(true, 1'000'000, t), 1'000'000u);
  // Zero means there is no value to raise, so the floor leaves it alone.
  EXPECT_EQ(applyDualBudgetBitrateFloor(false, 0, t), 0u);
  EXPECT_EQ(applyDualBudgetBitrateFloor(false, 20'000'000, t), 20'000'000u);
  EXPECT_EQ(applyDualBudgetVbvFloor(false, 1000, t), 2400);
  EXPECT_EQ(applyDualBudgetVbvFloor(false, 0, t), 0);
  EXPECT_EQ(applyDualBudgetVbvFloor(true, 1000, t), 1000);
  Logger::instance().setTestSink({});
  Logger::instance().setLevel(0);
  // Of the seven calls above only the two that raised a value log a line: 1,000,000 to 15,000,000
  // and 1,000 to 2,400.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("DUAL-BUDGET-FLOOR kind=bitrate regime=stable tierBps=1000000 "
                          "floorBps=15000000"),
            std::string::npos);
}

// A regime change's budget starts from the target's tier row and falls back to the encoder's
// current values only where the tier has none; both floors apply in the stable regime only.
TEST(DualBudgetTest, RegimeChangeBudgetFromTheTier) {
  const RfCapTunables sharp = tunables();
  const RfCapTunables soft = tunables({{"QUENDIX_DUAL_BUDGET_SHARPNESS", "0"}});
  struct Case {
    const char* name;
    // A reference, so sharp and soft must outlive the table.
    const RfCapTunables& t;
    bool motion;
    uint32_t tierBps;
    int32_t tierVbv;
    uint32_t encBps;
    int32_t encVbv;
    uint32_t bps;
    int32_t vbv;
    bool bpsChanged, vbvChanged;
  } cases[] = {
      {"stable raises the tier to both floors", sharp, false, 4'000'000, 300, 4'000'000, 300,
       15'000'000, 2400, true, true},
      {"motion drops the floors the encoder still carries", sharp, true, 4'000'000, 300,
       15'000'000, 2400, 4'000'000, 300, true, true},
      {"a tier above the floors stays", sharp, false, 20'000'000, 3000, 20'000'000, 3000,
       20'000'000, 3000, false, false},
      {"no tier: the encoder's values", sharp, true, 0, 0, 15'000'000, 2400, 15'000'000, 2400,
       false, false},
      {"no tier VBV: the encoder's, floored", sharp, false, 4'000'000, 0, 4'000'000, 133,
       15'000'000, 2400, true, true},
      {"no VBV anywhere: nothing changes", sharp, false, 4'000'000, 0, 4'000'000, 0, 4'000'000,
       0, false, false},
      {"without sharpness nothing changes", soft, false, 4'000'000, 300, 15'000'000, 2400,
       15'000'000, 2400, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DualBudget b =
        dualBudgetForRegime(c.motion, c.tierBps, c.tierVbv, c.encBps, c.encVbv, c.t);
    EXPECT_EQ(b.bitrateBps, c.bps);
    EXPECT_EQ(b.vbvKbits, c.vbv);
    // The changed flags compare with the encoder's values, not the tier's: in motion the tier's
    // 4,000,000 is kept as it is, but counts as a change because the encoder still runs at
    // 15,000,000.
    EXPECT_EQ(b.bitrateChanged, c.bpsChanged);
    EXPECT_EQ(b.vbvChanged, c.vbvChanged);
    // tierBps reports the starting point before the floor, even where the result ignores it:
    // without sharpness it is 4,000,000 while the bitrate stays at 15,000,000.
    EXPECT_EQ(b.tierBps, c.tierBps != 0 ? c.tierBps : c.encBps);
  }
}

}  // namespace
}  // namespace quendix::host
