// The per-display cadence policy as a pure function of entries, activity, pressure, tunables and
// a time: the decision table, the deep-stress tier columns, the viewer caps, the report's
// repeat rule, the activity lookup and the environment readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/DisplayCadence.h"
#include "platform/Env.h"

namespace quendix::host {
namespace {

// Plans per-display frame rates on a fixed clock and checks the result down to the text of the log
// lines. Entries from twoDisplays, activity from activeOn and tunables from policyOn go into
// planDisplayCadence. Its decisions then feed applyCadenceLimits, which settles the applied rate,
// and cadenceReportLine, which decides whether there is something to log. Two pieces of state
// outlive a call and make order matter: the start time of a pressure episode and the
// DisplayCadenceState of the last report. The time base is large enough that subtracting the
// longest episode, 25000 ms, never reaches 0, which stands for no episode.
constexpr int64_t kNow = 100000;

CadenceTunables policyOn(bool dynamic = false) {
  CadenceTunables t;
  // Default tunables leave the policy off, so a test that expects gating has to set this flag
  // itself.
  t.cadencePolicyFlag = true;
  t.dynamicFpsPolicy = dynamic;
  return t;
}

std::vector<CadenceEntry> twoDisplays(bool lan, uint32_t fps = 60) {
  std::vector<CadenceEntry> e(2);
  e[0].captureId = 1;
  e[0].targetId = "s";
  e[0].displayIndex = 0;
  e[0].isPrimary = true;
  e[1].captureId = 2;
  e[1].targetId = "s_d1";
  e[1].displayIndex = 1;
  // The report test prints these figures as qualityBr=20.00Mbps and link=30.00Mbps. The last
  // member selects the LAN or the WAN columns of the policy.
  for (auto& x : e) x.grant = {20'000'000, fps, 30'000'000, lan};
  return e;
}

DisplayCadenceMap activeOn(std::initializer_list<uint8_t> displays) {
  DisplayCadenceMap m;
  // Activity lasts while the time is below activeUntilMs, so these displays count as active at
  // kNow and for the 999 ms after it.
  for (uint8_t d : displays) m[d].activeUntilMs = kNow + 1000;
  return m;
}

struct Outcome {
  CadencePlan plan;
  int64_t pressureSince = 0;
};

// Pressure for `pressureMs` (0 = none) through the main display's sender.
Outcome plan(std::vector<CadenceEntry>& entries, const DisplayCadenceMap& active,
             int64_t pressureMs, const CadenceTunables& t, uint32_t protectFps = 60) {
  Outcome o;
  // The start time is an in/out argument of the planner, so it needs a variable of its own.
  // Backdating it makes an episode look pressureMs old in a single call: 12000 gives a start of
  // 88000.
  o.pressureSince = pressureMs > 0 ? kNow - pressureMs : 0;
  o.plan =
      planDisplayCadence(entries, active, pressureMs > 0, 0, o.pressureSince, protectFps, t, kNow);
  return o;
}

TEST(DisplayCadenceTest, DecisionTable) {
  // Columns ending in 0 describe the primary display, which is active in every row; those ending
  // in 1 describe the second display, active only where bothActive is set.
  struct Row {
    const char* name;
    bool lan;
    bool dynamic;
    bool bothActive;
    int64_t pressureMs;
    uint8_t contentClass;
    uint32_t fps0;
    const char* reason0;
    uint32_t fps1;
    const char* reason1;
    int32_t state;
  };
  // Inactive displays give way first. On WAN the second display goes 15, 10, 5 for states 0, 1, 2,
  // while the active one drops to 45 by 12 s. LAN holds out longer: at 12 s the inactive display
  // is at 10 and the active one still at 60, and by 25 s they are at 5 and 50. With both displays
  // active there is no inactive one to cut, so both drop to 50 after 6 s, unless the content class
  // is 1.
  const Row rows[] = {
      {"lan healthy", true, false, false, 0, 0, 60, "active", 30, "lan-inactive", 0},
      {"wan healthy", false, false, false, 0, 0, 60, "active", 15, "wan-inactive", 0},
      {"wan stressed", false, false, false, 2000, 0, 60, "active", 10, "wan-inactive", 1},
      {"wan congested 12 s: inactive at the bottom, active cut", false, false, false, 12000, 0, 45,
       "wan-active-sustained", 5, "wan-inactive", 2},
      {"wan congested 25 s", false, false, false, 25000, 0, 45, "wan-active-sustained", 5,
       "wan-inactive", 2},
      {"lan congested 12 s: inactive still above 5, active kept", true, false, false, 12000, 0, 60,
       "active", 10, "lan-inactive", 2},
      {"lan congested 25 s", true, false, false, 25000, 0, 50, "lan-active-sustained", 5,
       "lan-inactive", 2},
      {"lan congested all active", true, false, true, 6000, 0, 50, "lan-active-all-active", 50,
       "lan-active-all-active", 2},
      {"lan congested all active, text", true, false, true, 6000, 1, 60, "lan-active-text-preserve",
       60, "lan-active-text-preserve", 2},
      {"dynamic healthy keeps the inactive rate", true, true, false, 0, 0, 60,
       "dynamic-active-healthy", 60, "dynamic-inactive-healthy", 0},
      {"dynamic wan stressed", false, true, false, 2000, 0, 60, "dynamic-active-pressure", 10,
       "dynamic-wan-inactive-pressure", 1},
      {"dynamic wan congested 12 s", false, true, false, 12000, 0, 45,
       "dynamic-wan-active-sustained", 5, "dynamic-wan-inactive-pressure", 2},
      {"dynamic lan congested all active", true, true, true, 6000, 0, 50,
       "dynamic-lan-active-all-active", 50, "dynamic-lan-active-all-active", 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto entries = twoDisplays(r.lan);
    // Both entries take the class because the one row with a non-zero class expects the text
    // reason on both displays.
    for (auto& e : entries) e.contentClass = r.contentClass;
    const DisplayCadenceMap active = r.bothActive ? activeOn({0, 1}) : activeOn({0});
    const Outcome o = plan(entries, active, r.pressureMs, policyOn(r.dynamic));
    ASSERT_EQ(o.plan.decisions.size(), 2u);
    EXPECT_EQ(o.plan.sessionState, r.state);
    EXPECT_EQ(o.plan.decisions[0].fps, r.fps0);
    EXPECT_EQ(o.plan.decisions[0].reason, r.reason0);
    EXPECT_EQ(o.plan.decisions[1].fps, r.fps1);
    EXPECT_EQ(o.plan.decisions[1].reason, r.reason1);
  }
}

TEST(DisplayCadenceTest, PressureEpisodesOpenAndClose) {
  auto entries = twoDisplays(false);
  DisplayCadenceMap active;
  // The hold must outlast the latest planning time below, kNow + 6000, or display 0 would stop
  // being active halfway through the episode.
  active[0].activeUntilMs = kNow + 60000;
  // One variable is carried through the next three calls: the first stamps it with the time, the
  // second reads the age from it, the third clears it.
  int64_t since = 0;
  CadencePlan p = planDisplayCadence(entries, active, true, 0, since, 60, policyOn(), kNow);
  EXPECT_EQ(since, kNow);
  EXPECT_EQ(p.sessionState, 1);
  // The start stays at kNow, so the episode is exactly 5000 ms old here and already congested; the
  // table shows 2000 ms as still stressed.
  p = planDisplayCadence(entries, active, true, 0, since, 60, policyOn(), kNow + 5000);
  EXPECT_EQ(p.sessionState, 2);
  p = planDisplayCadence(entries, active, false, 0, since, 60, policyOn(), kNow + 6000);
  EXPECT_EQ(since, 0);
  EXPECT_EQ(p.sessionState, 0);

  // The main display's pressure does not count while the viewer works on another display; an
  // inactive display's own older pressure raises only its own state.
  entries[1].senderPressure = true;
  entries[1].senderPressureSinceMs = kNow - 6000;
  const DisplayCadenceMap other = activeOn({0});
  since = 0;
  // The pressure argument is false, so the session must stay at 0 although display 1 carries an
  // episode of its own.
  p = planDisplayCadence(entries, other, false, 0, since, 60, policyOn(), kNow);
  EXPECT_EQ(p.sessionState, 0);
  EXPECT_EQ(p.decisions[1].pressureState, 2);
  EXPECT_EQ(p.decisions[1].fps, 5u);  // 15 two steps down: the own episode is congested

  // Without the per-display model the governor's health decides.
  CadenceTunables v1 = policyOn();
  v1.senderPressureV2 = false;
  since = 0;
  // Pressure is reported as false and the governor's health as 1, and the session state follows
  // the health.
  p = planDisplayCadence(entries, other, false, 1, since, 60, v1, kNow);
  EXPECT_EQ(p.sessionState, 1);
}

TEST(DisplayCadenceTest, ASingleDisplayIsAlwaysActive) {
  std::vector<CadenceEntry> one = twoDisplays(true);
  one.resize(1);
  int64_t since = 0;
  // The activity map is empty, yet the display counts as active. It keeps the granted 60 instead
  // of the 30 that an inactive LAN display gets.
  const CadencePlan p = planDisplayCadence(one, {}, false, 0, since, 60, policyOn(), kNow);
  ASSERT_EQ(p.decisions.size(), 1u);
  EXPECT_TRUE(p.decisions[0].active);
  EXPECT_EQ(p.decisions[0].fps, 60u);
}

TEST(DisplayCadenceTest, TierFloorSnapshotAndCaps) {
  auto entries = twoDisplays(false, 8);  // a grant below the floors, no protected rate
  const Outcome o = plan(entries, activeOn({0}), 0, policyOn(), 0);
  // The first member is the floor for an active display, the second turns on the snapshot rate for
  // inactive ones.
  const DeepStress wan2{10, true};
  const DeepStress wan3{12, false};

  // The policy rate of 8 lies below the floor of 10, so this limit raises the rate instead of
  // lowering it.
  CadenceApplied a = applyCadenceLimits("s", entries[0], o.plan.decisions[0], wan2, policyOn());
  EXPECT_EQ(a.applied, 10u);
  ASSERT_EQ(a.lines.size(), 1u);
  EXPECT_EQ(a.lines[0],
            "DEEP-STRESS-CADENCE-FLOOR sid=s display=0 policyFps=8 floor=10 -> appliedFps=10");
  // The same tier pushes the inactive display the other way, from 8 down to 1 frame per second.
  a = applyCadenceLimits("s", entries[1], o.plan.decisions[1], wan2, policyOn());
  EXPECT_EQ(a.applied, 1u);
  ASSERT_EQ(a.lines.size(), 1u);
  EXPECT_EQ(a.lines[0],
            "DEEP-STRESS-PASSIVE-SNAPSHOT sid=s display=1 policyFps=8 snapshotFps=1 -> "
            "appliedFps=1");
  EXPECT_EQ(applyCadenceLimits("s", entries[0], o.plan.decisions[0], wan3, policyOn()).applied,
            12u);
  // Without the snapshot the inactive display keeps its 8: the floor of 12 is not applied to it.
  EXPECT_EQ(applyCadenceLimits("s", entries[1], o.plan.decisions[1], wan3, policyOn()).applied, 8u);

  // Policy off: nothing but the viewer's caps reaches the target.
  auto plain = twoDisplays(true);
  const Outcome off = plan(plain, activeOn({0}), 0, CadenceTunables{});
  // An applied rate of 0 means that no limit is set. The tier's floor of 10 has no effect while
  // the policy is off.
  EXPECT_EQ(applyCadenceLimits("s", plain[0], off.plan.decisions[0], wan2, {}).applied, 0u);
  plain[0].viewerCap = 20;
  EXPECT_EQ(applyCadenceLimits("s", plain[0], off.plan.decisions[0], wan2, {}).applied, 20u);
  // The caps pile up on the same entry, so the order of these checks matters. With 20 and 12 both
  // set, the lower one wins.
  plain[0].presentationCap = 12;
  EXPECT_EQ(applyCadenceLimits("s", plain[0], off.plan.decisions[0], wan2, {}).applied, 12u);
  EXPECT_EQ(applyCadenceLimits("s", plain[0], off.plan.decisions[0], {}, policyOn()).applied, 12u);

  CadenceTunables safe;
  safe.safeBaseline = true;
  // Safe baseline still honours the viewer's cap, but logs it under a line of its own.
  a = applyCadenceLimits("s", plain[0], off.plan.decisions[0], wan2, safe);
  EXPECT_EQ(a.applied, 12u);
  ASSERT_EQ(a.lines.size(), 1u);
  EXPECT_EQ(a.lines[0],
            "SAFE-BASELINE-VIEWER-CAP-APPLIED sid=s display=0 fpsCap=12 "
            "reason=viewer-local-presentation");
}

TEST(DisplayCadenceTest, TheReportRepeatsOnlyOnAChangeOrAfterFiveSeconds) {
  auto entries = twoDisplays(true);
  const Outcome o = plan(entries, activeOn({0}), 0, policyOn());
  DisplayCadenceState st;
  // The report prints what is left of this hold, hence holdMs=1000 at kNow.
  st.activeUntilMs = kNow + 1000;
  double eq = 0;
  const std::string first =
      cadenceReportLine("s", nullptr, entries[1], o.plan.decisions[1], 30, true, st, kNow, eq);
  EXPECT_EQ(first,
            "[DISPLAY-CADENCE sid=s trigger=?] disp=secondary physical=1 state=inactive "
            "appliedFps=30 mode=gated policyFps=30 qualityBr=20.00Mbps link=30.00Mbps "
            "reason=lan-inactive tier=healthy holdMs=1000 policy=1");
  // 30 applied frames out of the 60 granted give 0.5.
  EXPECT_DOUBLE_EQ(eq, 0.5);
  EXPECT_EQ(cadenceReportLine("s", "heartbeat", entries[1], o.plan.decisions[1], 30, true, st,
                              kNow + 4999, eq),
            "");
  EXPECT_NE(cadenceReportLine("s", "heartbeat", entries[1], o.plan.decisions[1], 20, true, st,
                              kNow + 5000, eq),
            "");  // changed rate
  // The previous line went out at kNow + 5000 and took over the rate of 20, so one second later
  // there is nothing new to say.
  EXPECT_EQ(cadenceReportLine("s", "heartbeat", entries[1], o.plan.decisions[1], 20, true, st,
                              kNow + 6000, eq),
            "");
  // The plan is const, so activity and pressure are varied on a copy.
  CadenceDecision other = o.plan.decisions[1];
  other.active = true;
  EXPECT_NE(cadenceReportLine("s", "heartbeat", entries[1], other, 20, true, st, kNow + 6001, eq),
            "");  // changed activity
  other.pressureState = 1;
  EXPECT_NE(cadenceReportLine("s", "heartbeat", entries[1], other, 20, true, st, kNow + 6002, eq),
            "");  // changed pressure
  // Nothing has changed since the line at kNow + 6002. Exactly 5000 ms have passed, and that is
  // enough for a repeat.
  EXPECT_NE(cadenceReportLine("s", "heartbeat", entries[1], other, 20, true, st, kNow + 11002, eq),
            "");  // five seconds

  // Modes without the policy.
  DisplayCadenceState fresh;
  // A state without an earlier report lets the first line through. An applied rate of 0 reads as
  // "disabled", counts as the full rate of 1.0 below, and becomes "disabled-cap" once a cap of 20
  // applies.
  const std::string disabled =
      cadenceReportLine("s", "warm", entries[0], o.plan.decisions[0], 0, false, fresh, kNow, eq);
  EXPECT_NE(disabled.find("mode=disabled policyFps=60"), std::string::npos) << disabled;
  EXPECT_DOUBLE_EQ(eq, 1.0);
  DisplayCadenceState capped;
  const std::string cap =
      cadenceReportLine("s", "warm", entries[0], o.plan.decisions[0], 20, false, capped, kNow, eq);
  EXPECT_NE(cap.find("mode=disabled-cap"), std::string::npos) << cap;
}

TEST(DisplayCadenceTest, ActivityLookup) {
  DisplayCadenceMap m;
  m[1].activeUntilMs = 5000;
  EXPECT_FALSE(displayActivityRecent(m, -1, 0));    // negative index
  EXPECT_FALSE(displayActivityRecent(m, 2, 0));     // no entry
  EXPECT_TRUE(displayActivityRecent(m, 1, 4999));   // before the end
  EXPECT_FALSE(displayActivityRecent(m, 1, 5000));  // now = activeUntilMs
  // 257 is 0x101, so its low byte is 1 and finds the entry of display 1.
  EXPECT_TRUE(displayActivityRecent(m, 257, 0));    // the low byte is the key
  // The low byte of -255 is 1 as well. The sign must therefore be checked before the index is
  // narrowed to a key, or this would find display 1.
  EXPECT_FALSE(displayActivityRecent(m, -255, 0));
}

TEST(DisplayCadenceTest, EnvironmentReaders) {
  struct Row {
    const char* name;
    const char* value;  // nullptr = unset
    bool (*read)(const platform::Env&);
    bool expected;
  };
  // The switches do not share one notion of off. The cadence policy is on for any tested value
  // except empty and "0", so even "00" enables it. The quality split also takes "off" as off, but
  // for the sender pressure "off" leaves it on. Safe baseline wants exactly "1", and active
  // priority stays on when empty. The split and the sender pressure can each be set under two
  // names.
  const Row rows[] = {
      {"QUENDIX_MM_CADENCE_POLICY", nullptr, mmCadencePolicyEnabled, false},
      {"QUENDIX_MM_CADENCE_POLICY", "", mmCadencePolicyEnabled, false},
      {"QUENDIX_MM_CADENCE_POLICY", "0", mmCadencePolicyEnabled, false},
      {"QUENDIX_MM_CADENCE_POLICY", "00", mmCadencePolicyEnabled, true},
      {"QUENDIX_LEGACY_QUALITY_SPLIT", "off", qualitySplitEnabled, false},
      {"QUENDIX_LEGACY_QUALITY_SPLIT", "yes", qualitySplitEnabled, true},
      {"QUENDIX_DISPLAY_GRANT_SPLIT", "x", qualitySplitEnabled, true},
      {"QUENDIX_DISPLAY_GRANT_SPLIT", "0", qualitySplitEnabled, false},
      {"QUENDIX_SAFE_BASELINE", "1", safeBaselineEnabled, true},
      {"QUENDIX_SAFE_BASELINE", "true", safeBaselineEnabled, false},
      {"QUENDIX_MM_ACTIVE_PRIORITY", "", mmActivePriorityEnabled, true},
      {"QUENDIX_MM_ACTIVE_PRIORITY", "0", mmActivePriorityEnabled, false},
      {"QUENDIX_MM_SENDER_PRESSURE_V2", "0", senderPressureV2Enabled, false},
      {"QUENDIX_SENDER_PRESSURE_V2", "0", senderPressureV2Enabled, false},
      {"QUENDIX_SENDER_PRESSURE_V2", "off", senderPressureV2Enabled, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + "=" + (r.value ? r.value : "(unset)"));
    // A new environment per row keeps one setting from leaking into the next, which matters where
    // two names feed the same reader.
    platform::FakeEnv env;
    // A null value leaves the variable unset, while "" sets it to an empty text; the table holds
    // both cases.
    if (r.value) env.set(r.name, r.value);
    EXPECT_EQ(r.read(env), r.expected);
  }

  platform::FakeEnv env;
  EXPECT_EQ(mmActiveProtectFps(env), 60u);
  env.set("QUENDIX_MM_ACTIVE_PROTECT_FPS", "0");
  // Values out of range are clamped, not replaced by the default of 60: 0 becomes 10 and 999
  // becomes 240.
  EXPECT_EQ(mmActiveProtectFps(env), 10u);
  env.set("QUENDIX_MM_ACTIVE_PROTECT_FPS", "999");
  EXPECT_EQ(mmActiveProtectFps(env), 240u);
  EXPECT_EQ(mmInactiveFpsLan(env), 30u);
  EXPECT_EQ(mmInactiveFpsWan(env), 15u);
  env.set("QUENDIX_MM_INACTIVE_FPS_WAN", "2");
  EXPECT_EQ(mmInactiveFpsWan(env), 5u);

  // The split wins over the policy; safe baseline turns the split off.
  env.set("QUENDIX_MM_CADENCE_POLICY", "1");
  // The variables add up in one environment from here on, so these checks depend on their order.
  // cadencePolicy() weighs the flag against the split and safe baseline, which is why it goes on,
  // off and on again.
  EXPECT_TRUE(CadenceTunables::read(env).cadencePolicy());
  env.set("QUENDIX_LEGACY_QUALITY_SPLIT", "1");
  EXPECT_FALSE(CadenceTunables::read(env).cadencePolicy());
  env.set("QUENDIX_SAFE_BASELINE", "1");
  EXPECT_TRUE(CadenceTunables::read(env).cadencePolicy());
  EXPECT_FALSE(CadenceTunables::read(platform::FakeEnv{}).cadencePolicy());
}

}  // namespace
}  // namespace quendix::host
