// What the receiver counts lost (the feedback's "fecFails", which the host reads as lost frames):
// every frame that is never handed on because the path lost or damaged it, once, and none it
// drops for other reasons.
#include <gtest/gtest.h>

#include <functional>

#include "platform/fake/FakeClock.h"
#include "receiver/FrameReceiver.h"
#include "receiver/ReceiverTestSupport.h"

namespace quendix::viewer {
namespace {

using testing::Datagram;
using testing::packetise;
using testing::Recorder;
using testing::WireFrame;

// A receiver with its recorder; a table case needs one of its own.
struct LossRig {
  LossRig() { recorder.attach(receiver); }
  LossRig(const LossRig&) = delete;
  LossRig& operator=(const LossRig&) = delete;

  void feed(const Datagram& d) { receiver.ingest(d.data(), d.size()); }
  void feedAll(const WireFrame& f) {
    for (const auto& d : f.interleaved()) feed(d);
  }
  void feedData(const WireFrame& f, std::initializer_list<int> indices) {
    for (int i : indices) feed(f.data[i]);
  }
  WireFrame frame(uint16_t seq, size_t bytes = 1000, bool keyframe = false) {
    return packetise(testing::randomBytes(rng, bytes), seq, keyframe, 2);
  }
  // Ticks 1 ms at a time until `done` holds or 5 s have passed.
  void tickUntil(const std::function<bool()>& done) {
    for (int ms = 0; ms <= 5000 && !done(); ++ms) {
      clock.advanceMs(1);
      receiver.tick();
    }
    ASSERT_TRUE(done());
  }
  uint32_t lost() const { return recorder.lost.load(); }
  uint32_t delivered() const { return recorder.delivered.load(); }

  std::mt19937_64 rng{11};
  platform::FakeClock clock;
  FrameReceiver receiver{clock, IdrLifecycle::kEnabled};
  Recorder recorder;
};

class LossCountTest : public ::testing::Test, protected LossRig {};

// However the chain broke, the frames that complete behind it until a keyframe, and those never
// seen at all, are lost: frames 1 to 19 between keyframes 0 and 20 count once each.
TEST(LossCount, FramesBehindABrokenChainCountLostOnceEach) {
  struct Case {
    const char* name;
    std::function<void(LossRig&)> breakChain;  // after keyframe 0
    uint16_t firstBehind;                      // then frames from this one to 15 complete
  };
  const Case cases[] = {
      {"gap of ten", [](LossRig& t) { t.feedAll(t.frame(10)); }, 11},
      {"corrupted frame",
       [](LossRig& t) {
         WireFrame bad = t.frame(1);
         bad.data[0][net::kVideoHeaderBytes] ^= 0xFF;
         t.feedAll(bad);
       },
       2},
      {"frame given up, its NACK unanswered",
       [](LossRig& t) {
         t.feedData(t.frame(1, 3000), {0});  // one of three data shards, no parity
         t.clock.advanceMs(120);
         t.receiver.tick();
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossRig t;
    t.feedAll(t.frame(0, 1000, true));
    c.breakChain(t);
    ASSERT_TRUE(t.receiver.chainBroken());
    EXPECT_EQ(t.lost(), 1u) << "the frame that broke the chain";
    for (uint16_t seq = c.firstBehind; seq <= 15; ++seq) t.feedAll(t.frame(seq));
    EXPECT_EQ(t.lost(), 1u + (16u - c.firstBehind)) << "one for each frame dropped behind it";
    EXPECT_EQ(t.delivered(), 1u);

    t.feedAll(t.frame(20, 1000, true));
    EXPECT_EQ(t.recorder.frameSeqs(), (std::vector<uint16_t>{0, 20}));
    EXPECT_EQ(t.lost(), 19u) << "frames never seen count when the keyframe passes them";
    // Whatever was still in repair runs out without being counted again.
    t.tickUntil([&] { return t.receiver.repairCount() == 0; });
    EXPECT_EQ(t.lost(), 19u);
    EXPECT_EQ(t.delivered(), 2u);
  }
}

// A frame beyond parity is counted when parity fails it; its unanswered NACK does not count it
// again.
TEST_F(LossCountTest, UnansweredNackDoesNotCountTheFrameTwice) {
  feedAll(frame(0, 1000, true));
  feedData(frame(1, 3000), {0});
  clock.advanceMs(120);
  receiver.tick();
  ASSERT_TRUE(receiver.isInRepair(1));
  EXPECT_EQ(lost(), 1u);
  tickUntil([&] { return receiver.repairCount() == 0; });
  EXPECT_EQ(recorder.nacks.size(), 2u);  // the NACK and its retry
  EXPECT_EQ(lost(), 1u);
}

// Complete frames deferred behind a gap are lost with the chain when its hold expires.
TEST_F(LossCountTest, FramesDeferredBehindAnExpiredHoldCountLost) {
  feedAll(frame(0, 1000, true));
  feedData(frame(1, 3000), {0});
  for (uint16_t seq = 2; seq <= 4; ++seq) feedAll(frame(seq));
  ASSERT_TRUE(receiver.holdActive());
  ASSERT_EQ(receiver.deferredCount(), 3u);
  EXPECT_EQ(lost(), 0u);
  tickUntil([&] { return receiver.chainBroken() && receiver.repairCount() == 0; });
  EXPECT_EQ(lost(), 4u);
  feedAll(frame(5, 1000, true));
  EXPECT_EQ(lost(), 4u);
  EXPECT_EQ(recorder.frameSeqs(), (std::vector<uint16_t>{0, 5}));
}

// A keyframe handed on past a frame still collecting shards: that frame can never follow, and
// counts when the keyframe passes it, not again when it completes.
TEST_F(LossCountTest, FrameOvertakenByAKeyframeCountsOnce) {
  feedAll(frame(0, 1000, true));
  WireFrame slow = frame(1, 3000);
  feedData(slow, {0});
  feedAll(frame(2, 1000, true));
  EXPECT_EQ(recorder.frameSeqs(), (std::vector<uint16_t>{0, 2}));
  EXPECT_EQ(lost(), 1u);
  feedData(slow, {1, 2});
  EXPECT_EQ(lost(), 1u);
  EXPECT_EQ(delivered(), 2u);
}

// Frames dropped for reasons other than the path count nothing: frames beyond a keyframe's
// window (another stream's, or forged) and whatever a reset forgets.
TEST_F(LossCountTest, DropsThatAreNotThePathCountNothing) {
  feedData(frame(100, 3000), {0});
  feedAll(frame(1, 1000, true));
  EXPECT_EQ(receiver.reanchorDrops(), 1u);
  feedAll(frame(2));
  feedData(frame(3, 3000), {0});
  receiver.reset();
  feedAll(frame(7));
  EXPECT_EQ(recorder.frameSeqs(), (std::vector<uint16_t>{1, 2, 7}));
  EXPECT_EQ(lost(), 0u);
}

}  // namespace
}  // namespace quendix::viewer
