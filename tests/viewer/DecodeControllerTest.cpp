// The decode path inside a session: datagrams of an x264 clip go through the receiver, the
// decode queue and the decode thread to the picture sink; recovery and resets reach the thread;
// disconnect joins it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "viewer/DecodeTestSupport.h"
#include "receiver/ReceiverTestSupport.h"
#include "viewer/ViewerControllerTestSupport.h"

namespace quendix::viewer::test {
namespace {

using viewer::testing::ClipEncoder;
using viewer::testing::ThreadSafeLogCapture;
using viewer::testing::packetise;
using viewer::testing::PacketiseOptions;
using viewer::testing::RecordingSink;
using DecodeControllerTest = ControllerFixture;

// Waits (real time) until `done` holds; the decode thread runs on its own.
template <typename Pred>
bool waitFor(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(DecodeControllerTest, DatagramsOfAClipBecomePicturesOnTheDecodeThread) {
  constexpr int kW = 320, kH = 240, kFrames = 6;
  ClipEncoder encoder(kW, kH, 250);
  auto sink = std::make_shared<RecordingSink>();
  controller->setPrimaryPictureSink(sink);
  ThreadSafeLogCapture log;
  openSession();
  ASSERT_TRUE(controller->decodePath().running());
  const net::ViewerUdpHooks hooks = controller->makeUdpHooks();
  PacketiseOptions options;
  options.width = kW;
  options.height = kH;
  for (int n = 0; n < kFrames; ++n) {
    const std::vector<uint8_t> unit = encoder.frame(n);
    const auto wire = packetise(unit, static_cast<uint16_t>(n), encoder.lastWasKeyframe(), 1,
                                options);
    for (const auto& datagram : wire.data) hooks.primaryVideo(datagram.data(), datagram.size());
    // One frame at a time, so the queue never drops.
    ASSERT_TRUE(waitFor([&] { return sink->presented.load() > n; })) << n;
  }
  controller->disconnect();
  EXPECT_FALSE(controller->anyThreadJoinable());
  EXPECT_FALSE(controller->decodePath().running());
  ASSERT_EQ(sink->pictures.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(sink->pictures.back().width, kW);
  EXPECT_EQ(sink->released.load(), 1);
  EXPECT_EQ(log.countContaining("Decode thread started"), 1);
  EXPECT_EQ(log.countContaining("H.264 decoder initialized: 320x240 (DXVA=NO)"), 1);
  EXPECT_EQ(controller->counters().frameDrops.load(), 0u);

  const PrimaryPresentationSample sample = controller->takePrimaryPresentationSample();
  EXPECT_EQ(sample.lastH264ArrivalMs, clock.steadyMs());
  EXPECT_EQ(sample.lastDecodeOutputMs, clock.steadyMs());
}

TEST_F(DecodeControllerTest, RecoveryAndPipelineResetReachTheDecodeQueue) {
  openSession();
  PrimaryDecodePath& path = controller->decodePath();
  ThreadSafeLogCapture log;
  // A decoder failure asks the decode thread for a reset.
  controller->recovery().enterDecoderAkf("ProcessOutput", 0);
  ASSERT_TRUE(waitFor([&] { return log.countContaining("reset executed") >= 1; }));
  // Frozen: a P-frame stops at the queue.
  FinalizedFrame p;
  p.bytes = {0, 0, 0, 1, 0x41};
  p.width = 64;
  p.height = 64;
  const net::ViewerUdpHooks hooks = controller->makeUdpHooks();
  const auto wire = packetise(p.bytes, 0, false, 0);
  for (const auto& datagram : wire.data) hooks.primaryVideo(datagram.data(), datagram.size());
  EXPECT_EQ(path.queueSize(), 0u);
  EXPECT_EQ(controller->recovery().akfDropped(), 1u);
  // The local pipeline reset also resets the decoder, once.
  controller->resetPipeline();
  ASSERT_TRUE(waitFor([&] { return log.countContaining("reset executed") >= 2; }));
  controller->disconnect();
  EXPECT_EQ(log.countContaining("reset executed"), 2);
  EXPECT_FALSE(controller->anyThreadJoinable());
}

TEST_F(DecodeControllerTest, FramesArrivingWhileTheWindowSetsUpItsFirstPictureAreAllDecoded) {
  // The first picture a new viewer window shows sets its presentation up on the decode thread;
  // the session's frames keep arriving meanwhile. They are a backlog to catch up with, not a
  // reason to drop the reference chain and freeze until a keyframe.
  constexpr int kW = 320, kH = 240, kLater = 10;
  ClipEncoder encoder(kW, kH, 250);
  auto sink = std::make_shared<RecordingSink>();
  std::mutex mutex;
  std::condition_variable changed;
  bool inFirstPresent = false;
  bool released = false;
  sink->onPresent = [&] {
    std::unique_lock lock(mutex);
    if (released) return;
    inFirstPresent = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  const auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };
  controller->setPrimaryPictureSink(sink);
  ThreadSafeLogCapture log;
  openSession();
  const net::ViewerUdpHooks hooks = controller->makeUdpHooks();
  PacketiseOptions options;
  options.width = kW;
  options.height = kH;
  const auto send = [&](int n) {
    const std::vector<uint8_t> unit = encoder.frame(n);
    const auto wire = packetise(unit, static_cast<uint16_t>(n), encoder.lastWasKeyframe(), 1,
                                options);
    for (const auto& datagram : wire.data) hooks.primaryVideo(datagram.data(), datagram.size());
  };
  send(0);
  {
    std::unique_lock lock(mutex);
    const bool entered = changed.wait_for(lock, std::chrono::seconds(10),
                                          [&] { return inFirstPresent; });
    if (!entered) {
      lock.unlock();
      release();
      controller->disconnect();
      FAIL() << "the keyframe never reached the window";
    }
  }
  for (int n = 1; n <= kLater; ++n) send(n);
  release();
  // The backlog is decoded without drawing; the newest frame is the one shown.
  const bool caughtUp = waitFor([&] { return sink->presented.load() >= 2; });
  controller->disconnect();
  ASSERT_TRUE(caughtUp);
  EXPECT_EQ(sink->presented.load(), 2);
  EXPECT_LE(std::abs(sink->pictures.back().luma[0] -
                     ClipEncoder::expectedLuma(kW / 2, kH / 2, kLater)),
            2);
  EXPECT_EQ(controller->counters().frameDrops.load(), 0u);
  EXPECT_EQ(log.countContaining("Decode queue overflow"), 0);
  for (const std::string& text : peer().sentOn("control-recovery")) {
    const std::string type = json::parse(text).value("type", "");
    EXPECT_NE(type, "viewer-freeze-enter") << text;
    EXPECT_NE(type, "request-keyframe") << text;
  }
}

}  // namespace
}  // namespace quendix::viewer::test
