// The main display's decode path, driven pass by pass on a fake clock (the thread itself is
// covered by the lifecycle case at the end).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/FakeClock.h"
#include "viewer/DecodeTestSupport.h"
#include "viewer/PrimaryDecodePath.h"
#include "receiver/ReceiverTestSupport.h"

namespace quendix::viewer {
namespace {

using nlohmann::json;
using testing::ClipEncoder;
using testing::LogCapture;
using testing::RecordingSink;
using testing::ScriptedDecoder;
using Step = PrimaryDecodePath::Step;

// Distance between two 8-bit values on the gradient's wrapping ramp.
int rampDistance(int a, int b) {
  const int d = std::abs(a - b);
  return std::min(d, 256 - d);
}

// The picture shows frame n of the clip: all three samples on the gradient's ramp for n.
bool showsFrame(const testing::SeenPicture& p, int n, int w, int h) {
  const int xs[3] = {w / 2, w - 1, 7};
  const int ys[3] = {h / 2, h - 1, 3};
  for (int k = 0; k < 3; ++k) {
    if (rampDistance(p.luma[k], ClipEncoder::expectedLuma(xs[k], ys[k], n)) > 2) return false;
  }
  return true;
}

class DecodePathTest : public ::testing::Test {
 protected:
  DecodePathTest() {
    KeyframeRecovery::Hooks hooks;
    hooks.sendControl = [this](const json& m) { sent_.push_back(m); };
    hooks.peerConnected = [] { return true; };
    hooks.primaryIdrHoldActive = [](const char*) { return false; };
    hooks.flushDecodeQueue = [this] { path_->flushQueue(); };
    hooks.requestDecoderReset = [this] { path_->requestReset(); };
    hooks.setPrimaryExtAwaiting = [this] {
      if (receiver_) receiver_->setExtAwaiting(true);
    };
    recovery_ = std::make_unique<KeyframeRecovery>(clock_, std::move(hooks));
    makePath();
  }

  void makePath(std::function<std::unique_ptr<platform::H264Decoder>()> makeDecoder = {}) {
    PrimaryDecodePath::Hooks hooks;
    hooks.sessionRunning = [] { return true; };
    hooks.videoPaused = [this] { return paused_; };
    hooks.makeDecoder = std::move(makeDecoder);
    path_ = std::make_unique<PrimaryDecodePath>(clock_, *recovery_, counters_, std::move(hooks));
    path_->setRunningForTest(true);
    path_->setSink(sink_);
  }

  static FinalizedFrame frame(std::vector<uint8_t> bytes, bool keyframe, int width, int height) {
    FinalizedFrame f;
    f.bytes = std::move(bytes);
    f.keyframe = keyframe;
    f.width = static_cast<uint16_t>(width);
    f.height = static_cast<uint16_t>(height);
    return f;
  }
  // The next unit of the clip as the receiver would hand it over.
  FinalizedFrame next(ClipEncoder& encoder, int n, int width, int height, bool idr = false) {
    std::vector<uint8_t> unit = encoder.frame(n, idr);
    EXPECT_FALSE(unit.empty());
    return frame(std::move(unit), encoder.lastWasKeyframe(), width, height);
  }

  std::vector<json> sentOfType(const std::string& type) const {
    std::vector<json> out;
    for (const json& m : sent_) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }

