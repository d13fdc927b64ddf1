// The estimator's two filters on their own: the delay trend that tells a growing queue from a
// standing offset, and the delivered rate that matches the viewer's counts to the host's.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host_send/DelayTrend.h"
#include "host_send/DeliveredRate.h"
#include "net/VideoPacketHeader.h"

namespace quendix::host {
namespace {

constexpr double kDatagramBits = static_cast<double>(net::kVideoDatagramBytes) * 8;

// Delays at two samples a second, shaped by `delayAt(seconds)`; the signal after each.
std::vector<DelayTrend::Signal> feed(DelayTrend& trend, int samples, double (*delayAt)(double)) {
  std::vector<DelayTrend::Signal> out;
  for (int i = 0; i < samples; ++i) {
    trend.addSample(1000 + i * 500, delayAt(i * 0.5));
    out.push_back(trend.signal());
  }
  return out;
}

TEST(DelayTrendTest, AGrowingQueueIsOveruseAndAStandingOffsetIsNot) {
  const struct {
    const char* name;
    double (*delayAt)(double);
    DelayTrend::Signal last;
    double minGrowth, maxGrowth;
  } cases[] = {
      // A busy viewer answering 60 ms late all along: no slope, no queue.
      {"standing offset", [](double) { return 80.0; }, DelayTrend::Signal::kNormal, -0.1, 0.1},
      // Jitter of +-5 ms around the base: the threshold stays above it.
      {"jitter", [](double t) { return 20.0 + 5 * std::sin(t * 7); }, DelayTrend::Signal::kNormal,
       -15, 15},
      // A sender overfilling the path by a tenth: the queue grows 100 ms a second.
      {"growing queue", [](double t) { return 20.0 + 100 * t; }, DelayTrend::Signal::kOverusing, 80,
       120},
      // The queue drains after a cut.
      {"draining queue", [](double t) { return std::max(20.0, 400.0 - 60 * t); },
       DelayTrend::Signal::kUnderusing, -70, -40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DelayTrend trend;
    const auto signals = feed(trend, 12, c.delayAt);
    EXPECT_EQ(signals.back(), c.last);
    EXPECT_GE(trend.growthMsPerS(), c.minGrowth);
    EXPECT_LE(trend.growthMsPerS(), c.maxGrowth);
  }
}

TEST(DelayTrendTest, OveruseNeedsTheWindowAndAHold) {
  DelayTrend trend;
  // Before the window has filled nothing is read, however steep.
  const auto signals = feed(trend, DelayTrend::kWindow - 1, [](double t) { return 20 + 200 * t; });
  for (DelayTrend::Signal s : signals) EXPECT_EQ(s, DelayTrend::Signal::kNormal);
  EXPECT_EQ(trend.growthMsPerS(), 0);
  // Bad input is ignored, and so is a sample out of order.
  trend.addSample(100000, std::nan(""));
  trend.addSample(100000, -5);
  trend.addSample(10, 50);
  EXPECT_EQ(trend.signal(), DelayTrend::Signal::kNormal);
  trend.reset();
  EXPECT_EQ(trend.threshold(), DelayTrend::kInitialThreshold);
}

TEST(DeliveredRateTest, ReportsThatArriveBunchedStillReadAsThePath) {
  // The viewer saw 100 datagrams in each 500 ms interval; its reports reached the host in
  // pairs, so the host's own spans counted 0 and then 200 datagrams sent.
  DeliveredRate bunched;
  for (int i = 0; i < DeliveredRate::kReports; ++i) {
    bunched.add(i * 500, 100, i % 2 == 0 ? 0 : 200, 500);
  }
  const double expected = 100 * kDatagramBits * 2;  // two intervals a second
  EXPECT_NEAR(bunched.bps(), expected, 1);

  // A viewer cannot report more than was sent over the same reports.
  DeliveredRate inflated;
  for (int i = 0; i < DeliveredRate::kReports; ++i) inflated.add(i * 500, 500, 100, 500);
  EXPECT_NEAR(inflated.bps(), expected, 1);

  // The host's count unknown: the viewer's word.
  DeliveredRate unknown;
  for (int i = 0; i < DeliveredRate::kReports; ++i) unknown.add(i * 500, 100, -1, 500);
  EXPECT_NEAR(unknown.bps(), expected, 1);
}

TEST(DeliveredRateTest, TooFewOrUnreadableReportsReadNothing) {
  DeliveredRate rate;
  EXPECT_EQ(rate.bps(), 0);
  rate.add(0, 100, 100, 500);
  EXPECT_EQ(rate.bps(), 0);  // one report is no rate
  rate.add(500, std::nan(""), 100, 500);
  rate.add(500, -3, 100, 500);
  rate.add(500, 100, 100, 0);
  EXPECT_EQ(rate.bps(), 0);
  rate.add(500, 100, 100, 500);
  EXPECT_NEAR(rate.bps(), 200 * kDatagramBits, 1);
}

}  // namespace
}  // namespace quendix::host
