// What a hostile host's datagrams can make the frame receiver log: a flood of keyframes while
// the viewer waits for one, and a flood of gaps that draw NACKs, write a bounded number of
// lines a second, and the next line says how many were held back.
#include <gtest/gtest.h>

#include <random>

#include "platform/fake/FakeClock.h"
#include "receiver/FrameReceiver.h"
#include "receiver/ReceiverTestSupport.h"

namespace quendix::viewer {
namespace {

using testing::LogCapture;
using testing::packetise;
using testing::Recorder;
using testing::WireFrame;

// The receiver's budget of such lines a second, of every kind together.
constexpr int kLinesPerSecond = 20;
// Lines with an interval of their own (budget evictions, the NACK budget, the IDR hold).
constexpr int kOwnIntervalLines = 3;

class ReceiverLogFlood : public ::testing::Test {
 protected:
  void SetUp() override { recorder.attach(receiver); }
  void feedAll(const WireFrame& f) {
    for (const auto& d : f.interleaved()) receiver.ingest(d.data(), d.size());
  }
  WireFrame frame(uint16_t seq, bool keyframe) {
    return packetise(testing::randomBytes(rng, 1000), seq, keyframe, 2);
  }

  std::mt19937_64 rng{11};
  platform::FakeClock clock;
  FrameReceiver receiver{clock, IdrLifecycle::kEnabled};
  Recorder recorder;
};

TEST_F(ReceiverLogFlood, KeyframesWhileTheViewerWaitsLogABoundedNumberOfLines) {
  feedAll(frame(1, true));
  constexpr int kKeyframes = 2000;
  LogCapture log;
  for (int i = 0; i < kKeyframes; ++i) {
    // The viewer's recovery asks for a keyframe; the host answers with one at once, again
    // and again, within one second.
    receiver.setExtAwaiting(true);
    feedAll(frame(static_cast<uint16_t>(2 + i), true));
  }
  EXPECT_EQ(recorder.frames.size(), static_cast<size_t>(kKeyframes + 1));
  const int decoded = log.countContaining("VIEWER-IDR-DECODED");
  EXPECT_GT(decoded, 0);
  EXPECT_LE(static_cast<int>(log.lines().size()), kLinesPerSecond + kOwnIntervalLines)
      << decoded << " VIEWER-IDR-DECODED lines";

  // A second later the next line carries the count held back.
  clock.advanceMs(1000);
  const size_t before = log.lines().size();
  receiver.setExtAwaiting(true);
  feedAll(frame(static_cast<uint16_t>(2 + kKeyframes), true));
  ASSERT_GT(log.lines().size(), before);
  EXPECT_NE(log.lines()[before].find(" suppressed="), std::string::npos) << log.lines()[before];
}

TEST_F(ReceiverLogFlood, GapsThatDrawNacksLogABoundedNumberOfLines) {
  feedAll(frame(1, true));
  LogCapture log;
  // Every other frame number missing, and of each frame sent only part: gaps, holds and
  // NACKs at the receiver's full rate.
  for (int i = 0; i < 3000; ++i) {
    const WireFrame f = frame(static_cast<uint16_t>(3 + 2 * i), false);
    receiver.ingest(f.data[0].data(), f.data[0].size());
    receiver.tick();
  }
  EXPECT_LE(static_cast<int>(log.lines().size()), kLinesPerSecond + kOwnIntervalLines)
      << (log.lines().empty() ? std::string() : log.lines().back());
}

}  // namespace
}  // namespace quendix::viewer
