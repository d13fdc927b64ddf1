// The governor's decisions through the host's flat capture interface: a decision whose rate
// lies below its tier's is a ceiling's, and the target learns it; the tier's own rate is none.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "ScriptedCapture.h"
#include "host/HostSeams.h"
#include "host_capture/CaptureBackend.h"
#include "host_capture/CaptureInterface.h"
#include "host_capture/CaptureRegistry.h"

namespace quendix::host {
namespace {

// Bitrate and link rate are set to the same value, so the cases differ only in how bitrateBps
// compares with targetBps, the tier's rate.
ApplyDecision decision(uint32_t bitrateBps, uint32_t targetBps) {
  ApplyDecision d;
  d.bitrateBps = bitrateBps;
  d.targetBps = targetBps;
  d.vbvKbits = 800;
  d.linkBitrateBps = bitrateBps;
  d.fps = 30;
  return d;
}

TEST(RateCeilingApiTest, ADecisionBelowItsTierHoldsTheTargetToIt) {
  testing::ScriptedBackend backend;
  CaptureSetBackend(backend.make());
  CaptureStartParams p;
  p.fps = 30;
  const int32_t id = CaptureStart(p);
  ASSERT_GT(id, 0);
  ASSERT_NE(CaptureAddUdpTarget(id, "v1", 0, 1500000, 30, 0), 0);
  const std::unique_ptr<CaptureApi> api = createFlatCaptureApi();
  struct Case {
    const char* name;
    ApplyDecision d;
    uint32_t ceilingBps;
  } cases[] = {
      {"held to a third of the tier", decision(500000, 1500000), 500000},
      {"the tier's own rate", decision(1500000, 1500000), 0},
      {"held again, lower", decision(400000, 1500000), 400000},
      {"no tier to compare with", decision(400000, 0), 0},
  };
  // The cases share one target and their order matters: the second must clear the 500000 left by
  // the first, and the last must clear 400000 although its rate is unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api->CaptureSetPendingPolicy(id, "v1", c.d);
    // Starts at 1, which no case expects, so a value never read cannot pass for "no ceiling" (0).
    uint32_t ceiling = 1;
    uint32_t tierBps = 0;
    ASSERT_TRUE(withCaptureSession(id, [&](CaptureSession& s) {
      std::lock_guard lock(s.targetsMutex);
      const UdpTarget* t = s.findTarget("v1");
      // A failed assertion here leaves only the lambda; the checks below still run, on the initial
      // values.
      ASSERT_NE(t, nullptr);
      ceiling = t->rateCeilingBps.load();
      tierBps = t->bitrateBps.load();
    }));
    EXPECT_EQ(ceiling, c.ceilingBps);
    // Despite its name, tierBps holds the target's current rate: 500000 in the first case, not
    // 1500000.
    EXPECT_EQ(tierBps, c.d.bitrateBps);
  }
  CaptureStop(id);
  CaptureSetBackend(nullptr);
}

}  // namespace
}  // namespace quendix::host
