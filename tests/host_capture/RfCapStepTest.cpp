// The encode step's reference-frame cap gates on a fake clock: which frames they hold back,
// the keyframe the snapshot rule asks for and the line each episode writes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host_capture/RfCapStep.h"
#include "platform/Env.h"
#include "ScriptedCapture.h"

namespace quendix::host {
namespace {

using testing::LogCapture;
using testing::ScriptedBackend;

constexpr int64_t kMs = 1000000;

RfCapTunables tunables(std::vector<std::pair<const char*, const char*>> vars = {}) {
  platform::FakeEnv env;
  for (const auto& [name, value] : vars) env.set(name, value);
  return RfCapTunables::read(env, 26);
}

struct Frame {
  int64_t ms;
  double dirty;
  SenderQueueStats queue;
};

SenderQueueStats waiting(uint32_t frames, uint32_t lastBytes = 0) {
  SenderQueueStats q;
  q.framesWaiting = frames;
  q.lastFrameBytes = lastBytes;
  return q;
}

TEST(RfCapStepTest, GatesHoldFramesAndLogEachEpisodeOnce) {
  const RfCapTunables defaults = tunables();
  const RfCapTunables snapshot = tunables({{"QUENDIX_RF_CAP_SNAPSHOT_IDR", "1"}});
  std::vector<Frame> transition;  // a page switch that keeps changing for 240 ms
  for (int64_t ms = 0; ms <= 240; ms += 40) transition.push_back({ms, 0.4, {}});
  struct Case {
    const char* name;
    const RfCapTunables& t;
    std::vector<Frame> frames;
    std::vector<bool> skipped;
    const char* line;
    bool keyframe;
  } cases[] = {
      {"a large UI change is coalesced", defaults, transition,
       {true, true, true, true, true, true, false},
       "RF-CAP-COALESCE sid=v1 display=3 reason=stable-ui-coalesce dirty=0.4000 ema=0.1000 "
       "delta=0.0500 scroll=0 maxMs=140",
       false},
      {"past the hard limit the snapshot rule asks for a keyframe", snapshot, transition,
       {true, true, true, true, true, true, false},
       "RF-CAP-SNAPSHOT-IDR sid=v1 display=3 reason=stable-ui-snapshot-idr dirty=0.4000 "
       "ema=0.1000 delta=0.0500 ageMs=240 skips=6",
       true},
      {"a heavy frame behind a waiting one", defaults,
       {{0, 0.2, waiting(1)}, {40, 0.2, waiting(1)}, {240, 0.2, waiting(1)}},
       {true, true, false},
       "RF-CAP-PRESSURE-GATE sid=v1 display=3 reason=dirty-pressure dirty=0.2000 ema=0.1000 "
       "delta=0.0500 qDepth=1 qAgeMs=0 slowEma=0 inFlight=0 inFlightAgeMs=0 inFlightBytes=0 "
       "lastBytes=0 maxMs=180",
       false},
      {"a small change after a large frame", defaults,
       {{0, 0.07, waiting(1, 40000)}, {40, 0.05, waiting(1, 40000)}},
       {true, false},
       "RF-CAP-PRESSURE-GATE sid=v1 display=3 reason=recent-large-pressure dirty=0.0700",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedBackend backend;
    CaptureSession s(7, backend.make());
    s.displayIndex = 3;
    UdpTarget t("v1", backend.clock);
    const int64_t t0 = backend.clock.steadyNs();
    ASSERT_EQ(c.frames.size(), c.skipped.size());
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const Frame& f = c.frames[i];
      SCOPED_TRACE(f.ms);
      const RfCapSample sample{f.dirty, 0.1, 0.05, t0 + f.ms * kMs, false};
      (void)rfCapRegimeStep(s, t, sample, c.t);
      RfCapGateResult g = rfCapCoalesceStep(s, t, sample, c.t);
      if (!g.skip && !g.requestIdr) g = rfCapPressureStep(s, t, sample, f.queue, c.t);
      EXPECT_EQ(g.skip, c.skipped[i]) << g.reason;
    }
    EXPECT_EQ(log.count(c.line), 1U);
    EXPECT_EQ(t.keyframeRequested.load(), c.keyframe);
    EXPECT_EQ(log.count("RF-CAP sid="), 0U) << "no regime change";
  }
}

// Leaving motion for the still regime raises the encoder's budget to the still floors, unless
// a path ceiling holds the rate: a still screen gives the path no more room, so the budget stays
// at the ceiling with a buffer the path drains in 0.3 s.
TEST(RfCapStepTest, StillFloorsGiveWayToARateCeiling) {
  const RfCapTunables rf = tunables();
  struct Case {
    const char* name;
    uint32_t ceilingBps;
    uint32_t encoderBps;  // what the encoder runs with when motion ends
    int32_t encoderVbv;
    uint32_t pendingBps;  // what the step hands the encoder, 0 = nothing
    int32_t pendingVbv;
    const char* line;
  } cases[] = {
      {"no ceiling: the floors", 0, 500000, 800, 15000000, 2400,
       "DUAL-BUDGET sid=v1 display=3 mode=stable reason=motion-exit encBps=15000000 "
       "tierBps=500000 vbv=2400 tierVbv=800"},
      {"the encoder already at the ceiling", 500000, 500000, 150, 0, 0, nullptr},
      {"a ceiling the encoder has not taken yet", 500000, 1500000, 800, 500000, 150,
       "DUAL-BUDGET sid=v1 display=3 mode=stable reason=motion-exit encBps=500000 "
       "tierBps=500000 vbv=150 tierVbv=800"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedBackend backend;
    CaptureSession s(7, backend.make());
    s.displayIndex = 3;
    UdpTarget t("v1", backend.clock);
    t.fps = 30;
    t.bitrateBps = 500000;  // the governor's rate and the tier's VBV
    t.vbvKbits = 800;
    t.rateCeilingBps = c.ceilingBps;
    t.effectiveBitrateBps = c.encoderBps;
    t.effectiveVbvKbits = c.encoderVbv;
    const int64_t t0 = backend.clock.steadyNs();
    t.rfCap.motion = true;
    t.rfCap.motionSinceNs = t0 - 1000 * kMs;
    t.rfCap.currentCrfCap = rf.motionCrf;
    for (int64_t ms = 0; ms <= 800 && t.rfCap.motion; ms += 40) {
      (void)rfCapRegimeStep(s, t, RfCapSample{0.0, 0.0, 0.0, t0 + ms * kMs, false}, rf);
    }
    ASSERT_FALSE(t.rfCap.motion) << "a still screen ends motion";
    EXPECT_EQ(t.pendingCrfCap.load(), rf.stableCrf);
    EXPECT_EQ(t.pendingBitrateBps.load(), c.pendingBps);
    EXPECT_EQ(t.pendingVbvKbits.load(), c.pendingVbv);
    if (c.line != nullptr) {
      EXPECT_EQ(log.count(c.line), 1U);
    }
    EXPECT_EQ(log.count("DUAL-BUDGET"), c.line != nullptr ? 1U : 0U);
  }
}

}  // namespace
}  // namespace quendix::host
