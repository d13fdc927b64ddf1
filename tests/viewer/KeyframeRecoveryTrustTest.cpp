// A flood of damaged or forged video breaks the reference chain dozens of times a second; the
// "FEC-BREAK attr" line must not follow it into the log.
#include <gtest/gtest.h>

#include <string>

#include "platform/fake/FakeClock.h"
#include "viewer/KeyframeRecovery.h"
#include "receiver/ReceiverTestSupport.h"

namespace quendix::viewer {
namespace {

using testing::LogCapture;

// The count after " suppressed=" in `line`, 0 without one.
unsigned long long suppressedIn(const std::string& line) {
  const auto at = line.find(" suppressed=");
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + 12));
}

struct BreakLines {
  int lines = 0;
  unsigned long long suppressed = 0;
};

BreakLines breakLines(const LogCapture& log) {
  BreakLines out;
  for (const std::string& line : log.lines()) {
    if (line.find("FEC-BREAK attr:") == std::string::npos) continue;
    ++out.lines;
    out.suppressed += suppressedIn(line);
  }
  return out;
}

TEST(KeyframeRecoveryTrustTest, ChainBreakFloodLogsAFewLinesASecondAndCountsTheRest) {
  platform::FakeClock clock;
  KeyframeRecovery recovery(clock, KeyframeRecovery::Hooks{});
  LogCapture log;
  RefChainBreakInfo info;
  info.cause = BreakCause::kFinalizeUnrecoverable;
  info.reason = ResolveReason::kOverflow;

  // 50 breaks a second for 4 s, the first of them starting the freeze.
  constexpr int kBreaks = 200;
  for (int i = 0; i < kBreaks; ++i) {
    recovery.onPrimaryRefChainBreak(info, i == 0);
    clock.advanceMs(20);
  }
  const BreakLines flood = breakLines(log);
  EXPECT_GE(flood.lines, 4);
  EXPECT_LE(flood.lines, 4 * 4 + 2);  // at most four a second, plus the freeze's first
  // Every break is counted, whether its line was written or not.
  EXPECT_EQ(recovery.breakCounters().brkFinalize.load(), static_cast<uint32_t>(kBreaks));
  EXPECT_EQ(recovery.breakCounters().finOverflow.load(), static_cast<uint32_t>(kBreaks));

  // After a quiet second the next break is written at once and owns up to those held back.
  clock.advanceMs(1000);
  info.cause = BreakCause::kNackTimeout;
  recovery.onPrimaryRefChainBreak(info, false);
  const BreakLines after = breakLines(log);
  ASSERT_EQ(after.lines, flood.lines + 1);
  EXPECT_EQ(after.lines + after.suppressed, static_cast<unsigned long long>(kBreaks + 1));
  EXPECT_GT(suppressedIn(log.lines().back()), 0u);
  EXPECT_NE(log.lines().back().find("FEC-BREAK attr: cause=nack-timeout"), std::string::npos);
}

}  // namespace
}  // namespace quendix::viewer