  platform::FakeClock clock_;
  FeedbackCounters counters_;
  std::vector<json> sent_;
  bool paused_ = false;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::unique_ptr<KeyframeRecovery> recovery_;
  std::unique_ptr<PrimaryDecodePath> path_;
  std::unique_ptr<FrameReceiver> receiver_;  // made by the cases that feed datagrams
};

TEST_F(DecodePathTest, ClipDecodesOnePicturePerAccessUnitReadThroughItsStrides) {
  // 200 pixels wide: libavcodec pads the rows, so a reader that took the width as the row
  // pitch would land on the wrong pixels from row 1 on.
  constexpr int kW = 200, kH = 120, kFrames = 40;
  ClipEncoder encoder(kW, kH, 30);
  ASSERT_TRUE(encoder.ok());
  LogCapture log;
  for (int n = 0; n < kFrames; ++n) {
    SCOPED_TRACE(n);
    path_->enqueue(next(encoder, n, kW, kH));
    ASSERT_EQ(path_->step(0), Step::kContinue);
    ASSERT_EQ(sink_->pictures.size(), static_cast<size_t>(n + 1));
    const testing::SeenPicture& seen = sink_->pictures.back();
    EXPECT_EQ(seen.width, kW);
    EXPECT_EQ(seen.height, kH);
    EXPECT_GE(seen.strides[0], kW);
    EXPECT_LE(rampDistance(seen.luma[0], ClipEncoder::expectedLuma(kW / 2, kH / 2, n)), 8);
    EXPECT_LE(rampDistance(seen.luma[1], ClipEncoder::expectedLuma(kW - 1, kH - 1, n)), 8);
    EXPECT_LE(rampDistance(seen.luma[2], ClipEncoder::expectedLuma(7, 3, n)), 8);
  }
  EXPECT_EQ(path_->decoder().decodeStatsCount(), kFrames);
  EXPECT_EQ(path_->decoder().decoderInits(), 1);
  EXPECT_EQ(log.countContaining("H.264 decoder initialized: 200x120 (DXVA=NO)"), 1);
  EXPECT_TRUE(sent_.empty()) << sent_.front().dump();
  EXPECT_EQ(path_->lastDecodeOutputMs(), clock_.steadyMs());
  EXPECT_EQ(path_->lastH264ArrivalMs(), clock_.steadyMs());
}

TEST_F(DecodePathTest, SizeChangeReinitialisesTheDecoderBeforeDecoding) {
  ClipEncoder small(320, 240, 30);
  ClipEncoder large(640, 360, 30);
  LogCapture log;
  path_->enqueue(next(small, 0, 320, 240));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  path_->enqueue(next(small, 1, 320, 240));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  path_->enqueue(next(large, 0, 640, 360));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  path_->enqueue(next(large, 1, 640, 360));
  ASSERT_EQ(path_->step(0), Step::kContinue);

  ASSERT_EQ(sink_->pictures.size(), 4u);
  EXPECT_EQ(sink_->pictures[1].width, 320);
  EXPECT_EQ(sink_->pictures[2].width, 640);
  EXPECT_EQ(sink_->pictures[3].height, 360);
  EXPECT_EQ(path_->decoder().decoderInits(), 2);
  EXPECT_EQ(path_->decoder().decoderWidth(), 640);
  EXPECT_EQ(log.countContaining("H.264 decoder initialized: 320x240 (DXVA=NO)"), 1);
  EXPECT_EQ(log.countContaining("H.264 decoder initialized: 640x360 (DXVA=NO)"), 1);
  EXPECT_TRUE(sentOfType("viewer-freeze-enter").empty());
}

TEST_F(DecodePathTest, ResetFlushesTheQueueAndReleasesTheDecoderOnce) {
  ClipEncoder encoder(320, 240, 250);
  LogCapture log;
  path_->enqueue(next(encoder, 0, 320, 240));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  for (int n = 1; n <= 3; ++n) path_->enqueue(next(encoder, n, 320, 240));
  ASSERT_EQ(path_->queueSize(), 3u);

  path_->requestReset();
  path_->requestReset();  // one request or two: one reset
  ASSERT_EQ(path_->step(0), Step::kContinue);
  EXPECT_EQ(path_->queueSize(), 0u);
  EXPECT_FALSE(path_->decoder().decoderReady());
  EXPECT_EQ(path_->decoder().decoderWidth(), 0);
  EXPECT_EQ(counters_.frameDrops.load(), 0u);  // a reset discards without counting
  EXPECT_EQ(log.countContaining("Decode thread: reset executed (decoder released, queue flushed)"),
            1);

  // Nothing queued and no second reset: the next pass only waits.
  ASSERT_EQ(path_->step(0), Step::kContinue);
  EXPECT_EQ(log.countContaining("reset executed"), 1);

  // The next keyframe creates a fresh decoder and shows.
  path_->enqueue(next(encoder, 4, 320, 240, /*idr=*/true));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  EXPECT_EQ(path_->decoder().decoderInits(), 2);
  EXPECT_EQ(sink_->pictures.size(), 2u);
}

TEST_F(DecodePathTest, PFrameIntoAFreshDecoderEntersDecoderAkfAndTheNextKeyframeRecovers) {
  ClipEncoder encoder(320, 240, 250);
  const FinalizedFrame key = next(encoder, 0, 320, 240);
  ASSERT_TRUE(key.keyframe);
  LogCapture log;

  path_->enqueue(next(encoder, 1, 320, 240));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  EXPECT_TRUE(sink_->pictures.empty());
  EXPECT_TRUE(recovery_->awaitingKeyframe());
  EXPECT_EQ(log.countContaining("DECODER-AKF enter: stage=Process"), 1);

  // In order: the freeze, then the keyframe request without a display index.
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0]["type"], "viewer-freeze-enter");
  EXPECT_EQ(sent_[0]["source"], "DECODER");
  EXPECT_EQ(sent_[0]["cause"].get<std::string>().rfind("decoder-Process", 0), 0u);
  EXPECT_EQ(sent_[1], (json{{"type", "request-keyframe"}, {"reason", "decoder-error"}}));

  // The reset the recovery asked for runs on the next pass.
  ASSERT_EQ(path_->step(0), Step::kContinue);
  EXPECT_FALSE(path_->decoder().decoderReady());
  EXPECT_EQ(log.countContaining("reset executed"), 1);

  // Frozen: P-frames stop at the queue, the keyframe goes through and ends the freeze.
  path_->enqueue(next(encoder, 2, 320, 240));
  EXPECT_EQ(path_->queueSize(), 0u);
  EXPECT_EQ(recovery_->akfDropped(), 1u);
  FinalizedFrame again = frame(key.bytes, true, 320, 240);
  path_->enqueue(std::move(again));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  EXPECT_FALSE(recovery_->awaitingKeyframe());
  EXPECT_EQ(sentOfType("viewer-freeze-exit").size(), 1u);
  ASSERT_EQ(sink_->pictures.size(), 1u);
  EXPECT_EQ(sink_->pictures[0].width, 320);
}

