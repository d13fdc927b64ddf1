/*
 * Checks the periodic receiver diagnostics line, first as pure formatting of a filled sample, then
 * through an object that gathers counts from several sources. Decode, nack and repair-hold events
 * are reported to that object, break counters live in a struct shared with it, and FEC failures
 * and jitter are read through hooks. A step takes the countable values, which sets them back to
 * zero, and logs one line; the hook values are left to their owner.
 */
#include "viewer/ReceiverDiagnostics.h"

#include <gtest/gtest.h>

#include <string>

#include "receiver/ReceiverTestSupport.h"

namespace quendix::viewer {
namespace {

using testing::LogCapture;

class ReceiverDiagnosticsTest : public ::testing::Test {
 protected:
  // The hooks read fecFails_ and jitter_ when called, so tests can change both after construction.
  // breaks_ is shared too: a test writes it directly and a step clears it there.
  ReceiverDiagnosticsTest()
      : config_(net::CongCtrlConfig::fromEnv(env_)),
        diag_(config_, breaks_, {[this] { return fecFails_; }, [this] { return jitter_; }}) {}

  platform::FakeEnv env_;
  net::CongCtrlConfig config_;
  BreakCounters breaks_;
  uint32_t fecFails_ = 0;
  double jitter_ = 0.0;
  ReceiverDiagnostics diag_;
};

TEST(ReceiverDiagnosticsLine, Format) {
  struct Case {
    const char* name;
    DiagSample s;
    int32_t intervalMs;
    const char* expected;
  };
  // Nearly every counter gets its own value, so a swapped column changes the expected text.
  DiagSample lossy;
  lossy.decoded = 90;
  lossy.fecFails = 10;
  lossy.fecRecovers = 4;
  lossy.nacks = 6;
  lossy.jitterMs = 3.14159;
  lossy.brkSeqGap = 1;
  lossy.brkFinalize = 2;
  lossy.brkNackTimeout = 3;
  lossy.brkNoFecFail = 4;
  lossy.finDistanceAge = 5;
  lossy.finOverflow = 6;
  lossy.finTickTimeout = 7;
  lossy.finDistress = 8;
  lossy.holdEntered = 9;
  lossy.holdRecovered = 10;
  lossy.holdExpiredTtl = 11;
  lossy.holdExpiredNack = 12;
  lossy.holdAbandonedConcurrent = 13;
  DiagSample failsOnly;
  failsOnly.fecFails = 3;
  DiagSample smooth;
  smooth.decoded = 181;
  // Loss is failures over frames plus failures: 10 / (90 + 10) = 10.0%, and 3 / (0 + 3) = 100.0%.
  // With both at zero it prints 0.0%. The frame rate scales by the interval and rounds: 181 frames
  // in 3000 ms are 60.33, shown as 60, and in 500 ms they are 362.
  const Case cases[] = {
      {"nothing happened", DiagSample{}, 3000,
       "[Diag] decoded=0 (0fps) fecRecover=0 fecFail=0 loss=0.0% nack=0 jitter=0.0ms "
       "brk[sgd=0 fin=0 nto=0 noFf=0] fin[da=0 ov=0 tt=0 ds=0] hold[e=0 r=0 xt=0 xn=0 ac=0]"},
      {"90 frames and 10 failures", lossy, 3000,
       "[Diag] decoded=90 (30fps) fecRecover=4 fecFail=10 loss=10.0% nack=6 jitter=3.1ms "
       "brk[sgd=1 fin=2 nto=3 noFf=4] fin[da=5 ov=6 tt=7 ds=8] hold[e=9 r=10 xt=11 xn=12 ac=13]"},
      {"failures without frames", failsOnly, 3000,
       "[Diag] decoded=0 (0fps) fecRecover=0 fecFail=3 loss=100.0% nack=0 jitter=0.0ms "
       "brk[sgd=0 fin=0 nto=0 noFf=0] fin[da=0 ov=0 tt=0 ds=0] hold[e=0 r=0 xt=0 xn=0 ac=0]"},
      {"fps rounds", smooth, 3000,
       "[Diag] decoded=181 (60fps) fecRecover=0 fecFail=0 loss=0.0% nack=0 jitter=0.0ms "
       "brk[sgd=0 fin=0 nto=0 noFf=0] fin[da=0 ov=0 tt=0 ds=0] hold[e=0 r=0 xt=0 xn=0 ac=0]"},
      {"a sub-second interval", smooth, 500,
       "[Diag] decoded=181 (362fps) fecRecover=0 fecFail=0 loss=0.0% nack=0 jitter=0.0ms "
       "brk[sgd=0 fin=0 nto=0 noFf=0] fin[da=0 ov=0 tt=0 ds=0] hold[e=0 r=0 xt=0 xn=0 ac=0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReceiverDiagnostics::formatLine(c.s, c.intervalMs), c.expected);
  }
}

TEST_F(ReceiverDiagnosticsTest, StepTakesCountersButOnlyReadsFecFails) {
  LogCapture log;
  // The argument marks a frame as recovered by FEC, so 90 calls give decoded=90 and fecRecover=4.
  for (int i = 0; i < 90; ++i) diag_.countDecoded(i < 4);
  for (int i = 0; i < 6; ++i) diag_.countNack();
  breaks_.brkFinalize = 2;
  breaks_.finDistress = 1;
  diag_.onRepairHold(RepairHoldEvent::kEntered, 17);
  diag_.onRepairHold(RepairHoldEvent::kExpiredNack, 18);
  // A value outside the enum is logged as "?" and adds to none of the hold counters in the line
  // below.
  diag_.onRepairHold(static_cast<RepairHoldEvent>(9), 19);
  fecFails_ = 10;
  jitter_ = 1.26;
  EXPECT_EQ(diag_.intervalMs(), 3000);
  // Nothing happens between the two steps, so the second line shows just what the first one left
  // behind.
  diag_.step();
  diag_.step();
  EXPECT_TRUE(log.has("REPAIR-HOLD entered seq=17"));
  EXPECT_TRUE(log.has("REPAIR-HOLD expired-nack seq=18"));
  EXPECT_TRUE(log.has("REPAIR-HOLD ? seq=19"));
  ASSERT_EQ(log.countContaining("[Diag]"), 2);
  EXPECT_TRUE(log.has(
      "Viewer: [Diag] decoded=90 (30fps) fecRecover=4 fecFail=10 loss=10.0% nack=6 jitter=1.3ms "
      "brk[sgd=0 fin=2 nto=0 noFf=0] fin[da=0 ov=0 tt=0 ds=1] hold[e=1 r=0 xt=0 xn=1 ac=0]"));
  // The second line: every taken field is back to zero; fecFail is the feedback's to clear.
  EXPECT_TRUE(log.has(
      "Viewer: [Diag] decoded=0 (0fps) fecRecover=0 fecFail=10 loss=100.0% nack=0 jitter=1.3ms "
      "brk[sgd=0 fin=0 nto=0 noFf=0] fin[da=0 ov=0 tt=0 ds=0] hold[e=0 r=0 xt=0 xn=0 ac=0]"));
  EXPECT_EQ(breaks_.brkFinalize, 0u);
}

// A restart clears the decoded, recovered and nack counts. Hold counts and the shared break
// counters survive it and still appear in the next sample.
TEST_F(ReceiverDiagnosticsTest, ResetForStartClearsOnlyItsOwnThree) {
  diag_.countDecoded(true);
  diag_.countNack();
  diag_.onRepairHold(RepairHoldEvent::kRecovered, 1);
  breaks_.brkSeqGap = 1;
  diag_.resetForStart();
  // take() returns the sample directly, so the counters can be checked without going through a log
  // line.
  const DiagSample s = diag_.take();
  EXPECT_EQ(s.decoded, 0u);
  EXPECT_EQ(s.fecRecovers, 0u);
  EXPECT_EQ(s.nacks, 0u);
  EXPECT_EQ(s.holdRecovered, 1u);
  EXPECT_EQ(s.brkSeqGap, 1u);
}

}  // namespace
}  // namespace quendix::viewer
