#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CursorTestSupport.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"
#include "viewer/SubViewerQueue.h"

namespace quendix::viewer {
namespace {

// A queue on a fake clock with a counting poster, keyframe requests and a scripted decoder.
struct QueueFixture {
  platform::FakeClock clock;
  std::atomic<int> drainPosts{0};
  bool postOk = true;
  bool connected = true;
  std::vector<std::string> requests;
  std::vector<char> decodedKinds;  // 'K' or 'P' in decode order
  int resets = 0;
  bool pictures = true;
  int64_t decodeCostMs = 0;
  std::unique_ptr<SubViewerQueue> queue;

  QueueFixture() {
    SubViewerQueue::Hooks hooks;
    hooks.postDrain = [this] {
      ++drainPosts;
      return postOk;
    };
    hooks.connected = [this] { return connected; };
    hooks.requestKeyframe = [this](const char* reason) { requests.emplace_back(reason); };
    queue = std::make_unique<SubViewerQueue>(1, clock, std::move(hooks));
  }
  SubViewerQueue::DecodeOps ops() {
    SubViewerQueue::DecodeOps o;
    o.decode = [this](const PresentationQueueEntry& e) {
      decodedKinds.push_back(e.keyframe ? 'K' : 'P');
      clock.advanceMs(decodeCostMs);
      return pictures;
    };
    o.resetDecoder = [this] {
      ++resets;
      decodedKinds.push_back('R');
    };
    return o;
  }
  void push(bool keyframe) {
    const uint8_t bytes[4] = {0, 0, 0, 1};
    queue->enqueue(bytes, sizeof bytes, keyframe, 1280, 1024);
  }
  void pushKinds(const std::string& kinds) {
    for (char k : kinds) push(k == 'K');
  }
  int64_t nowMs() const { return clock.steadyNs() / 1000000; }
};

TEST(SubViewerQueue, SoftLimitsOpenThePressureWindow) {
  test::CursorLogCapture log;
  QueueFixture f;
  f.pushKinds("KPPPPPPPPPPP");  // 12 entries
  EXPECT_EQ(f.queue->depth(), 12u);
  EXPECT_EQ(f.queue->pressureUntilMs(), f.nowMs() + 1500);
  EXPECT_EQ(
      log.count("soft-backlog qSize=12 ageMs=0 localPressure=1 reason=viewer-h264-backlog-soft"),
      1);
  EXPECT_EQ(f.drainPosts.load(), 1);  // one drain task for all of them

  QueueFixture g;
  g.pushKinds("KPPPPPPPPPP");  // 11: none
  EXPECT_EQ(g.queue->pressureUntilMs(), 0);
  g.clock.advanceMs(200);
  g.push(false);  // the front is 200 ms old
  EXPECT_EQ(g.queue->pressureUntilMs(), g.nowMs() + 1500);
}

TEST(SubViewerQueue, HardBacklogTrimsToTheNewestKeyframe) {
  test::CursorLogCapture log;
  QueueFixture f;
  f.pushKinds("PPKPK");
  f.clock.advanceMs(500);
  f.push(false);  // [P,P,K,P,K,P] with the front 500 ms old
  EXPECT_EQ(f.queue->depth(), 2u);
  EXPECT_EQ(f.queue->dropped(), 4u);
  EXPECT_TRUE(f.queue->decoderPoisoned());
  EXPECT_FALSE(f.queue->awaitingKeyframe());
  EXPECT_EQ(
      log.count("hard-backlog-trim-to-keyframe qSize=6 ageMs=500 flushed=3 (decoder poisoned)"), 1);
  EXPECT_EQ(f.queue->drain(f.ops()), 2);
  EXPECT_EQ(std::string(f.decodedKinds.begin(), f.decodedKinds.end()), "RKP");
  EXPECT_FALSE(f.queue->decoderPoisoned());
  EXPECT_EQ(log.count("decoder unpoisoned (keyframe decoded post-trim)"), 1);
  EXPECT_FALSE(f.queue->drainPosted());
}

TEST(SubViewerQueue, HardBacklogWithoutKeyframeFlushesAndRetriesAfter1501Ms) {
  test::CursorLogCapture log;
  QueueFixture f;
  for (int i = 0; i < 30; ++i) f.push(false);  // n = 30
  EXPECT_EQ(f.queue->depth(), 0u);
  EXPECT_TRUE(f.queue->awaitingKeyframe());
  EXPECT_EQ(f.queue->pendingReason(), 7);
  ASSERT_EQ(f.requests, (std::vector<std::string>{"viewer-h264-backlog-hard"}));
  EXPECT_EQ(
      log.count("hard-backlog-flush qSize=30 ageMs=0 flushed=30 reason=viewer-h264-backlog-hard"),
      1);

  f.clock.advanceMs(1500);
  f.push(false);
  EXPECT_EQ(f.requests.size(), 1u);
  f.clock.advanceMs(1);
  f.push(false);
  f.push(false);
  EXPECT_EQ(f.requests.size(), 2u);
  EXPECT_EQ(f.requests.back(), "viewer-h264-backlog-hard");
  EXPECT_EQ(log.count("retry keyframe request reason=viewer-h264-backlog-hard"), 1);
  EXPECT_EQ(f.queue->depth(), 0u);
  f.connected = false;
  f.clock.advanceMs(2000);
  f.push(false);
  EXPECT_EQ(f.requests.size(), 2u);  // not while disconnected

  // Frames behind the keyframe arrive before it was decoded: they decode from it. Dropped, the
  // next frames would decode without their reference, and a still screen sends no other.
  f.push(true);
  f.push(false);
  f.push(false);
  EXPECT_EQ(f.queue->drain(f.ops()), 3);
  EXPECT_EQ(std::string(f.decodedKinds.begin(), f.decodedKinds.end()), "RKPP");
  EXPECT_FALSE(f.queue->awaitingKeyframe());
  EXPECT_EQ(f.queue->pendingReason(), 0);
  EXPECT_FALSE(f.queue->decoderPoisoned());
  EXPECT_EQ(log.count("keyframe decoded — awaiting cleared (V2)"), 1);
}

TEST(SubViewerQueue, AKeyframeWithoutAPictureKeepsTheWaitAndItsRetries) {
  QueueFixture f;
  for (int i = 0; i < 30; ++i) f.push(false);
  ASSERT_TRUE(f.queue->awaitingKeyframe());
  ASSERT_EQ(f.requests.size(), 1u);
  f.pushKinds("KP");
  f.pictures = false;
  EXPECT_EQ(f.queue->drain(f.ops()), 1);  // the keyframe; the frame behind it is dropped
  EXPECT_EQ(std::string(f.decodedKinds.begin(), f.decodedKinds.end()), "RK");
  EXPECT_TRUE(f.queue->awaitingKeyframe());
  EXPECT_EQ(f.queue->depth(), 0u);
  // Frames that come on are dropped again and ask for a keyframe once the interval has passed.
  f.clock.advanceMs(SubViewerQueue::kKeyframeRetryMs);
  f.push(false);
  EXPECT_EQ(f.queue->depth(), 0u);
  EXPECT_EQ(f.requests.size(), 2u);
}

TEST(SubViewerQueue, AKeyframeAtTheFrontCountsAsNone) {
  QueueFixture f;
  f.push(true);
  for (int i = 0; i < 29; ++i) f.push(false);  // n = 30, the only keyframe at the front
  EXPECT_EQ(f.queue->depth(), 0u);
  EXPECT_TRUE(f.queue->awaitingKeyframe());
  EXPECT_EQ(f.requests.size(), 1u);
}

// A drain slower than the arrivals: with keyframes every P frames the queue stays within the
// hard limit plus one period, whatever the order of arrivals.
TEST(SubViewerQueue, StaysBoundedWhenTheDrainIsSlow) {
  for (int period : {1, 5, 30, 31, 90}) {
    QueueFixture f;
    size_t peak = 0;
    for (int i = 0; i < 3000; ++i) {
      f.push(i % period == 0);
      peak = std::max(peak, f.queue->depth());
      f.clock.advanceMs(16);
      if (i % 3 == 0) (void)f.queue->drain(f.ops());  // one drain per three frames
    }
    EXPECT_LE(peak, SubViewerQueue::kHardDepth + 1 + static_cast<size_t>(period)) << period;
    EXPECT_LE(f.queue->depth(), SubViewerQueue::kHardDepth + 1) << period;
  }
}

TEST(SubViewerQueue, DrainBudgetIsFourFramesOrEightMs) {
  QueueFixture f;
  f.pushKinds("KPPPPPPPPP");  // 10 cheap frames
  EXPECT_EQ(f.drainPosts.load(), 1);
  EXPECT_EQ(f.queue->drain(f.ops()), 4);
  EXPECT_EQ(f.queue->depth(), 6u);
  EXPECT_EQ(f.drainPosts.load(), 2);  // posted itself again
  EXPECT_TRUE(f.queue->drainPosted());

  f.decodeCostMs = 3;
  EXPECT_EQ(f.queue->drain(f.ops()), 3);  // 9 ms after the third
  f.decodeCostMs = 0;
  f.pictures = false;  // a decode without a picture still counts
  EXPECT_EQ(f.queue->drain(f.ops()), 3);
  EXPECT_EQ(f.queue->decoded(), 10u);
  EXPECT_FALSE(f.queue->drainPosted());

  // A refused re-post clears the flag so that the next frame posts again.
  f.pictures = true;
  f.pushKinds("PPPPPP");
  f.postOk = false;
  EXPECT_EQ(f.queue->drain(f.ops()), 4);
  EXPECT_FALSE(f.queue->drainPosted());
  f.postOk = true;
  const int before = f.drainPosts.load();
  f.push(false);
  EXPECT_EQ(f.drainPosts.load(), before + 1);
}

TEST(SubViewerQueue, PresentOutcomesAndTheFeedbackSample) {
  test::CursorLogCapture log;
  QueueFixture f;
  f.pushKinds("KP");
  (void)f.queue->drain(f.ops());
  f.queue->notePresent(SubViewerPresentOutcome::Presented, 1280, 1024);
  f.queue->notePresent(SubViewerPresentOutcome::Presented, 1280, 1024);
  f.queue->notePresent(SubViewerPresentOutcome::StillDrawing, 1280, 1024);
  f.queue->notePresent(SubViewerPresentOutcome::Occluded, 1280, 1024);
  EXPECT_EQ(log.count("SubViewer display=1 FIRST PRESENT (frame=1280x1024)"), 1);
  EXPECT_EQ(
      log.count(
          "SubViewer display=1 FIRST FRAME received V2 (size=4 isKeyframe=1 frame=1280x1024)"),
      1);
  EXPECT_EQ(log.count("SubViewer display=1 FIRST KEYFRAME received V2 (size=4 frame=1280x1024)"),
            1);
  SubViewerPresentationSample s = f.queue->takeSample();
  EXPECT_EQ(s.displayIndex, 1);
  EXPECT_EQ(s.presentedFrames, 2);
  EXPECT_EQ(s.presentBlocked, 2);
  EXPECT_EQ(s.decodedFrames, 2);
  EXPECT_EQ(s.stillDrawing, 1u);
  EXPECT_EQ(s.presentWaitPeakMs, 32);
  EXPECT_EQ(s.presentBlockedUntilMs, f.nowMs() + 1500);
  EXPECT_EQ(s.lastPresentMs, f.nowMs());
  EXPECT_EQ(s.lastH264ArrivalMs, f.nowMs());
  s = f.queue->takeSample();  // peak and still-drawing are taken
  EXPECT_EQ(s.stillDrawing, 0u);
  EXPECT_EQ(s.presentWaitPeakMs, 0);
}

TEST(SubViewerQueue, EnvironmentSwitchesAreOnUnlessExactlyZero) {
  platform::FakeEnv env;
  EXPECT_TRUE(readPresentationV2(env));
  EXPECT_TRUE(readSubViewerQueueV2(env));
  for (const char* on : {"false", "00", "1", ""}) {
    env.set("QUENDIX_VIEWER_PRESENTATION_V2", on);
    EXPECT_TRUE(readPresentationV2(env)) << on;
  }
  env.set("QUENDIX_WIN_SUBVIEWER_QUEUE_V2", "0");
  EXPECT_FALSE(readSubViewerQueueV2(env));
  env.set("QUENDIX_WIN_SUBVIEWER_QUEUE_V2", "1");
  env.set("QUENDIX_VIEWER_PRESENTATION_V2", "0");
  EXPECT_FALSE(readPresentationV2(env));
  EXPECT_FALSE(readSubViewerQueueV2(env));
}

// One producer and one consumer over 100,000 frames (run under TSan in the tsan preset).
TEST(SubViewerQueue, OneProducerOneConsumer) {
  platform::FakeClock clock;
  std::atomic<int> posted{0};
  SubViewerQueue::Hooks hooks;
  hooks.postDrain = [&] {
    posted.fetch_add(1);
    return true;
  };
  hooks.connected = [] { return true; };
  hooks.requestKeyframe = [](const char*) {};
  SubViewerQueue queue(2, clock, std::move(hooks));
  std::atomic<bool> done{false};
  std::atomic<uint64_t> decoded{0};
  std::thread consumer([&] {
    SubViewerQueue::DecodeOps ops;
    ops.decode = [&](const PresentationQueueEntry&) {
      decoded.fetch_add(1);
      return true;
    };
    ops.resetDecoder = [] {};
    while (!done.load() || queue.depth() > 0) {
      if (queue.drain(ops) == 0) std::this_thread::yield();
    }
  });
  const uint8_t bytes[8] = {};
  for (int i = 0; i < 100000; ++i) queue.enqueue(bytes, sizeof bytes, i % 60 == 0, 640, 480);
  done = true;
  consumer.join();
  EXPECT_EQ(queue.depth(), 0u);
  EXPECT_LE(queue.decoded() + queue.dropped(), 100000u);
  EXPECT_GT(queue.decoded(), 0u);
  EXPECT_GE(posted.load(), 1);
}

}  // namespace
}  // namespace quendix::viewer