TEST_F(DecodePathTest, FramesQueuedBeforeAFreezeAreDroppedByTheDecodeThread) {
  ClipEncoder encoder(320, 240, 250);
  path_->enqueue(next(encoder, 0, 320, 240));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  path_->enqueue(next(encoder, 1, 320, 240));
  recovery_->markPrimaryAkfEntry();
  recovery_->enterPrimaryAkf(AkfSource::kFec, "seq-gap-deliver");
  clock_.advanceMs(KeyframeRecovery::kRetryIntervalMs);
  ASSERT_EQ(path_->step(0), Step::kContinue);
  EXPECT_EQ(recovery_->akfDropped(), 1u);
  EXPECT_EQ(sink_->pictures.size(), 1u);
  // The dropped frame ran the retry check, which was due.
  ASSERT_FALSE(sentOfType("request-keyframe").empty());
  EXPECT_EQ(sentOfType("request-keyframe").back()["reason"], "akf-retry");
}

TEST_F(DecodePathTest, FramesHandedOnWithTheRecoveryKeyframeAreShown) {
  // The main display froze on a broken chain. The keyframe that answers it loses a datagram on
  // the way: the receiver holds it for the repair and defers the frames completed meanwhile,
  // then hands on the keyframe and those frames together, before the decode thread has taken
  // the keyframe. They follow the keyframe and decode from it. Dropped, the window would stay on
  // the keyframe's older picture (or decode what comes next without its reference), and once
  // the host's screen stops changing nothing newer would come.
  constexpr int kW = 320, kH = 240;
  constexpr int kKey = 6, kLast = 8;
  ClipEncoder encoder(kW, kH, 250);
  testing::PacketiseOptions options;
  options.width = kW;
  options.height = kH;
  std::vector<testing::WireFrame> clip;
  for (int n = 0; n <= kLast; ++n) {
    std::vector<uint8_t> unit = encoder.frame(n, n == kKey);
    ASSERT_FALSE(unit.empty());
    clip.push_back(testing::packetise(std::move(unit), static_cast<uint16_t>(n),
                                      encoder.lastWasKeyframe(), 0, options));
  }
  ASSERT_TRUE(clip[kKey].keyframe);
  ASSERT_GE(clip[kKey].k, 2) << "the keyframe must span datagrams to lose one of them";

  receiver_ = std::make_unique<FrameReceiver>(clock_, IdrLifecycle::kEnabled);
  std::vector<NackRequest> nacks;
  receiver_->setFrameCallbacks([this](FinalizedFrame&& f) { path_->enqueue(std::move(f)); },
                               [&nacks](NackRequest&& n) { nacks.push_back(std::move(n)); },
                               [] {});
  receiver_->setRefChainBreakCallback([this](const RefChainBreakInfo& info, bool first) {
    recovery_->onPrimaryRefChainBreak(info, first);
  });
  const auto send = [this](const std::vector<testing::Datagram>& datagrams) {
    for (const testing::Datagram& d : datagrams) receiver_->ingest(d.data(), d.size());
  };

  for (int n = 0; n < 3; ++n) {
    send(clip[n].data);
    ASSERT_EQ(path_->step(0), Step::kContinue);
  }
  ASSERT_EQ(sink_->pictures.size(), 3u);
  // Frame 3 arrives damaged: the chain breaks, the window freezes; 4 and 5 are lost with it.
  std::vector<testing::Datagram> damaged = clip[3].data;
  damaged[0][net::kVideoHeaderBytes] ^= 0xFF;
  send(damaged);
  ASSERT_TRUE(recovery_->awaitingKeyframe());
  send(clip[4].data);
  send(clip[5].data);
  // The keyframe without its second datagram, then the next two frames whole.
  std::vector<testing::Datagram> keyShort = clip[kKey].data;
  keyShort.erase(keyShort.begin() + 1);
  send(keyShort);
  clock_.advanceMs(30);
  send(clip[kKey + 1].data);
  send(clip[kKey + 2].data);
  ASSERT_TRUE(receiver_->holdActive());
  ASSERT_EQ(receiver_->deferredCount(), 2u);
  ASSERT_FALSE(nacks.empty());
  // The repair: the keyframe and the two frames behind it are handed on at once.
  send({clip[kKey].data[1]});
  EXPECT_EQ(path_->queueSize(), 3u) << "frames that follow the recovery keyframe were dropped";
  while (path_->queueSize() > 0) ASSERT_EQ(path_->step(0), Step::kContinue);

  // The host's screen stays as it is: no frame comes any more.
  for (int s = 0; s < 60; ++s) {
    clock_.advanceMs(1000);
    receiver_->tick();
    ASSERT_EQ(path_->step(0), Step::kContinue);
  }
  EXPECT_FALSE(recovery_->awaitingKeyframe());
  ASSERT_FALSE(sink_->pictures.empty());
  EXPECT_TRUE(showsFrame(sink_->pictures.back(), kLast, kW, kH))
      << "the window does not show the host's picture";
  EXPECT_EQ(path_->decoder().decodeStatsCount(), 6);
}

