/*
 * Checks the congestion feedback a viewer sends, from the small pure rules up to the complete
 * timed step. The first tests fill input structs by hand and compare rounding, freeze age,
 * pressure level, frame rate caps and per-display entries with fixed results, mostly as dumped
 * JSON text. The fixture tests then run PresentationFeedback on a fake clock: hooks supply
 * connection, jitter, freeze and display data, and catch the messages it sends. Counters are the
 * shared state, filled by the test or by a real FrameReceiver and taken by the next step that
 * sends. A step only makes sense after start(), which begins the grace period.
 */
#include "viewer/PresentationFeedback.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fake/FakeClock.h"
#include "receiver/FrameReceiver.h"
#include "receiver/ReceiverTestSupport.h"

namespace quendix::viewer {
namespace {

using nlohmann::json;
using testing::LogCapture;

// The fixed "now" of the pure tests. It is well above zero so that times such as kNow - 9000 stay
// positive, since an entry time of 0 counts as missing.
constexpr int64_t kNow = 100000;

// Compares the dumped text, because the number of digits in the message matters as well as the
// value. The ties tell the rounding rule apart from half-to-even: 1.25 must become 1.3, not 1.2,
// and -1.25 must become -1.3.
TEST(PresentationFeedbackJitter, RoundsHalfAwayFromZeroToOneDecimal) {
  struct Case {
    double in;
    const char* dumped;
  };
  const Case cases[] = {{0.0, "0.0"},   {0.04, "0.0"},  {0.05, "0.1"}, {0.15, "0.2"},
                        {1.25, "1.3"},  {1.24, "1.2"},  {1.35, "1.4"}, {2.0, "2.0"},
                        {12.349, "12.3"}, {-0.05, "-0.1"}, {-1.25, "-1.3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    CongestionFeedbackInputs in;
    in.jitterMs = c.in;
    EXPECT_EQ(buildCongestionFeedback(in)["jitter"].dump(), c.dumped);
  }
}

// Compares whole messages, so an added, renamed or missing key fails as surely as a wrong value.
// The JSON object keeps its keys sorted, which is why the expected strings are alphabetical and
// not in the order of the input fields.
TEST(PresentationFeedbackMessage, ExactMessages) {
  struct Case {
    const char* name;
    CongestionFeedbackInputs in;
    const char* expected;
  };
  // A window with frames and no freeze. Each case takes a fresh copy and changes only what it is
  // about, so the other keys must come out the same; the jitter of 2.345 shows as 2.3.
  const auto base = [] {
    CongestionFeedbackInputs in;
    in.nowMs = kNow;
    in.framesOK = 58;
    in.frameDrops = 4;
    in.fecFails = 1;
    in.fecRecovers = 3;
    in.latePackets = 5;
    in.totalPackets = 900;
    in.decodeQueueDepth = 2;
    in.jitterMs = 2.345;
    return in;
  };
  std::vector<Case> cases;
  cases.push_back({"healthy", base(),
                   R"({"decodeQueueDepth":2,"fecFails":1,"fecRecovers":3,"frameDrops":4,)"
                   R"("framesOK":58,"freezeAgeMs":0,"freezeCause":"","jitter":2.3,)"
                   R"("latePackets":5,"totalPackets":900,"type":"congestion-feedback",)"
                   R"("viewerFrozen":false})"});
  {
    CongestionFeedbackInputs in = base();
    // With no frames counted, the grace period turns the reported 0 into 1. The next case has the
    // same counts without the grace flag and must report the plain 0.
    in.framesOK = 0;
    in.withinGrace = true;
    cases.push_back({"no frames within the grace period", in,
                     R"({"decodeQueueDepth":2,"fecFails":1,"fecRecovers":3,"frameDrops":4,)"
                     R"("framesOK":1,"freezeAgeMs":0,"freezeCause":"","jitter":2.3,)"
                     R"("latePackets":5,"totalPackets":900,"type":"congestion-feedback",)"
                     R"("viewerFrozen":false})"});
  }
  {
    CongestionFeedbackInputs in = base();
    in.framesOK = 0;
    cases.push_back({"no frames after the grace period", in,
                     R"({"decodeQueueDepth":2,"fecFails":1,"fecRecovers":3,"frameDrops":4,)"
                     R"("framesOK":0,"freezeAgeMs":0,"freezeCause":"","jitter":2.3,)"
                     R"("latePackets":5,"totalPackets":900,"type":"congestion-feedback",)"
                     R"("viewerFrozen":false})"});
  }
  {
    // Primary entered 2 s ago, a secondary 1 s ago: the later entry sets the age.
    CongestionFeedbackInputs in = base();
    // The cause given in the freeze state goes into the message unchanged here, as the primary is
    // among the frozen displays.
    in.freeze = {true, kNow - 2000, 0x2, kNow - 1000, "finalize-unrecoverable"};
    cases.push_back({"primary and secondary frozen", in,
                     R"({"decodeQueueDepth":2,"fecFails":1,"fecRecovers":3,"frameDrops":4,)"
                     R"("framesOK":58,"freezeAgeMs":1000,"freezeCause":"finalize-unrecoverable",)"
                     R"("jitter":2.3,"latePackets":5,"totalPackets":900,)"
                     R"("type":"congestion-feedback","viewerFrozen":true})"});
  }
  {
    CongestionFeedbackInputs in = base();
    // The primary's flag is false, so its entry 9 s ago must not count and the age is 750 ms. The
    // empty cause is replaced by "sub-display-fec", so a freeze of only a secondary still names a
    // reason.
    in.freeze = {false, kNow - 9000, 0x1, kNow - 750, ""};
    in.presentation = json::array({json{{"displayIndex", -1}}});
    cases.push_back({"only a secondary frozen, with presentation", in,
                     R"({"decodeQueueDepth":2,"displayPresentation":[{"displayIndex":-1}],)"
                     R"("fecFails":1,"fecRecovers":3,"frameDrops":4,"framesOK":58,)"
                     R"("freezeAgeMs":750,"freezeCause":"sub-display-fec","jitter":2.3,)"
                     R"("latePackets":5,"totalPackets":900,"type":"congestion-feedback",)"
                     R"("viewerFrozen":true})"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildCongestionFeedback(c.in).dump(), c.expected);
  }
}

// The key is left out altogether when there is nothing to tell: for an untouched input, for an
// empty array, and for a value that is not an array, which must not be passed on.
TEST(PresentationFeedbackMessage, PresentationArrayOnlyWhenNotEmpty) {
  CongestionFeedbackInputs in;
  EXPECT_FALSE(buildCongestionFeedback(in).contains("displayPresentation"));
  in.presentation = json::array();
  EXPECT_FALSE(buildCongestionFeedback(in).contains("displayPresentation"));
  in.presentation = json::object({{"displayIndex", -1}});  // not an array
  EXPECT_FALSE(buildCongestionFeedback(in).contains("displayPresentation"));
}

TEST(PresentationFeedbackMessage, FreezeAge) {
  struct Case {
    const char* name;
    FreezeState freeze;
    int64_t expected;
  };
  // An entry time counts only while its own display is frozen, so the first row gives 0 despite
  // two entry times. An entry 5 ms ahead is held at 0 instead of going negative, and an entry of 0
  // means unknown, not an age of 100000 ms.
  const Case cases[] = {
      {"not frozen", {false, kNow - 500, 0, kNow - 100, ""}, 0},
      {"primary only", {true, kNow - 500, 0, kNow - 100, "x"}, 500},
      {"secondary only", {false, kNow - 500, 0x4, kNow - 100, ""}, 100},
      {"entry in the future", {true, kNow + 5, 0, 0, "x"}, 0},
      {"entry missing", {true, 0, 0, 0, "x"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(freezeAgeMs(c.freeze, kNow), c.expected);
  }
  // The entry is 1 because 0 would count as missing. The true age, 2^40 - 1 ms, does not fit in 32
  // bits and must stop at 2147483647 instead of wrapping.
  const FreezeState old{true, 1, 0, 0, "x"};
  EXPECT_EQ(freezeAgeMs(old, int64_t{1} << 40), 2147483647);
}

TEST(PresentationFeedbackPressure, LevelsInOrder) {
  // Elapsed time for an event that has never happened. As the largest value it passes the arrival
  // threshold by itself, so the starved case needs no separate flag.
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    PresentationPressureInput in;
    int level;
  };
  // The rows fill the struct by position, so reordering its members would change what they test.
  // Neighbouring rows pin the edges: 30 queued is a backlog and 29 is not, 1501 ms without decode
  // progress is a stall and 1500 is not, and a peak of 32 is pressure where 31 is healthy.
  const Case cases[] = {
      {"encoded backlog", {kNow, 0, 0, 10, 30, 0, 0, 0}, 4},
      {"29 queued is not a backlog", {kNow, 0, 0, 10, 29, 0, 0, 0}, 0},
      {"decode no progress", {kNow, 0, 1501, 800, 0, 0, 0, 0}, 3},
      {"decode 1500 is fine", {kNow, 0, 1500, 800, 0, 0, 0, 0}, 0},
      {"upstream starved", {kNow, 601, 0, 801, 0, 0, 0, 0}, 2},
      {"starved needs no backlog", {kNow, 601, 0, 801, 0, 1, 0, 0}, 0},
      {"starved: nothing ever arrived", {kNow, 700, 0, kNone, 0, 0, 0, 0}, 2},
      {"present pressure from peak", {kNow, 0, 0, 100, 0, 0, 32, 0}, 1},
      {"present pressure from still drawing", {kNow, 0, 0, 900, 1, 0, 0, 1}, 1},
      {"present pressure needs recent frames or backlog", {kNow, 0, 0, 900, 0, 0, 40, 0}, 0},
      {"healthy", {kNow, 10, 10, 10, 0, 0, 31, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(localPressureLevel(c.in), c.level);
  }
  EXPECT_STREQ(pressureLevelName(0), "healthy");
  EXPECT_STREQ(pressureLevelName(1), "local-present-pressure");
  EXPECT_STREQ(pressureLevelName(2), "upstream-starved");
  EXPECT_STREQ(pressureLevelName(3), "decode-no-progress");
  EXPECT_STREQ(pressureLevelName(4), "encoded-backlog");
}

TEST(PresentationFeedbackPressure, PresentWaitTable) {
  struct Case {
    int64_t peak;
    int64_t fps;  // 0: no row
  };
  // Each lower bound belongs to its own row: 99 has no cap, 100 gives 50 fps, 300 gives 45 and 600
  // gives 30. The last row has no upper end, so 100000 still gives 30.
  const Case cases[] = {{0, 0},    {99, 0},   {100, 50}, {299, 50},
                        {300, 45}, {599, 45}, {600, 30}, {100000, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peak);
    const auto row = presentWaitFpsCap(c.peak);
    EXPECT_EQ(row ? row->fps : 0, c.fps);
  }
}

TEST(PresentationFeedbackReasons, Names) {
  // The position in this array is the numeric reason code. A new reason needs an entry here, a
  // higher loop bound below and a new first unknown code, as 13 is expected to have no name.
  const char* names[] = {"none",
                         "fec",
                         "nack-timeout",
                         "decoder-error",
                         "topology",
                         "display-switch",
                         "viewer-h264-backlog-soft",
                         "viewer-h264-backlog-hard",
                         "viewer-present-blocked",
                         "bounded-no-progress",
                         "manual",
                         "upstream-starved",
                         "decode-backpressure"};
  for (uint32_t i = 0; i < 13; ++i) EXPECT_STREQ(keyframeReasonName(i), names[i]);
  EXPECT_STREQ(keyframeReasonName(13), "unknown");
  EXPECT_STREQ(keyframeReasonName(0xFFFFFFFFu), "unknown");
}

// A primary with recent arrival, decode and present times and no blocked window. Its blocked count
// of 3 is a running figure that is only reported; on its own it causes no pressure.
PrimaryPresentationSample activePrimary() {
  PrimaryPresentationSample p;
  p.presentBlockedCount = 3;
  p.lastH264ArrivalMs = kNow - 10;
  p.lastDecodeOutputMs = kNow - 15;
  p.lastPresentMs = kNow - 20;
  return p;
}

TEST(PresentationFeedbackEntries, PrimaryEntry) {
  struct Case {
    const char* name;
    PrimaryPresentationSample p;
    const char* expected;
    const char* logged;  // null: no line
  };
  std::vector<Case> cases;
  {
    PrimaryPresentationSample p = activePrimary();
    // A window that ends in the future means presenting is blocked now. The 350 ms peak falls in
    // the 300 to 599 row of the wait table, hence the cap of 45 fps.
    p.presentBlockedUntilMs = kNow + 800;
    p.presentWaitPeakMs = 350;
    cases.push_back({"blocked window with a 350 ms peak", p,
                     R"({"displayIndex":-1,"h264Dropped":0,"h264QueueAgeMs":0,"h264QueueDepth":0,)"
                     R"("localPressure":true,"presentBlocked":3,"presentWaitPeakMs":350,)"
                     R"("reason":"viewer-present-blocked","suggestedMaxFps":45})",
                     "VIEWER-PRESENTATION-FEEDBACK display=-1 localPressure=1 "
                     "reason=viewer-present-blocked class=local-present-pressure peakWaitMs=350 "
                     "sinceH264Ms=10 suggestedFps=45"});
  }
  {
    PrimaryPresentationSample p = activePrimary();
    // A stale present together with a stale arrival means that frames are not reaching the viewer.
    // The entry then claims no local pressure and suggests no cap, since a lower frame rate would
    // not help a viewer that gets nothing.
    p.lastPresentMs = kNow - 700;
    p.lastDecodeOutputMs = kNow - 700;
    p.lastH264ArrivalMs = kNow - 900;
    p.presentBlockedUntilMs = kNow + 800;  // ignored when starved
    cases.push_back({"no present for 700 ms, no frame for 900 ms", p,
                     R"({"displayIndex":-1,"h264Dropped":0,"h264QueueAgeMs":0,"h264QueueDepth":0,)"
                     R"("localPressure":false,"presentBlocked":3,"presentWaitPeakMs":0,)"
                     R"("reason":"upstream-starved","suggestedMaxFps":0})",
                     "VIEWER-PRESENTATION-FEEDBACK display=-1 localPressure=0 "
                     "reason=upstream-starved class=upstream-starved peakWaitMs=0 "
                     "sinceH264Ms=900 suggestedFps=0"});
  }
  {
    PrimaryPresentationSample p = activePrimary();
    // The end of the window is exclusive: at exactly kNow it is over. The peak of 350 is still
    // reported, but it brings no reason, cap or log line without a live window.
    p.presentBlockedUntilMs = kNow;  // ended just now
    p.presentWaitPeakMs = 350;
    cases.push_back({"blocked window over: no pressure", p,
                     R"({"displayIndex":-1,"h264Dropped":0,"h264QueueAgeMs":0,"h264QueueDepth":0,)"
                     R"("localPressure":false,"presentBlocked":3,"presentWaitPeakMs":350,)"
                     R"("reason":"none","suggestedMaxFps":0})",
                     nullptr});
  }
  {
    PrimaryPresentationSample p = activePrimary();
    // One millisecond left is still blocked, the other side of the edge in the case above. A peak
    // of 99 lies below the first table row, so the pressure is reported with a cap of 0, meaning
    // none.
    p.presentBlockedUntilMs = kNow + 1;
    p.presentWaitPeakMs = 99;
    cases.push_back({"blocked with a short peak: no cap", p,
                     R"({"displayIndex":-1,"h264Dropped":0,"h264QueueAgeMs":0,"h264QueueDepth":0,)"
                     R"("localPressure":true,"presentBlocked":3,"presentWaitPeakMs":99,)"
                     R"("reason":"viewer-present-blocked","suggestedMaxFps":0})",
                     "VIEWER-PRESENTATION-FEEDBACK display=-1 localPressure=1"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop and before the build, so it sees the line of this case and the check
    // for no line is not upset by an earlier case.
    LogCapture log;
    PresentationInputs in;
    in.nowMs = kNow;
    in.primary = c.p;
    const json out = buildPresentationFeedback(in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dump(), c.expected);
    if (c.logged) {
      EXPECT_TRUE(log.has(c.logged));
    } else {
      EXPECT_EQ(log.countContaining("VIEWER-PRESENTATION-FEEDBACK"), 0);
    }
  }
}

// A sub viewer with recent activity, an empty queue and no blocked window. The drop, block and
// frame counts have distinct values so that a mix-up between keys shows in the full entry below.
SubViewerPresentationSample activeSub() {
  SubViewerPresentationSample s;
  s.displayIndex = 1;
  s.lastH264ArrivalMs = kNow - 10;
  s.lastDecodeOutputMs = kNow - 12;
  s.lastPresentMs = kNow - 14;
  s.h264Dropped = 7;
  s.presentBlocked = 2;
  s.decodedFrames = 400;
  s.presentedFrames = 395;
  return s;
}

TEST(PresentationFeedbackEntries, SubViewerEntries) {
  struct Case {
    const char* name;
    SubViewerPresentationSample s;
    bool localPressure;
    const char* reason;
    int64_t fps;
  };
  std::vector<Case> cases;
  // Starts each case from the healthy sample and lets `change` spoil it, so a case lists only the
  // fields that matter. The parameter is auto because every lambda has its own type.
  auto add = [&](const char* name, auto change, bool lp, const char* reason, int64_t fps) {
    SubViewerPresentationSample s = activeSub();
    change(s);
    cases.push_back({name, s, lp, reason, fps});
  };
  add("healthy", [](auto&) {}, false, "none", 0);
  // A blocked window alone is not enough for a sub viewer: with no backlog and no wait peak there
  // is no cap to suggest, so both the reason and the pressure flag stay clear.
  add("healthy but blocked: reason none needs a cap", [](auto& s) { s.presentBlockedUntilMs = kNow + 10; },
      false, "none", 0);
  // The queue decides the reason and the blocked window decides localPressure. Here there is a
  // backlog but no block, so the flag is false; the next case adds the block and only the flag
  // changes.
  add("12 queued: soft backlog, 50 fps", [](auto& s) { s.queueDepth = 12; }, false,
      "viewer-h264-backlog-soft", 50);
  add("soft backlog, blocked", [](auto& s) {
        s.queueDepth = 12;
        s.presentBlockedUntilMs = kNow + 10;
      },
      true, "viewer-h264-backlog-soft", 50);
  // An age of 200 ms is a soft backlog even with nothing queued by count. Its usual cap is 50 fps,
  // but the 350 ms peak has a row in the wait table, and that row's 45 is used.
  add("soft by age with a 350 ms peak: table wins", [](auto& s) {
        s.queueAgeMs = 200;
        s.presentWaitPeakMs = 350;
      },
      false, "viewer-h264-backlog-soft", 45);
  add("hard by depth", [](auto& s) { s.queueDepth = 30; }, false, "viewer-h264-backlog-hard", 30);
  add("hard by age, blocked", [](auto& s) {
        s.queueAgeMs = 500;
        s.presentBlockedUntilMs = kNow + 1;
      },
      true, "viewer-h264-backlog-hard", 30);
  // Waiting for a keyframe outranks the backlog: 40 queued would be a hard one, yet the reason is
  // the name of stored code 5. The cap is 30 fps.
  add("awaiting keyframe keeps its stored reason", [](auto& s) {
        s.awaitingKeyframe = true;
        s.lastKeyframeReason = 5;
        s.queueDepth = 40;
      },
      false, "display-switch", 30);
  // A code outside the name table must not break the entry. It reads "unknown", and the cap of 30
  // applies although the queue is empty.
  add("awaiting keyframe with an unknown reason", [](auto& s) {
        s.awaitingKeyframe = true;
        s.lastKeyframeReason = 99;
      },
      false, "unknown", 30);
  add("peak of 600 ms, blocked", [](auto& s) {
        s.presentWaitPeakMs = 600;
        s.presentBlockedUntilMs = kNow + 1;
      },
      true, "viewer-present-blocked", 30);
  // Starvation outranks everything else set here. The blocked window would raise localPressure and
  // the 250 ms queue age would be a soft backlog, but the entry shows neither and suggests no cap.
  add("upstream starved", [](auto& s) {
        s.lastPresentMs = kNow - 601;
        s.lastH264ArrivalMs = kNow - 801;
        s.presentBlockedUntilMs = kNow + 1;
        s.queueAgeMs = 250;
      },
      false, "upstream-starved", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PresentationInputs in;
    in.nowMs = kNow;
    in.subViewers.push_back(c.s);
    const json out = buildPresentationFeedback(in);
    ASSERT_EQ(out.size(), 1u);
    const json& e = out[0];
    EXPECT_EQ(e["localPressure"], c.localPressure);
    EXPECT_EQ(e["reason"], c.reason);
    EXPECT_EQ(e["suggestedMaxFps"], c.fps);
  }

  // The whole entry, keys and values.
  SubViewerPresentationSample s = activeSub();
  // The log's class and the entry's reason are judged separately. With 12 queued the reason is a
  // soft backlog, but that is below the 30 of the encoded-backlog level, so the 150 ms peak makes
  // the class local-present-pressure.
  s.queueDepth = 12;
  s.queueAgeMs = 40;
  s.presentWaitPeakMs = 150;
  s.presentBlockedUntilMs = kNow + 10;
  PresentationInputs in;
  in.nowMs = kNow;
  in.subViewers = {s};
  LogCapture log;
  EXPECT_EQ(buildPresentationFeedback(in)[0].dump(),
            R"({"decodedFrames":400,"displayIndex":1,"h264Dropped":7,"h264QueueAgeMs":40,)"
            R"("h264QueueDepth":12,"localPressure":true,"presentBlocked":2,)"
            R"("presentWaitPeakMs":150,"presentedFrames":395,)"
            R"("reason":"viewer-h264-backlog-soft","suggestedMaxFps":50})");
  EXPECT_TRUE(log.has("VIEWER-PRESENTATION-FEEDBACK display=1 localPressure=1 "
                      "reason=viewer-h264-backlog-soft class=local-present-pressure "
                      "peakWaitMs=150 sinceH264Ms=10 h264Q=12 suggestedFps=50"));
}

// The primary comes first, and sub viewers follow in the order given, not sorted by index: 2 stays
// ahead of 1. Without a primary no placeholder is added, and only sub viewer entries carry frame
// counts.
TEST(PresentationFeedbackEntries, OrderAndEmpty) {
  PresentationInputs in;
  in.nowMs = kNow;
  EXPECT_EQ(buildPresentationFeedback(in).dump(), "[]");
  in.primary = activePrimary();
  SubViewerPresentationSample a = activeSub();
  a.displayIndex = 2;
  SubViewerPresentationSample b = activeSub();
  b.displayIndex = 1;
  in.subViewers = {a, b};
  const json out = buildPresentationFeedback(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["displayIndex"], -1);
  EXPECT_FALSE(out[0].contains("decodedFrames"));
  EXPECT_FALSE(out[0].contains("presentedFrames"));
  EXPECT_EQ(out[1]["displayIndex"], 2);
  EXPECT_EQ(out[2]["displayIndex"], 1);
}

// The feedback thread's step, on a fake clock.
class PresentationFeedbackStepTest : public ::testing::Test {
 protected:
  // Variables must be in env_ before the config is read from it, and they stay there for later
  // builds in the same test. The hooks read the fixture's members when called, so a test can
  // change jitter_, freeze_ or connected_ between steps without building again.
  void build(const std::map<std::string, std::string>& vars = {}) {
    for (const auto& [k, v] : vars) env_.set(k, v);
    config_ = std::make_unique<net::CongCtrlConfig>(net::CongCtrlConfig::fromEnv(env_));
    PresentationFeedback::Hooks hooks;
    hooks.peerConnected = [this] { return connected_; };
    hooks.sendInput = [this](const json& m) { sent_.push_back(m); };
    hooks.jitterMs = [this] { return jitter_; };
    hooks.freezeState = [this] { return freeze_; };
    hooks.presentationFeedback = [this] {
      // Counted before the throw, so a failed call still shows in slotCalls_.
      ++slotCalls_;
      if (slotThrows_) throw std::runtime_error("window gone");
      return json::array({json{{"displayIndex", -1}}});
    };
    feedback_ = std::make_unique<PresentationFeedback>(clock_, *config_, std::move(hooks));
    feedback_->start();
  }
  // Moves the clock by 500 ms and then steps, so a test has to count that half second in its
  // times. The reference points into sent_, and the next message may move the vector's storage; a
  // test that needs the message after another step must copy it.
  const json& stepOnce() {
    clock_.advanceMs(500);
    EXPECT_TRUE(feedback_->step());
    return sent_.back();
  }

  platform::FakeClock clock_;
  platform::FakeEnv env_;
  std::unique_ptr<net::CongCtrlConfig> config_;
  std::unique_ptr<PresentationFeedback> feedback_;
  std::vector<json> sent_;
  bool connected_ = true;
  double jitter_ = 0.0;
  FreezeState freeze_;
  int slotCalls_ = 0;
  bool slotThrows_ = false;
};

TEST_F(PresentationFeedbackStepTest, GraceCountsFromStart) {
  build();
  EXPECT_EQ(stepOnce()["framesOK"], 1);
  feedback_->counters().framesOK = 7;
  EXPECT_EQ(stepOnce()["framesOK"], 7);
  // The earlier step already took the 7 frames, and stepOnce adds its own 500 ms, so this message
  // goes out 5000 ms after the start. The grace is over by then and the plain 0 appears.
  clock_.advanceMs(3500);  // 4500 ms after the start
  EXPECT_EQ(stepOnce()["framesOK"], 0);
  // A restart restarts the grace period.
  feedback_->start();
  EXPECT_EQ(stepOnce()["framesOK"], 1);
}

TEST_F(PresentationFeedbackStepTest, TakesCountersButKeepsQueueDepth) {
  build();
  FeedbackCounters& c = feedback_->counters();
  // Pointers into the feedback's own counters, through which a receiver adds to the next message:
  // delivered becomes framesOK, recovered fecRecovers, lost fecFails, late shards latePackets and
  // data shards totalPackets. The message has no field for nacked frames, so that pointer stays
  // null.
  const ReceiverCounters rc = c.receiverCounters();
  rc.framesDelivered->fetch_add(30);
  rc.framesRecovered->fetch_add(2);
  rc.framesLost->fetch_add(1);
  rc.lateShards->fetch_add(4);
  rc.dataShardsSeen->fetch_add(500);
  EXPECT_EQ(rc.framesNacked, nullptr);
  c.frameDrops = 3;
  c.decodeQueueDepth = 2;
  jitter_ = 4.25;
  // Set 100 ms ahead of the clock because stepOnce moves it by 500 before the message is built,
  // which gives the expected age of 400.
  freeze_ = {true, clock_.steadyMs() + 100, 0, 0, "decoder-send-0x00000001"};
  const json first = stepOnce();
  EXPECT_EQ(first.dump(),
            R"({"decodeQueueDepth":2,"displayPresentation":[{"displayIndex":-1}],"fecFails":1,)"
            R"("fecRecovers":2,"frameDrops":3,"framesOK":30,"freezeAgeMs":400,)"
            R"("freezeCause":"decoder-send-0x00000001","jitter":4.3,"latePackets":4,)"
            R"("totalPackets":500,"type":"congestion-feedback","viewerFrozen":true})");
  freeze_ = {};
  const json second = stepOnce();
  // The first step took the counts, so the others read 0 now. The queue depth is a level and not a
  // count, so it must survive the step.
  EXPECT_EQ(second["framesOK"], 1);  // still within the grace period
  EXPECT_EQ(second["fecFails"], 0);
  EXPECT_EQ(second["frameDrops"], 0);
  EXPECT_EQ(second["totalPackets"], 0);
  EXPECT_EQ(second["decodeQueueDepth"], 2);
  EXPECT_EQ(second["viewerFrozen"], false);
  EXPECT_EQ(second["freezeCause"], "");
}

// The primary receiver wired to the feedback as the viewer wires it: a picture frozen behind a
// broken chain reports the frames it drops as lost, which is what the host reads as frame loss.
TEST_F(PresentationFeedbackStepTest, FrozenPictureReportsItsFramesLost) {
  build();
  // Within the grace period a count of 0 would be reported as 1, and the check for no good frames
  // during the freeze could not work.
  clock_.advanceMs(5000);  // past the grace period
  FrameReceiver receiver(clock_, IdrLifecycle::kEnabled);
  receiver.setFrameCallbacks([](FinalizedFrame&&) {}, [](NackRequest&&) {}, [] {});
  receiver.setCounters(feedback_->counters().receiverCounters());
  std::mt19937_64 rng{5};
  // Sends every datagram of the frame, so the only loss in this test comes from the sequence
  // numbers that are skipped. The fixed seed keeps the payload the same from run to run.
  const auto feedFrame = [&](uint16_t seq, bool keyframe) {
    const testing::WireFrame f =
        testing::packetise(testing::randomBytes(rng, 2000), seq, keyframe, 1);
    for (const auto& d : f.interleaved()) receiver.ingest(d.data(), d.size());
  };
  feedFrame(0, true);
  EXPECT_EQ(stepOnce()["framesOK"], 1);

  // Frames 10 to 39 arrive whole but depend on missing ones, so all 30 count as failed and none as
  // OK. Frames 1 to 9 are not in that figure yet; they are counted after keyframe 40 moves the
  // receiver past them.
  for (uint16_t seq = 10; seq < 40; ++seq) feedFrame(seq, false);  // 1 to 9 never arrive
  ASSERT_TRUE(receiver.chainBroken());
  const json frozen = stepOnce();
  EXPECT_EQ(frozen["framesOK"], 0);
  EXPECT_EQ(frozen["fecFails"], 30);
  EXPECT_EQ(frozen["frameDrops"], 0);

  feedFrame(40, true);
  const json recovered = stepOnce();
  EXPECT_EQ(recovered["framesOK"], 1);
  // The frames that never arrived, once the keyframe passed them.
  EXPECT_EQ(recovered["fecFails"], 9);
}

TEST_F(PresentationFeedbackStepTest, Switches) {
  struct Case {
    const char* v2;
    const char* local;
    bool present;
  };
  // Only the exact text "0" switches the display data off, in either variable. "false", an empty
  // value, "00" and "0 " with its trailing space all leave it on.
  const Case cases[] = {{nullptr, nullptr, true}, {"0", nullptr, false}, {"false", nullptr, true},
                        {"", nullptr, true},      {"00", "1", true},     {nullptr, "0", false},
                        {"0 ", nullptr, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.v2 ? c.v2 : "(unset)") + "/" + (c.local ? c.local : "(unset)"));
    if (c.v2) env_.set("QUENDIX_VIEWER_PRESENTATION_V2", c.v2);
    else env_.unset("QUENDIX_VIEWER_PRESENTATION_V2");
    // env_ is kept from one case to the next, so an unset variable has to be removed explicitly or
    // the previous value would leak in.
    if (c.local) env_.set("QUENDIX_VIEWER_LOCAL_PRESSURE_FEEDBACK", c.local);
    else env_.unset("QUENDIX_VIEWER_LOCAL_PRESSURE_FEEDBACK");
    slotCalls_ = 0;
    build();
    EXPECT_EQ(stepOnce().contains("displayPresentation"), c.present);
    // When switched off, the hook must not even be called; leaving its result out of the message
    // would not be enough.
    EXPECT_EQ(slotCalls_, c.present ? 1 : 0);
  }
}

TEST_F(PresentationFeedbackStepTest, SlotFailureSendsWithoutPresentation) {
  build();
  // The exception must stay inside the step: stepOnce still expects a sent message, which merely
  // lacks the display data.
  slotThrows_ = true;
  const json m = stepOnce();
  EXPECT_FALSE(m.contains("displayPresentation"));
  EXPECT_EQ(m["type"], "congestion-feedback");
}

// A step with the window inactive returns false, sends nothing and clears the receive counts.
// Frame drops are kept, so the 5 from before appear in the first message after the window is
// active again.
TEST_F(PresentationFeedbackStepTest, InactiveWindowSendsNothingAndClearsReceiveCounters) {
  build();
  FeedbackCounters& c = feedback_->counters();
  c.framesOK = 20;
  c.fecFails = 2;
  c.frameDrops = 5;
  feedback_->setViewerWindowActive(false);
  clock_.advanceMs(500);
  EXPECT_FALSE(feedback_->step());
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(c.framesOK, 0u);
  EXPECT_EQ(c.fecFails, 0u);
  EXPECT_EQ(c.frameDrops, 5u);  // not one of the five

  feedback_->setViewerWindowActive(true);
  c.framesOK = 3;
  const json m = stepOnce();
  EXPECT_EQ(m["framesOK"], 3);
  EXPECT_EQ(m["frameDrops"], 5);
}

// Unlike an inactive window, a missing connection loses nothing: the skipped step leaves the
// counters alone, and the 9 frames go out with the first message after connecting.
TEST_F(PresentationFeedbackStepTest, NotConnectedSkipsAndKeepsCounters) {
  build();
  connected_ = false;
  feedback_->counters().framesOK = 9;
  clock_.advanceMs(500);
  EXPECT_FALSE(feedback_->step());
  EXPECT_TRUE(sent_.empty());
  connected_ = true;
  EXPECT_EQ(stepOnce()["framesOK"], 9);
}

TEST_F(PresentationFeedbackStepTest, EveryTenthMessageLogsOneLine) {
  build();
  LogCapture log;
  // The count is shared by the whole process, so any ten messages in a row log exactly once.
  const auto step = [&] {
    // Each step takes the counters, so they are refilled every time. Whichever of the ten messages
    // is logged then shows the same ok=5 and 0/80.
    feedback_->counters().framesOK = 5;
    feedback_->counters().totalPackets = 80;
    stepOnce();
  };
  jitter_ = 1.25;
  for (int i = 0; i < 10; ++i) step();
  EXPECT_EQ(log.countContaining("[FB] "), 1);
  for (int i = 0; i < 10; ++i) step();
  EXPECT_EQ(log.countContaining("[FB] "), 2);
  EXPECT_TRUE(log.has("[FB] ok=5 fail=0 recover=0 late=0/80 drops=0 qDepth=0 jitter=1.3"));
}

}  // namespace
}  // namespace quendix::viewer
