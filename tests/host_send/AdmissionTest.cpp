/*
 * Pins down how settings are read and how the host decides which frames to send. The first tests
 * cover switch and number parsing. The rest feed made-up times and dirty ratios to the admission
 * scheduler, the cadence throttle, the dirty controller and the cap regime, and check results on
 * both sides of each limit. No real clock is involved: times are passed in as nanoseconds from
 * `kT0`. A scheduler learns of an encode only through `onEncoded`, so the tests must call it after
 * an admitted frame.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_send/DynamicDirtyFps.h"
#include "host_send/FrameAdmission.h"
#include "host_send/HostTunables.h"

namespace quendix::host {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kT0 = 10'000 * kMs;  // an arbitrary non-zero start

TEST(HostTunablesTest, SwitchRulesOverEdgeStrings) {
  struct Case {
    std::optional<std::string> value;
    EnvRule rule;
    bool expected;
  };
  // The same text can switch differently by rule: "00" is on where only an exact "0" turns it off,
  // but off where a leading zero decides. Unset and empty are separate cases as well, as the two
  // `kOnWhenSetNoLeadingZero` rows without text show.
  const std::vector<Case> cases = {
      {std::nullopt, EnvRule::kOnUnlessZero, true},
      {"", EnvRule::kOnUnlessZero, true},
      {"0", EnvRule::kOnUnlessZero, false},
      {"00", EnvRule::kOnUnlessZero, true},
      {"false", EnvRule::kOnUnlessZeroFalseOff, false},
      {"off", EnvRule::kOnUnlessZeroFalseOff, false},
      {"no", EnvRule::kOnUnlessZeroFalseOff, true},
      {std::nullopt, EnvRule::kOffIfLeadingZero, true},
      {"00", EnvRule::kOffIfLeadingZero, false},
      {"", EnvRule::kOnWhenSetNoLeadingZero, true},
      {std::nullopt, EnvRule::kOnWhenSetNoLeadingZero, false},
      {"0x", EnvRule::kOnWhenSetNoLeadingZero, false},
      {"", EnvRule::kOnWhenNonEmptyNoLeadingZero, false},
      {"1", EnvRule::kOnWhenNonEmptyNoLeadingZero, true},
      {"00", EnvRule::kOnWhenNonEmptyNotZero, true},
      {"0", EnvRule::kOnWhenNonEmptyNotZero, false},
      {"off", EnvRule::kOnWhenNonEmptyNotZeroFalseOff, false},
      {"1 ", EnvRule::kExactlyOne, false},
      {"1", EnvRule::kExactlyOne, true},
      {"70x", EnvRule::kDecimalNonZero, true},
      {"00", EnvRule::kDecimalNonZero, false},
      {"F", EnvRule::kOffWhenFalsy, false},
      {"no", EnvRule::kOffWhenFalsy, false},
      {"", EnvRule::kOffWhenFalsy, false},
      {"yes", EnvRule::kOffWhenFalsy, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>") + " rule " + std::to_string(static_cast<int>(c.rule)));
    platform::FakeEnv env;
    // No value leaves the variable unset, which differs from setting it to an empty string.
    if (c.value) env.set("X", *c.value);
    EXPECT_EQ(envFlag(env, "X", c.rule), c.expected);
  }
}

TEST(HostTunablesTest, NumbersClampAndTheStrictRatioRule) {
  struct Case {
    const char* ratio;
    uint32_t expected;
  };
  // "50" is taken, while "49" gives 85 and not 50, so a ratio that is too low falls back to the
  // default instead of being clamped. Trailing text, as in "70x", also gives the default.
  for (const Case& c :
       std::vector<Case>{{"90", 85}, {"70x", 85}, {"50", 50}, {"", 85}, {"49", 85}}) {
    SCOPED_TRACE(c.ratio);
    platform::FakeEnv env;
    env.set("QUENDIX_STRICT_WAN_FRAME_DEADLINE_RATIO_PERCENT", c.ratio);
    EXPECT_EQ(SenderTunables::read(env).strictWanDeadlineRatioPercent, c.expected);
  }
  platform::FakeEnv env;
  env.set("QUENDIX_DYNAMIC_DIRTY_EMA_ALPHA", "0.001");
  env.set("QUENDIX_DYNAMIC_DIRTY_MAX_FPS", "2");
  env.set("QUENDIX_DYNAMIC_FPS_IDLE_FPS", "-4");
  const AdmissionTunables a = AdmissionTunables::read(env);
  // These settings do clamp to their lower end: 0.001 becomes 0.01, 2 becomes 5 and -4 becomes 0.
  EXPECT_DOUBLE_EQ(a.emaAlpha, 0.01);
  EXPECT_EQ(a.maxFps, 5u);
  EXPECT_EQ(a.idleFps, 0u);
}

struct Frame {
  int64_t atMs;  // since kT0
  bool changed;
  bool keyframe;
  bool admitted;
  AdmissionKind kind;
};

// Runs frames through a scheduler, encoding every admitted one.
void runSchedule(const char* name, uint32_t demandFps, const std::vector<Frame>& frames,
                 uint32_t idleFps = 3) {
  SCOPED_TRACE(name);
  AdmissionTunables t;
  t.idleFps = idleFps;
  FrameAdmissionScheduler s(t);
  uint64_t seq = 0;
  for (const Frame& f : frames) {
    SCOPED_TRACE("at " + std::to_string(f.atMs) + " ms");
    // An unchanged frame repeats the last sequence number, which is how the scheduler can tell it
    // from new content.
    if (f.changed) ++seq;
    // Multiplying before dividing keeps the fraction: 167 becomes 16,700,000 ns.
    AdmissionInput in{seq, kT0 + f.atMs * kMs / 10, false, 60};
    const AdmissionDecision d = s.admit(in, demandFps, f.keyframe);
    EXPECT_EQ(d.admitted, f.admitted);
    EXPECT_EQ(d.kind, f.kind);
    if (d.admitted) s.onEncoded(d.kind, seq, in.nowNs);
  }
}

// Times in the table are tenths of a millisecond, so 16.7 ms is 167.
TEST(FrameAdmissionTest, EdgeCases) {
  using K = AdmissionKind;
  // At 3 fps a frame 1 ms after the last would be held back, and it has no change either, yet a
  // pending keyframe overrides both.
  runSchedule("keyframe at any rate, no change", 3,
              {{0, true, false, true, K::kContent}, {10, false, true, true, K::kKeyframe}});
  runSchedule("full rate passes every change", 60,
              {{0, true, false, true, K::kContent}, {10, true, false, true, K::kContent}});
  runSchedule("30 fps: 16.7 ms skips, 33.3 ms passes", 30,
              {{0, true, false, true, K::kContent},
               {167, true, false, false, K::kCapSkip},
               {333, true, false, true, K::kContent}});
  // The interval is 100 ms, so with the tolerance a frame at 95 ms passes and one at 94 ms does
  // not.
  runSchedule("10 fps: 5 ms tolerance", 10,
              {{0, true, false, true, K::kContent},
               {940, true, false, false, K::kCapSkip},
               {950, true, false, true, K::kContent}});
  // The second wait runs from the keep-alive at 334 ms, not from the content: 666 ms is 332 ms
  // later and skips, 668 ms is 334 ms later and passes.
  runSchedule("idle keep-alive every 333 ms", 30,
              {{0, true, false, true, K::kContent},
               {3320, false, false, false, K::kDuplicateSkip},
               {3340, false, false, true, K::kIdleKeepalive},
               {6660, false, false, false, K::kDuplicateSkip},
               {6680, false, false, true, K::kIdleKeepalive}});
  runSchedule(
      "idle fps 0: a static screen sends nothing", 30,
      {{0, true, false, true, K::kContent}, {50000, false, false, false, K::kDuplicateSkip}}, 0);
}

// A cap between half the source's rate and its rate holds its rate, under admission and under
// the plain cadence throttle alike (the interval after the last frame alone gives every other
// frame: 15 of a 30 fps source for a cap of 24 or 20).
TEST(FrameAdmissionTest, ACapBelowTheSourceRateHoldsItsRate) {
  struct Case {
    uint32_t cap;
    int expected;  // frames of a 3-s, 30 fps source
  };
  // Expected counts are the cap times 3 s, such as 24 x 3 = 72 of the 90 source frames.
  for (const Case& c : std::vector<Case>{{24, 72}, {20, 60}, {15, 45}, {10, 30}, {30, 90}}) {
    SCOPED_TRACE("cap " + std::to_string(c.cap));
    FrameAdmissionScheduler s{AdmissionTunables{}};
    CadenceThrottle throttle;
    int admitted = 0, passed = 0;
    // The jitter term repeats over five frames as -2, 0, +2, -1 and +1 ms, so it shifts single
    // frames without drifting from the 30 fps grid.
    for (int k = 0; k < 90; ++k) {
      // The capture's timer jitters by up to 2 ms either way.
      const int64_t at = kT0 + k * kMs * 1000 / 30 + ((k * 7) % 5 - 2) * kMs;
      const AdmissionDecision d = s.admit({static_cast<uint64_t>(k + 1), at, false, 30}, c.cap,
                                          false);
      if (d.admitted) {
        ++admitted;
        s.onEncoded(d.kind, static_cast<uint64_t>(k + 1), at);
      }
      // The throttle sees the same frames on its own state and needs no `onEncoded` call.
      if (throttle.admit(c.cap, 30, false, false, at)) ++passed;
    }
    EXPECT_NEAR(admitted, c.expected, 1);
    EXPECT_NEAR(passed, c.expected, 2);
  }
}

TEST(FrameAdmissionTest, CountersAndPolicyOff) {
  // Encodes that bypass admission (safe-baseline mode) keep lastEncodeNs fresh; changed
  // frames are still admitted once nothing was admitted for three intervals.
  FrameAdmissionScheduler s{AdmissionTunables{}};
  ASSERT_TRUE(s.admit({1, kT0, false, 60}, 10, false).admitted);
  s.onEncoded(AdmissionKind::kContent, 1, kT0);
  // Passing `kCapSkip` marks an encode that admission did not choose. It moves the last encode
  // time to 250 ms, so the change at 260 ms is only 10 ms behind it and is refused at 10 fps.
  s.onEncoded(AdmissionKind::kCapSkip, 0, kT0 + 250 * kMs);
  EXPECT_FALSE(s.admit({2, kT0 + 260 * kMs, false, 60}, 10, false).admitted);
  s.onEncoded(AdmissionKind::kCapSkip, 0, kT0 + 290 * kMs);
  // The last encode is again 10 ms old, but the last admission was at `kT0`, 300 ms or three
  // intervals ago, so the starvation rule lets the frame in.
  EXPECT_TRUE(s.admit({3, kT0 + 300 * kMs, false, 60}, 10, false).admitted);
  // Only the refusal at 260 ms counts as a skip; the two `onEncoded` calls with `kCapSkip` do not.
  EXPECT_EQ(s.capSkips, 1u);
  EXPECT_EQ(s.capSkipsBelowNominal, 1u);
  EXPECT_EQ(s.capSkipsAtFullRate, 0u);
  EXPECT_EQ(s.starvationAdmits, 1u);
  EXPECT_EQ(s.contentEncodes, 1u);
  // A value outside the known kinds gets a placeholder name instead of a read past the table.
  EXPECT_STREQ(admissionKindName(9), "?");

  AdmissionTunables off;
  off.dynamicFpsPolicy = false;
  FrameAdmissionScheduler disabled(off);
  EXPECT_EQ(disabled.admit({0, kT0, false, 60}, 1, false).kind, AdmissionKind::kDisabled);

  // Without the policy only the cadence throttle limits, and only below the nominal rate.
  CadenceThrottle throttle;
  EXPECT_TRUE(throttle.admit(30, 60, false, false, kT0));
  // 20 ms is short of the 33.3 ms interval of 30 fps.
  EXPECT_FALSE(throttle.admit(30, 60, false, false, kT0 + 20 * kMs));
  EXPECT_TRUE(throttle.admit(30, 60, true, false, kT0 + 21 * kMs));   // keyframe pending
  EXPECT_TRUE(throttle.admit(60, 60, false, false, kT0 + 22 * kMs));  // not below nominal
  EXPECT_EQ(throttle.skips.load(), 1u);
}

// Nominal and cap rate are both 60, so a lower result in these tests comes from the controller's
// own decision.
DirtySample sample(double ratio, int64_t atMs, bool changed = true, uint32_t pixels = 1920 * 1080) {
  DirtySample s;
  s.dirtyRatio = ratio;
  s.contentChanged = changed;
  s.nominalFps = 60;
  s.capFps = 60;
  s.nowNs = kT0 + atMs * kMs;
  s.pixelCount = pixels;
  return s;
}

TEST(DynamicDirtyControllerTest, EdgeCases) {
  {
    SCOPED_TRACE("a full-screen change gives full rate at once");
    DynamicDirtyController c{AdmissionTunables{}};
    EXPECT_EQ(c.update(sample(1.0, 0)), 60u);
  }
  {
    SCOPED_TRACE("idle hold: full rate for 500 ms after the averages reach the floor");
    DynamicDirtyController c{AdmissionTunables{}};
    int64_t t = 0;
    // Half a second of heavy change lifts the averages well above the idle floor before the screen
    // goes still.
    for (; t < 500; t += 16) EXPECT_EQ(c.update(sample(0.5, t)), 60u);
    int64_t floorAt = -1;
    for (; t < 5000; t += 16) {
      const uint32_t fps = c.update(sample(0.0, t, false));
      // Keeps the first moment at which both averages are low, since the hold is measured from
      // there and not from the last change.
      if (c.dirtyEma() <= 0.003 && c.dirtyDeltaEma() <= 0.0015 && floorAt < 0) floorAt = t;
      if (fps != 60u) {
        ASSERT_GE(floorAt, 0);
        // Time moves in steps of 16 ms, so the drop can be seen up to one step away from 500 ms.
        EXPECT_GE(t - floorAt, 500 - 16);
        EXPECT_LE(t - floorAt, 500 + 16);
        EXPECT_EQ(fps, 3u);  // nothing changed: the minimum rate
        break;
      }
    }
    // The loop must have left through the break; otherwise `t` has run to the end and the rate
    // never fell.
    EXPECT_LT(t, 5000);
  }
  struct PixelCase {
    uint32_t changedPixels;
    uint32_t expected;
  };
  // The limit is a number of pixels: 32 changed pixels of 1920 x 1080 are a ratio of only about
  // 0.000015, yet they lift the rate from 3 to 30.
  for (const PixelCase& p : std::vector<PixelCase>{{31, 3}, {32, 30}}) {
    SCOPED_TRACE(std::to_string(p.changedPixels) + " changed pixels on an idle screen");
    DynamicDirtyController c{AdmissionTunables{}};
    const uint32_t pixels = 1920 * 1080;
    EXPECT_EQ(c.update(sample(static_cast<double>(p.changedPixels) / pixels, 0, true, pixels)),
              p.expected);
  }
}

TEST(CapRegimeTest, FlipsOnlyAfterTheDwell) {
  CapRegimeState s;
  EXPECT_FALSE(updateCapRegime(s, 30, 60, kT0).flipped);
  EXPECT_FALSE(updateCapRegime(s, 30, 60, kT0 + 499 * kMs).flipped);
  // Demand below nominal must last 500 ms before the regime drops: 499 ms is too short.
  const CapRegimeFlip down = updateCapRegime(s, 30, 60, kT0 + 500 * kMs);
  EXPECT_TRUE(down.flipped);
  EXPECT_EQ(down.oldCap, 60u);
  EXPECT_EQ(down.newCap, 30u);
  EXPECT_FALSE(s.fullRate);
  EXPECT_TRUE(s.changed);
  EXPECT_FALSE(updateCapRegime(s, 60, 60, kT0 + 600 * kMs).flipped);
  EXPECT_FALSE(updateCapRegime(s, 30, 60, kT0 + 700 * kMs).flipped);  // interruption resets
  EXPECT_FALSE(updateCapRegime(s, 60, 60, kT0 + 800 * kMs).flipped);
  EXPECT_FALSE(updateCapRegime(s, 60, 60, kT0 + 1049 * kMs).flipped);
  // The way up takes 250 ms. The 30 at 700 ms broke the run begun at 600 ms, so the wait counts
  // from 800 ms and ends at 1050 ms, not at 850 ms.
  const CapRegimeFlip up = updateCapRegime(s, 60, 60, kT0 + 1050 * kMs);
  EXPECT_TRUE(up.flipped);
  // The upward flip reports 1 as the old cap, not the 30 that the downward flip gave as its new
  // one.
  EXPECT_EQ(up.oldCap, 1u);
  EXPECT_TRUE(s.fullRate);
}

}  // namespace
}  // namespace quendix::host