TEST_F(DecodePathTest, AKeyframeTakenBeforeTheChainBrokeDoesNotEndTheFreeze) {
  // The decode thread has taken a keyframe when the receive thread finds the chain broken
  // behind it: the freeze begins and the queue is flushed, but this keyframe came before the
  // break. Ending the freeze on it would end the retries while the receiver still waits for a
  // keyframe, and nothing would ask for one again.
  constexpr int kW = 320, kH = 240;
  ClipEncoder encoder(kW, kH, 250);
  path_->enqueue(next(encoder, 0, kW, kH));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  path_->enqueue(next(encoder, 1, kW, kH, /*idr=*/true));
  // A replaced sink is let go of between the take and the handling: the break lands there.
  sink_->onRelease = [this] {
    RefChainBreakInfo info;
    info.cause = BreakCause::kSeqGapDeliver;
    recovery_->onPrimaryRefChainBreak(info, true);
  };
  path_->setSink(std::make_shared<RecordingSink>());
  ASSERT_EQ(path_->step(0), Step::kContinue);
  ASSERT_EQ(sink_->released.load(), 1);
  EXPECT_TRUE(recovery_->awaitingKeyframe()) << "a keyframe from before the break ended the freeze";
  EXPECT_TRUE(sentOfType("viewer-freeze-exit").empty());
  // The retries go on while the freeze lasts, on a still screen too.
  for (int i = 0; i < 3; ++i) {
    clock_.advanceMs(KeyframeRecovery::kRetryIntervalMs);
    ASSERT_EQ(path_->step(0), Step::kContinue);
  }
  EXPECT_EQ(sentOfType("request-keyframe").size(), 3u);
  // The keyframe that answers them ends the freeze.
  path_->enqueue(next(encoder, 2, kW, kH, /*idr=*/true));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  EXPECT_FALSE(recovery_->awaitingKeyframe());
  EXPECT_EQ(sentOfType("viewer-freeze-exit").size(), 1u);
}

TEST_F(DecodePathTest, WithoutATargetPicturesAreDecodedButNotPresented) {
  ClipEncoder encoder(320, 240, 30);
  sink_->target = false;
  for (int n = 0; n < 3; ++n) {
    path_->enqueue(next(encoder, n, 320, 240));
    ASSERT_EQ(path_->step(0), Step::kContinue);
  }
  EXPECT_TRUE(sink_->pictures.empty());
  EXPECT_EQ(path_->decoder().decodeStatsCount(), 3);
  EXPECT_EQ(path_->lastDecodeOutputMs(), 0);
  EXPECT_TRUE(sent_.empty());

  // No sink at all is the same.
  path_->setSink(nullptr);
  path_->enqueue(next(encoder, 3, 320, 240));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  EXPECT_EQ(path_->decoder().decodeStatsCount(), 4);
}

// A window that opens after the first pictures were decoded never saw them, and a host whose
// screen stands still sends no others: the presentation it brings asks for a keyframe, once.
TEST_F(DecodePathTest, APresentationSetAfterPicturesWentNowhereAsksForAKeyframeOnce) {
  ClipEncoder encoder(320, 240, 30);
  path_->setSink(nullptr);
  for (int n = 0; n < 2; ++n) {
    path_->enqueue(next(encoder, n, 320, 240));
    ASSERT_EQ(path_->step(0), Step::kContinue);
  }
  EXPECT_TRUE(sent_.empty());
  path_->setSink(sink_);
  ASSERT_EQ(sentOfType("request-keyframe").size(), 1u);
  EXPECT_EQ(sentOfType("request-keyframe")[0].value("reason", ""), "picture-sink-ready");
  EXPECT_FALSE(sentOfType("request-keyframe")[0].contains("displayIndex"));
  // Pictures that reach a presentation ask nothing when it is replaced.
  path_->enqueue(next(encoder, 2, 320, 240));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  path_->setSink(std::make_shared<RecordingSink>());
  EXPECT_EQ(sentOfType("request-keyframe").size(), 1u);
}

TEST_F(DecodePathTest, AReplacedSinkLetsGoOfTheDecodeThreadBeforeTheNextPicture) {
  ClipEncoder encoder(320, 240, 30);
  path_->enqueue(next(encoder, 0, 320, 240));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  auto second = std::make_shared<RecordingSink>();
  path_->setSink(second);
  path_->enqueue(next(encoder, 1, 320, 240));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  EXPECT_EQ(sink_->released.load(), 1);
  EXPECT_EQ(sink_->pictures.size(), 1u);
  EXPECT_EQ(second->released.load(), 0);
  EXPECT_EQ(second->pictures.size(), 1u);
}

TEST_F(DecodePathTest, DecoderOutputFormatChangeWithinOneAnnouncedSizeIsLoggedAndShown) {
  // The header's size stays while the stream's own size changes: the decoder is kept and the
  // picture of the new size is shown at once.
  ClipEncoder small(320, 240, 30);
  ClipEncoder large(640, 360, 30);
  LogCapture log;
  path_->enqueue(next(small, 0, 320, 240));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  path_->enqueue(next(large, 0, 320, 240));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  EXPECT_EQ(path_->decoder().decoderInits(), 1);
  EXPECT_EQ(log.countContaining("Decoder output format changed"), 1);
  ASSERT_EQ(sink_->pictures.size(), 2u);
  EXPECT_EQ(sink_->pictures[1].width, 640);
}

TEST_F(DecodePathTest, PausedVideoEmptiesTheQueueAndDrawsThePausedPicture) {
  ClipEncoder encoder(320, 240, 30);
  path_->enqueue(next(encoder, 0, 320, 240));
  path_->enqueue(next(encoder, 1, 320, 240));
  paused_ = true;
  EXPECT_EQ(path_->step(0), Step::kPaused);
  EXPECT_EQ(path_->queueSize(), 0u);
  EXPECT_EQ(sink_->pausedDraws, 1);
  path_->enqueue(next(encoder, 2, 320, 240));  // queued, discarded on the next pass
  EXPECT_EQ(path_->step(0), Step::kPaused);
  EXPECT_EQ(sink_->pausedDraws, 2);
  EXPECT_EQ(path_->queueSize(), 0u);
  EXPECT_TRUE(sink_->pictures.empty());
  EXPECT_EQ(counters_.frameDrops.load(), 0u);
}

TEST_F(DecodePathTest, AnOverflowDropsTheOldestFrameAndWhatDependsOnIt) {
  // Frames by their sizes; `true` marks a keyframe. Each case pushes `keys` at time 0 into an
  // empty queue, then `late` after the backlog has lasted kMaxBacklogMs, and lists what stays
  // and whether the chain broke. Six frames at once are a backlog, not yet an overflow.
  constexpr int64_t kLate = DecodeQueue::kMaxBacklogMs;
  struct Case {
    const char* name;
    std::vector<bool> keys;  // frame n has size n + 1
    std::vector<bool> late;
    std::vector<size_t> kept;
    size_t dropped;
    bool broken;
  };
  const std::vector<Case> cases = {
      {"a burst of six is kept", {true, false, false, false, false, false}, {},
       {1, 2, 3, 4, 5, 6}, 0, false},
      {"a keyframe second in line survives",
       {true, true, false, false, false, false},
       {false},
       {2, 3, 4, 5, 6, 7},
       1,
       false},
      {"P-frames up to the next keyframe go",
       {true, false, false, true, false, false},
       {false},
       {4, 5, 6, 7},
       3,
       false},
      {"no keyframe left: all go, the new P-frame too",
       {true, false, false, false, false, false},
       {false},
       {},
       7,
       true},
      {"a new keyframe still gets in",
       {true, false, false, false, false, false},
       {true},
       {7},
       6,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeQueue queue;
    size_t dropped = 0;
    bool broken = false;
    size_t n = 0;
    const auto push = [&](bool key, int64_t nowMs) {
      const DecodeQueue::PushResult r =
          queue.push(EncodedFrame(std::vector<uint8_t>(++n, 0), key, 64, 64), nowMs);
      dropped += r.dropped;
      broken = broken || r.chainBroken;
    };
    for (bool key : c.keys) push(key, 0);
    for (bool key : c.late) push(key, kLate);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(broken, c.broken);
    std::lock_guard lock(queue.mutex());
    std::vector<size_t> kept;
    while (std::optional<EncodedFrame> f = queue.takeFrontLocked()) kept.push_back(f->bytes.size());
    EXPECT_EQ(kept, c.kept);
  }
}

TEST_F(DecodePathTest, OnlyABacklogThatLastsOrOutgrowsTheBoundsOverflows) {
  const auto pFrame = [](size_t bytes = 16) {
    return EncodedFrame(std::vector<uint8_t>(bytes, 0), false, 64, 64);
  };
  const auto keyFrame = [](size_t bytes = 16) {
    return EncodedFrame(std::vector<uint8_t>(bytes, 0), true, 64, 64);
  };
  constexpr int64_t kMax = DecodeQueue::kMaxBacklogMs;
  {
    SCOPED_TRACE("a backlog that drained does not count against the next one");
    DecodeQueue queue;
    (void)queue.push(keyFrame(), 0);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(queue.push(pFrame(), 0).dropped, 0u);
    {
      std::lock_guard lock(queue.mutex());
      while (queue.sizeLocked() > DecodeQueue::kBacklogFrames) (void)queue.takeFrontLocked();
    }
    // Deep again just before the old backlog would have run out, and pushed to just after.
    EXPECT_EQ(queue.push(pFrame(), kMax - 1).dropped, 0u);
    EXPECT_EQ(queue.push(pFrame(), kMax + 1).dropped, 0u);
    EXPECT_EQ(queue.push(pFrame(), 2 * kMax - 2).dropped, 0u);
    const DecodeQueue::PushResult late = queue.push(pFrame(), 2 * kMax - 1);
    EXPECT_TRUE(late.chainBroken);
    EXPECT_EQ(queue.size(), 0u);
  }
  {
    SCOPED_TRACE("at most kMaxFrames at once");
    DecodeQueue queue;
    (void)queue.push(keyFrame(), 0);
    for (size_t i = 1; i < DecodeQueue::kMaxFrames; ++i) {
      ASSERT_EQ(queue.push(pFrame(), 0).dropped, 0u) << i;
    }
    EXPECT_TRUE(queue.push(pFrame(), 0).chainBroken);
    EXPECT_EQ(queue.size(), 0u);
  }
  {
    SCOPED_TRACE("at most kMaxBytes at once");
    constexpr size_t kBig = size_t{1400} * 1024;  // the largest frame the receiver rebuilds
    DecodeQueue queue;
    (void)queue.push(keyFrame(kBig), 0);
    size_t pushed = 1;
    while ((pushed + 1) * kBig <= DecodeQueue::kMaxBytes) {
      ASSERT_EQ(queue.push(pFrame(kBig), 0).dropped, 0u) << pushed;
      ++pushed;
    }
    EXPECT_TRUE(queue.push(pFrame(kBig), 0).chainBroken);
    // Emptied, the queue takes a keyframe again, and its byte count started over.
    EXPECT_EQ(queue.push(keyFrame(kBig), 0).dropped, 0u);
    for (size_t i = 1; i < pushed; ++i) ASSERT_EQ(queue.push(pFrame(kBig), 0).dropped, 0u) << i;
  }
}

TEST_F(DecodePathTest, AnOverflowNeverDecodesAFrameWithoutItsReferenceAndAsksForAKeyframe) {
  // The decode thread falls behind by nine frames of a moving clip for longer than a backlog may
  // last. Decoding what is left after dropping the oldest would show the gradient at a wrong
  // offset (a picture made of two frames); the path must freeze and ask for a keyframe instead.
  constexpr int kW = 320, kH = 240;
  ClipEncoder encoder(kW, kH, 250);
  LogCapture log;
  path_->enqueue(next(encoder, 0, kW, kH));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  ASSERT_EQ(sink_->pictures.size(), 1u);
  // Six frames wait; the backlog lasts until three more arrive.
  for (int n = 1; n <= 6; ++n) path_->enqueue(next(encoder, n, kW, kH));
  clock_.advanceMs(DecodeQueue::kMaxBacklogMs);
  for (int n = 7; n <= 9; ++n) path_->enqueue(next(encoder, n, kW, kH));
  while (path_->queueSize() > 0) ASSERT_EQ(path_->step(0), Step::kContinue);
  // Frames 5 to 9 over the reference of frame 0 decode into a picture that looks like frame 5
  // while it stands for frame 9: an older picture. Nothing may be shown until the keyframe.
  EXPECT_EQ(sink_->pictures.size(), 1u) << "a picture decoded without its reference was shown";
  // The keyframe ends the freeze; what follows it decodes again.
  path_->enqueue(next(encoder, 10, kW, kH, /*idr=*/true));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  for (int n = 11; n <= 12; ++n) path_->enqueue(next(encoder, n, kW, kH));
  while (path_->queueSize() > 0) ASSERT_EQ(path_->step(0), Step::kContinue);

  ASSERT_FALSE(sink_->pictures.empty());
  const testing::SeenPicture& last = sink_->pictures.back();
  EXPECT_LE(rampDistance(last.luma[0], ClipEncoder::expectedLuma(kW / 2, kH / 2, 12)), 2);
  // Every picture shown matches one frame of the clip exactly (no offset from a wrong
  // reference), and none is older than one shown before it.
  int previous = -1;
  for (size_t i = 0; i < sink_->pictures.size(); ++i) {
    SCOPED_TRACE(i);
    const testing::SeenPicture& p = sink_->pictures[i];
    int match = -1;
    for (int n = 0; n <= 12 && match < 0; ++n) {
      bool all = true;
      const int xs[3] = {kW / 2, kW - 1, 7};
      const int ys[3] = {kH / 2, kH - 1, 3};
      for (int k = 0; k < 3; ++k) {
        all = all && rampDistance(p.luma[k], ClipEncoder::expectedLuma(xs[k], ys[k], n)) <= 2;
      }
      if (all) match = n;
    }
    EXPECT_GE(match, 0) << "picture " << i << " is no frame of the clip";
    EXPECT_GT(match, previous);
    previous = match;
  }
  const std::vector<json> requests = sentOfType("request-keyframe");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["reason"], "decode-backpressure");
  ASSERT_EQ(sentOfType("viewer-freeze-enter").size(), 1u);
  EXPECT_EQ(sentOfType("viewer-freeze-enter")[0]["cause"], "decode-queue-overflow");
  EXPECT_EQ(sentOfType("viewer-freeze-exit").size(), 1u);
  EXPECT_FALSE(recovery_->awaitingKeyframe());
  EXPECT_EQ(log.countContaining("DECODER-AKF enter"), 0);
}

TEST_F(DecodePathTest, APictureWithANewerFrameWaitingIsDecodedButNotPresented) {
  constexpr int kW = 320, kH = 240;
  ClipEncoder encoder(kW, kH, 250);
  for (int n = 0; n < 4; ++n) path_->enqueue(next(encoder, n, kW, kH));
  while (path_->queueSize() > 0) ASSERT_EQ(path_->step(0), Step::kContinue);
  EXPECT_EQ(path_->decoder().decodeStatsCount(), 4);
  ASSERT_EQ(sink_->pictures.size(), 1u);
  EXPECT_LE(rampDistance(sink_->pictures[0].luma[0], ClipEncoder::expectedLuma(kW / 2, kH / 2, 3)),
            2);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(DecodePathTest, DepthGaugeAndFlushCountWhatTheyDrop) {
  auto shared = std::make_shared<ScriptedDecoder::Shared>();
  shared->onePerSend = true;
  makePath(ScriptedDecoder::factory(shared));
  for (int n = 0; n < 4; ++n) path_->enqueue(frame({0, 0, 1}, n == 0, 64, 64));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  EXPECT_EQ(counters_.decodeQueueDepth.load(), 3u);
  EXPECT_TRUE(sink_->pictures.empty());  // newer frames wait: decoded, not presented
  // The FEC-break flush counts what it drops and zeroes the gauge.
  path_->flushQueue();
  EXPECT_EQ(path_->queueSize(), 0u);
  EXPECT_EQ(counters_.frameDrops.load(), 3u);
  EXPECT_EQ(counters_.decodeQueueDepth.load(), 0u);
}

// What the decoder answers, and what the decode path must make of it.
TEST_F(DecodePathTest, DecoderAnswersMapToPicturesOrDecoderAkfStages) {
  using S = ScriptedDecoder::Status;
  struct Case {
    const char* name;
    std::vector<S> sends;
    std::vector<S> receives;
    size_t pictures;
    const char* cause;  // nullptr: no freeze
    int sendCalls;
  };
  const Case cases[] = {
      {"plain", {S::kOk}, {S::kOk}, 1, nullptr, 1},
      // The drain takes the picture that blocked the input; the unit's own comes after.
      {"not-accepting-then-accepted",
       {S::kNotAccepting, S::kOk},
       {S::kOk, S::kNeedMoreInput, S::kOk},
       2,
       nullptr,
       2},
      {"not-accepting-twice",
       {S::kNotAccepting, S::kNotAccepting},
       {},
       0,
       "decoder-ProcessInput-0x00000000",
       2},
      {"send-error", {S::kError}, {}, 0, "decoder-ProcessInput-0xffffffea", 1},
      {"no-picture", {S::kOk}, {}, 0, "decoder-ProcessOutput-0x00000000", 1},
      {"receive-error", {S::kOk}, {S::kError}, 0, "decoder-ProcessOutput-0xbebbb1b7", 1},
      {"drain-error", {S::kOk}, {S::kOk, S::kError}, 1, "decoder-drainOutput-0xbebbb1b7", 1},
      {"drain-gives-two-more", {S::kOk}, {S::kOk, S::kOk, S::kOk}, 3, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    sink_->pictures.clear();
    recovery_->reset();
    auto shared = std::make_shared<ScriptedDecoder::Shared>();
    shared->sends.assign(c.sends.begin(), c.sends.end());
    shared->receives.assign(c.receives.begin(), c.receives.end());
    makePath(ScriptedDecoder::factory(shared));
    path_->enqueue(frame({0, 0, 0, 1, 0x65}, true, 64, 64));
    ASSERT_EQ(path_->step(0), Step::kContinue);
    EXPECT_EQ(sink_->pictures.size(), c.pictures);
    EXPECT_EQ(shared->sendCalls, c.sendCalls);
    const std::vector<json> enter = sentOfType("viewer-freeze-enter");
    if (c.cause == nullptr) {
      EXPECT_TRUE(enter.empty());
      EXPECT_FALSE(recovery_->awaitingKeyframe());
    } else {
      ASSERT_EQ(enter.size(), 1u);
      EXPECT_EQ(enter[0]["cause"], c.cause);
      EXPECT_EQ(sentOfType("request-keyframe").size(), 1u);
    }
  }
}

TEST_F(DecodePathTest, ADecoderThatNeverRunsDryCannotHoldTheDecodeThread) {
  auto shared = std::make_shared<ScriptedDecoder::Shared>();
  shared->endlessPictures = true;
  makePath(ScriptedDecoder::factory(shared));
  path_->enqueue(frame({0, 0, 0, 1, 0x65}, true, 64, 64));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  EXPECT_EQ(shared->receiveCalls, 1 + PrimaryDecoder::kMaxDrainReceives);
  EXPECT_EQ(sink_->pictures.size(), static_cast<size_t>(1 + PrimaryDecoder::kMaxDrainReceives));
  // The picture's own strides reach the sink, not its width.
  EXPECT_EQ(sink_->pictures[0].strides[0], 32);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(DecodePathTest, StatisticsLineOnEveryHundredthDecodedFrame) {
  auto shared = std::make_shared<ScriptedDecoder::Shared>();
  shared->onePerSend = true;
  makePath(ScriptedDecoder::factory(shared));
  LogCapture log;
  for (int n = 0; n < 99; ++n) {
    path_->enqueue(frame({0, 0, 1}, n == 0, 64, 64));
    ASSERT_EQ(path_->step(0), Step::kContinue);
    clock_.advanceMs(n == 50 ? 80 : 16);
  }
  EXPECT_EQ(log.countContaining("Decode ["), 0);
  path_->enqueue(frame({0, 0, 1}, false, 64, 64));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  ASSERT_EQ(log.countContaining("Decode [100 frames, "), 1);
  EXPECT_EQ(log.countContaining("maxGap=80ms >50ms=1 qDepth=0 CPU"), 1);
}

TEST_F(DecodePathTest, ADecoderThatCannotOpenLosesTheFrameWithoutRecovery) {
  auto shared = std::make_shared<ScriptedDecoder::Shared>();
  shared->openFails = true;
  makePath(ScriptedDecoder::factory(shared));
  LogCapture log;
  path_->enqueue(frame({0, 0, 1}, true, 64, 64));
  path_->enqueue(frame({0, 0, 1}, false, 64, 64));
  ASSERT_EQ(path_->step(0), Step::kContinue);
  ASSERT_EQ(path_->step(0), Step::kContinue);
  EXPECT_EQ(shared->opens, 2);  // every frame tries again
  EXPECT_EQ(log.countContaining("No H.264 decoder available: 0x"), 2);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(DecodePathTest, TheThreadDecodesUntilStoppedAndThenLetsGoOfTheSink) {
  ClipEncoder encoder(320, 240, 30);
  auto sink = std::make_shared<RecordingSink>();
  path_->setRunningForTest(false);
  path_->setSink(sink);
  ASSERT_TRUE(path_->start());
  EXPECT_FALSE(path_->start());  // already running
  // The sink's vectors are read only after stop() joined the thread.
  for (int n = 0; n < 5; ++n) {
    path_->enqueue(next(encoder, n, 320, 240));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (path_->queueSize() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Give the last frame time to leave the decoder.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sink->presented.load() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  path_->stop();
  EXPECT_FALSE(path_->threadJoinable());
  EXPECT_FALSE(path_->running());
  EXPECT_GE(sink->pictures.size(), 1u);
  EXPECT_LE(sink->pictures.size(), 5u);
  EXPECT_EQ(sink->released, 1);
  EXPECT_FALSE(path_->decoder().decoderReady());
  // A second session starts a new thread.
  ASSERT_TRUE(path_->start());
  path_->stop();
  EXPECT_EQ(sink->released, 2);
}

TEST_F(DecodePathTest, ThePausedThreadStopsPromptly) {
  paused_ = true;
  path_->setRunningForTest(false);
  ASSERT_TRUE(path_->start());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The paused picture comes back about every 100 ms.
  while (sink_->pausedDraws.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(sink_->pausedDraws.load(), 2);
  path_->stop();
  EXPECT_FALSE(path_->threadJoinable());
  EXPECT_EQ(sink_->released.load(), 1);
}

TEST_F(DecodePathTest, TheSessionStartIsDecodedWithoutAFreeze) {
  // How frames reach a session that has just started. The first keyframe is paced out over
  // several frame intervals and the frames encoded meanwhile wait behind it on the host, so they
  // arrive together (a repair hold on the keyframe does the same in the receiver). The first
  // picture the window shows sets up its presentation, which holds the decode thread while
  // frames keep arriving. Neither is a decoder that cannot keep up: the backlog drains at decode
  // speed, and nothing may be dropped, frozen or asked for.
  constexpr int kW = 320, kH = 240;
  struct Case {
    const char* name;
    int burst;          // frames arriving together, the keyframe first
    int duringPresent;  // frames arriving, 33 ms apart, while the first present runs
  };
  const std::vector<Case> cases = {
      {"the keyframe and nine frames at once", 10, 0},
      {"the window's first present takes 600 ms", 1, 18},
      {"both: seven at once, then a first present of 400 ms", 7, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    counters_.frameDrops = 0;
    sink_ = std::make_shared<RecordingSink>();
    recovery_->reset();
    makePath();
    ClipEncoder encoder(kW, kH, 250);
    LogCapture log;
    int n = 0;
    bool firstPresent = true;
    sink_->onPresent = [&] {
      if (!firstPresent) return;
      firstPresent = false;
      for (int i = 0; i < c.duringPresent; ++i) {
        clock_.advanceMs(33);
        path_->enqueue(next(encoder, n++, kW, kH));
      }
    };
    for (int i = 0; i < c.burst; ++i) path_->enqueue(next(encoder, n++, kW, kH));
    while (path_->queueSize() > 0) ASSERT_EQ(path_->step(0), Step::kContinue);

    EXPECT_TRUE(sent_.empty()) << sent_.front().dump();
    EXPECT_FALSE(recovery_->awaitingKeyframe());
    EXPECT_EQ(counters_.frameDrops.load(), 0u);
    EXPECT_EQ(log.countContaining("Decode queue overflow"), 0);
    EXPECT_EQ(path_->decoder().decodeStatsCount(), n);
    ASSERT_FALSE(sink_->pictures.empty());
    EXPECT_TRUE(showsFrame(sink_->pictures.back(), n - 1, kW, kH)) << "not the newest frame";
  }
}

TEST_F(DecodePathTest, ADecoderThatStaysBehindFreezesAndAsksForAKeyframeAsBackpressure) {
  // Frames arrive every 33 ms and the decode thread takes only every other one: the backlog
  // grows and never drains. Once it has lasted kMaxBacklogMs the path gives up on it, freezes
  // and asks for a keyframe, saying why.
  constexpr int kW = 320, kH = 240;
  ClipEncoder encoder(kW, kH, 250);
  LogCapture log;
  int64_t backlogSince = -1;
  for (int n = 0; n < 150 && !recovery_->awaitingKeyframe(); ++n) {
    path_->enqueue(next(encoder, n, kW, kH));
    if (path_->queueSize() > DecodeQueue::kBacklogFrames && backlogSince < 0) {
      backlogSince = clock_.steadyMs();
    }
    if (n % 2 == 0) {
      ASSERT_EQ(path_->step(0), Step::kContinue);
    }
    clock_.advanceMs(33);
  }
  ASSERT_TRUE(recovery_->awaitingKeyframe());
  ASSERT_GE(backlogSince, 0);
  EXPECT_GE(clock_.steadyMs() - 33 - backlogSince, DecodeQueue::kMaxBacklogMs)
      << "a short backlog was given up on";
  const std::vector<json> requests = sentOfType("request-keyframe");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], (json{{"type", "request-keyframe"}, {"reason", "decode-backpressure"}}));
  const std::vector<json> freezes = sentOfType("viewer-freeze-enter");
  ASSERT_EQ(freezes.size(), 1u);
  EXPECT_EQ(freezes[0]["cause"], "decode-queue-overflow");
  EXPECT_EQ(log.countContaining("Decode queue overflow"), 1);
  EXPECT_GT(counters_.frameDrops.load(), 0u);
}

}  // namespace
}  // namespace quendix::viewer
