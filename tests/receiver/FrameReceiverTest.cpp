// Ingest, sequence extension, assembly, hash check, in-order delivery, deferral and chain breaks.
#include <gtest/gtest.h>

#include "platform/fake/FakeClock.h"
#include "receiver/FrameReceiver.h"
#include "receiver/ReceiverTestSupport.h"

namespace quendix::viewer {
namespace {

using testing::Datagram;
using testing::headerOnly;
using testing::LogCapture;
using testing::packetise;
using testing::Recorder;
using testing::WireFrame;

class FrameReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override { recorder.attach(receiver); }
  void feed(const Datagram& d) { receiver.ingest(d.data(), d.size()); }
  void feedAll(const WireFrame& f) {
    for (const auto& d : f.interleaved()) feed(d);
  }
  WireFrame frame(uint16_t seq, size_t bytes = 3000, bool keyframe = false, int m = 2) {
    return packetise(testing::randomBytes(rng, bytes), seq, keyframe, m);
  }
  // Only the listed data shards of the frame, no parity.
  void feedData(const WireFrame& f, std::initializer_list<int> indices) {
    for (int i : indices) feed(f.data[i]);
  }

  std::mt19937_64 rng{42};
  platform::FakeClock clock;
  FrameReceiver receiver{clock, IdrLifecycle::kEnabled};
  Recorder recorder;
};

TEST_F(FrameReceiverTest, SequenceExtensionVectors) {
  struct Case {
    const char* name;
    std::vector<uint16_t> raws;
    int64_t lastExtSeq;
    int64_t pendingExt;  // the last datagram's frame, or -1 when it is dropped
    size_t pendingCount;
  };
  const Case cases[] = {
      {"first after reset", {65535}, 65535, 65535, 1},
      {"forward over the wrap", {65535, 0}, 65536, 65536, 2},
      {"same raw is the newest frame", {100, 100}, 100, 100, 1},
      {"136 back from 100 cannot be represented", {100, 65500}, 100, -1, 1},
      {"64 back from 70000 keeps the reference", {4464, 34464, 64464, 4464, 4400}, 70000, 69936, 5},
      {"backwards over the wrap", {65535, 0, 65534}, 65536, 65534, 3},
      {"half the space ahead counts as behind", {0, 32768}, 0, -1, 1},
      {"just under half ahead", {0, 32767}, 32767, 32767, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver.reset();
    for (uint16_t raw : c.raws) feed(headerOnly(raw, 0, 2, 0));  // k = 2: stays pending
    EXPECT_EQ(receiver.lastExtSeq(), c.lastExtSeq);
    EXPECT_EQ(receiver.pendingCount(), c.pendingCount);
    if (c.pendingExt >= 0) {
      EXPECT_TRUE(receiver.isPending(static_cast<uint64_t>(c.pendingExt)));
    }
  }
}

TEST_F(FrameReceiverTest, WrapIsLoggedOnceWithTheExtendedNumber) {
  LogCapture log;
  feed(headerOnly(65535, 0, 2, 0));
  feed(headerOnly(0, 0, 2, 0));
  feed(headerOnly(0, 1, 2, 0));
  EXPECT_EQ(log.countContaining("VIEWER-SEQ-WRAP"), 1);
  EXPECT_TRUE(log.has("FEC: VIEWER-SEQ-WRAP prevRaw=65535 newRaw=0 extSeq=65536"));
}

TEST_F(FrameReceiverTest, AssemblyUsesLastShardLength) {
  struct Case {
    const char* name;
    uint16_t lastShardBytes;
    size_t shardLength;  // bytes after the header in each datagram
    size_t expectedSize;
  };
  const Case cases[] = {
      {"given 200", 200, 1400, 3000},
      {"0 means 1400", 0, 1400, 4200},
      {"above 1400 counts as not given", 1500, 1400, 4200},
      {"longer datagrams keep only the shard's place", 200, 1464, 3000},
      {"short shards leave zeros", 0, 700, 4200},
  };
  uint16_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.frames.clear();
    std::vector<uint8_t> expected;
    for (uint16_t i = 0; i < 3; ++i) {
      net::VideoPacketHeader h;
      h.shardIndex = i;
      h.dataShards = 3;
      h.frameSeq = seq;
      h.lastShardBytes = c.lastShardBytes;
      std::vector<uint8_t> shard(c.shardLength);
      for (size_t b = 0; b < shard.size(); ++b) shard[b] = static_cast<uint8_t>(b * 7 + i + 1);
      feed(testing::makeDatagram(h, shard.data(), shard.size()));
      std::vector<uint8_t> place(1400, 0);
      std::copy_n(shard.begin(), std::min<size_t>(shard.size(), 1400), place.begin());
      expected.insert(expected.end(), place.begin(), place.end());
    }
    expected.resize(c.expectedSize);
    ASSERT_EQ(recorder.frames.size(), 1u);
    EXPECT_EQ(recorder.frames[0].bytes, expected);
    EXPECT_EQ(recorder.frames[0].seq, seq);
    ++seq;
  }
}

TEST_F(FrameReceiverTest, DeliversWholeFramesWithTheirHeaderFields) {
  WireFrame f = frame(7, 5000, true);
  feedAll(f);
  ASSERT_EQ(recorder.frames.size(), 1u);
  const FinalizedFrame& out = recorder.frames[0];
  EXPECT_EQ(out.bytes, f.bytes);
  EXPECT_EQ(out.width, 1920);
  EXPECT_EQ(out.height, 1080);
  EXPECT_TRUE(out.keyframe);
  EXPECT_FALSE(out.fecRecovered);
  EXPECT_DOUBLE_EQ(out.ptsMs, 7 * 1000.0 / 60.0);
  EXPECT_EQ(out.fnv1a, net::fnv1a64(f.bytes.data(), f.bytes.size()));
  EXPECT_EQ(recorder.delivered.load(), 1u);
  EXPECT_EQ(recorder.seen.load(), 4u);  // data shards only
}

TEST_F(FrameReceiverTest, HashCheck) {
  struct Case {
    const char* name;
    int hashMode;  // 0 correct, 1 zero, 2 wrong, 3 every datagram stamped (never a hash)
    bool delivered;
  };
  const Case cases[] = {
      {"matching hash", 0, true},
      {"hash 0 is unchecked", 1, true},
      {"mismatch drops and breaks", 2, false},
      {"stamped datagrams never supply the hash", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver.reset();
    recorder.frames.clear();
    recorder.breaks.clear();
    LogCapture log;
    std::vector<uint8_t> bytes = testing::randomBytes(rng, 2000);
    const uint64_t good = net::fnv1a64(bytes.data(), bytes.size());
    for (uint16_t i = 0; i < 2; ++i) {
      net::VideoPacketHeader h;
      h.shardIndex = i;
      h.dataShards = 2;
      h.frameSeq = 5;
      h.lastShardBytes = 600;
      h.hashOrStamp = c.hashMode == 0 ? good : c.hashMode == 1 ? 0 : good ^ 1;
      if (c.hashMode == 3) h.flags = net::kVideoFlagWallStamp;
      feed(testing::makeDatagram(h, bytes.data() + i * 1400, i == 0 ? 1400 : 600));
    }
    EXPECT_EQ(recorder.frames.size(), c.delivered ? 1u : 0u);
    if (!c.delivered) {
      ASSERT_EQ(recorder.breaks.size(), 1u);
      EXPECT_EQ(recorder.breaks[0].first.cause, BreakCause::kHashMismatch);
      EXPECT_EQ(recorder.breaks[0].first.expectedSeq, 5);
      EXPECT_EQ(recorder.breaks[0].first.currentSeq, 5);
      EXPECT_TRUE(
          log.has("FEC: HASH-MISMATCH seq=5 size=2000 isKey=0 fecRec=0 \u2014 breaking ref chain"));
    }
  }
}

TEST_F(FrameReceiverTest, EchoStampsAreAnsweredBeforeAnyDuplicateTest) {
  WireFrame f = frame(1, 1000);
  feedAll(f);
  net::VideoPacketHeader h;
  h.flags = net::kVideoFlagWallStamp;
  h.dataShards = 1;
  h.frameSeq = 1;
  h.hashOrStamp = 1767225600123ull;
  feed(testing::makeDatagram(h, nullptr, 0));  // a finished frame: still echoed
  h.hashOrStamp = 0;
  feed(testing::makeDatagram(h, nullptr, 0));  // stamp 0: not echoed
  h.dataShards = 0;
  h.hashOrStamp = 99;
  feed(testing::makeDatagram(h, nullptr, 0));  // a dropped header: not echoed
  EXPECT_EQ(recorder.stamps, std::vector<uint64_t>{1767225600123ull});
}

TEST_F(FrameReceiverTest, MalformedHeadersAreDroppedSilently) {
  struct Case {
    const char* name;
    Datagram datagram;
  };
  Datagram shortOne = headerOnly(1, 0, 1, 0);
  shortOne.resize(31);
  const Case cases[] = {
      {"k = 0", headerOnly(1, 0, 0, 0)},
      {"k = 1025", headerOnly(1, 0, 1025, 0)},
      {"m = 1025", headerOnly(1, 0, 1, 1025)},
      {"shorter than a header", shortOne},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    feed(c.datagram);
    EXPECT_EQ(receiver.pendingCount(), 0u);
    EXPECT_EQ(receiver.lastExtSeq(), -1);
    EXPECT_EQ(recorder.seen.load(), 0u);
    EXPECT_TRUE(log.lines().empty());
  }
  // The largest accepted frame and shard indices outside the slots.
  feed(headerOnly(1, 1024, 1024, 1024));
  feed(headerOnly(1, 1024, 1024, 1024, net::kVideoFlagParity));
  EXPECT_EQ(receiver.pendingCount(), 1u);
  EXPECT_TRUE(recorder.frames.empty());
}

TEST_F(FrameReceiverTest, DisplaySlotBitsAreIgnored) {
  WireFrame f = frame(3, 1000, true, 0);
  Datagram d = f.data[0];
  d[0] |= 0xC0;
  feed(d);
  ASSERT_EQ(recorder.frames.size(), 1u);
  EXPECT_TRUE(recorder.frames[0].keyframe);
}

TEST_F(FrameReceiverTest, LateShardsOfRecentFramesOnlyCount) {
  WireFrame f = frame(1, 3000);
  feedAll(f);
  ASSERT_EQ(recorder.frames.size(), 1u);
  const uint32_t seen = recorder.seen.load();
  feed(f.data[1]);
  feed(f.parity[0]);
  EXPECT_EQ(recorder.seen.load(), seen + 1);
  EXPECT_EQ(recorder.late.load(), 1u);
  EXPECT_EQ(receiver.pendingCount(), 0u);
  EXPECT_EQ(recorder.frames.size(), 1u);
}

// A late datagram of a frame finished more than 64 frames back is no longer recognised as
// finished. Reopened as a pending frame it would resolve as a loss: with k = 2 and one shard
// missing it is held, and the hold would freeze every newer frame until it expires and breaks
// the chain. It is dropped as late instead.
TEST_F(FrameReceiverTest, DatagramOfAFrameForgottenLongAgoDoesNotFreezeNewerFrames) {
  std::vector<WireFrame> frames;
  for (uint16_t seq = 0; seq < 130; ++seq) frames.push_back(frame(seq, 2000, seq == 0, 0));
  for (uint16_t seq = 0; seq < 100; ++seq) {
    feedAll(frames[seq]);
    clock.advanceMs(16);
    receiver.tick();
  }
  ASSERT_EQ(recorder.frames.size(), 100u);
  feed(frames[10].data[1]);  // 90 frames late
  const uint32_t late = recorder.late.load();
  for (uint16_t seq = 100; seq < 130; ++seq) {
    feedAll(frames[seq]);
    clock.advanceMs(16);
    receiver.tick();
  }
  clock.advanceMs(3000);
  receiver.tick();
  EXPECT_EQ(recorder.frames.size(), 130u);
  EXPECT_TRUE(recorder.holds.empty());
  EXPECT_TRUE(recorder.breaks.empty());
  EXPECT_TRUE(recorder.nacks.empty());
  EXPECT_EQ(receiver.staleDatagramsDropped(), 1u);
  EXPECT_EQ(late, 1u);

  // A keyframe at or before the last frame delivered can never be delivered: dropped too.
  feed(headerOnly(20, 0, 2, 0, net::kVideoFlagKeyframe));
  EXPECT_FALSE(receiver.isPending(20));
  EXPECT_EQ(receiver.lateKeyframesDropped(), 1u);

  // A keyframe after the last frame delivered is still taken, however far behind the newest.
  feedAll(frame(300, 2000, false, 0));  // a gap of 170 breaks the chain
  ASSERT_TRUE(receiver.chainBroken());
  feed(headerOnly(140, 0, 2, 0, net::kVideoFlagKeyframe));
  EXPECT_TRUE(receiver.isPending(140));
}

// A replayed or late copy of an old keyframe after newer frames would rewind the decoder and
// break the chain of every frame after it.
TEST_F(FrameReceiverTest, ReplayedOldKeyframeIsDroppedAndTheStreamGoesOn) {
  std::vector<WireFrame> frames;
  for (uint16_t seq = 0; seq <= 110; ++seq) frames.push_back(frame(seq, 2000, seq == 0, 1));
  for (uint16_t seq = 0; seq <= 100; ++seq) {
    feedAll(frames[seq]);
    clock.advanceMs(16);
    receiver.tick();
  }
  ASSERT_EQ(recorder.frames.size(), 101u);
  feedAll(frames[0]);  // the replay, parity included
  EXPECT_EQ(recorder.frames.size(), 101u);
  EXPECT_GT(receiver.lateKeyframesDropped(), 0u);
  EXPECT_EQ(receiver.pendingCount(), 0u);
  for (uint16_t seq = 101; seq <= 110; ++seq) {
    feedAll(frames[seq]);
    clock.advanceMs(16);
    receiver.tick();
  }
  ASSERT_EQ(recorder.frames.size(), 111u);
  for (uint16_t seq = 101; seq <= 110; ++seq) EXPECT_EQ(recorder.frames[seq].seq, seq);
  EXPECT_TRUE(recorder.breaks.empty());
  EXPECT_FALSE(receiver.chainBroken());
}

TEST_F(FrameReceiverTest, HoldDefersNewerFramesAndReleasesThemInOrder) {
  std::vector<WireFrame> frames;
  for (uint16_t seq = 10; seq <= 14; ++seq) frames.push_back(frame(seq, 3000, seq == 10));
  feedAll(frames[0]);
  feedAll(frames[1]);
  feedData(frames[2], {0, 1});  // 12: two of three data shards, no parity
  clock.advanceMs(120);
  receiver.tick();  // resolves 12 by time-out: held and NACKed
  ASSERT_TRUE(receiver.holdActive());
  ASSERT_EQ(recorder.nacks.size(), 1u);
  EXPECT_EQ(recorder.nacks[0].frameSeq, 12);
  EXPECT_EQ(recorder.nacks[0].dataIndices, (std::vector<int32_t>{2}));
  EXPECT_EQ(recorder.nacks[0].fecIndices, (std::vector<int32_t>{0, 1}));
  feedAll(frames[3]);
  feedAll(frames[4]);
  EXPECT_EQ(receiver.deferredCount(), 2u);
  EXPECT_EQ(recorder.frameSeqs(), (std::vector<uint16_t>{10, 11}));

  feedData(frames[2], {2});  // the retransmission
  EXPECT_EQ(recorder.frameSeqs(), (std::vector<uint16_t>{10, 11, 12, 13, 14}));
  EXPECT_TRUE(recorder.frames[2].fecRecovered);
  EXPECT_EQ(recorder.frames[2].bytes, frames[2].bytes);
  EXPECT_EQ(recorder.frames[4].bytes, frames[4].bytes);
  ASSERT_EQ(recorder.holds.size(), 2u);
  EXPECT_EQ(recorder.holds[1], std::make_pair(RepairHoldEvent::kRecovered, uint16_t{12}));
  EXPECT_EQ(receiver.deferredCount(), 0u);
  // Frames released from the deferred store are not counted.
  EXPECT_EQ(recorder.delivered.load(), 3u);
  EXPECT_EQ(recorder.recovered.load(), 1u);
}

// A keyframe that is still being repaired holds back the frames sent after it; once it is
// complete they follow it, and the stream goes on without another keyframe.
TEST_F(FrameReceiverTest, FramesDeferredBehindAHeldKeyframeFollowItWhenItCompletes) {
  std::vector<WireFrame> frames;
  for (uint16_t seq = 20; seq <= 25; ++seq) frames.push_back(frame(seq, 3000, seq <= 21));
  feedAll(frames[0]);
  feedData(frames[1], {0});  // keyframe 21: one of three data shards
  clock.advanceMs(120);
  receiver.tick();
  ASSERT_TRUE(receiver.holdActive());
  for (int i = 2; i <= 4; ++i) feedAll(frames[i]);
  EXPECT_EQ(receiver.deferredCount(), 3u);

  feedData(frames[1], {1, 2});  // the retransmission completes the keyframe
  EXPECT_EQ(recorder.frameSeqs(), (std::vector<uint16_t>{20, 21, 22, 23, 24}));
  EXPECT_EQ(receiver.deferredCount(), 0u);
  feedAll(frames[5]);
  EXPECT_EQ(recorder.frameSeqs(), (std::vector<uint16_t>{20, 21, 22, 23, 24, 25}));
  EXPECT_TRUE(recorder.breaks.empty());
  EXPECT_TRUE(recorder.nacks.size() <= 1u);  // only the keyframe's
}

TEST_F(FrameReceiverTest, OlderKeyframeCompletingFromRepairIsDroppedAfterANewerOne) {
  WireFrame key = frame(5, 3000, true);
  feedData(key, {0});
  clock.advanceMs(120);
  receiver.tick();  // keyframe 5 held and NACKed
  ASSERT_TRUE(receiver.isInRepair(5));
  // A hold on 5 keeps newer frames back; a keyframe 6 ends it and becomes the last delivered.
  feedAll(frame(6, 1000, true));
  ASSERT_EQ(recorder.frameSeqs(), (std::vector<uint16_t>{6}));
  // The repair of 5 completes, but handing it on after 6 would rewind the decoder.
  LogCapture log;
  feedData(key, {1, 2});
  EXPECT_EQ(recorder.frameSeqs(), (std::vector<uint16_t>{6}));
  EXPECT_FALSE(receiver.isInRepair(5));
  EXPECT_EQ(receiver.lateKeyframesDropped(), 1u);
  EXPECT_TRUE(log.has("FEC: LATE-KEYFRAME-DROP seq=5 ext=5 lastDelivered=6"));
  feedAll(frame(7, 1000));
  EXPECT_EQ(recorder.frameSeqs(), (std::vector<uint16_t>{6, 7}));
}

TEST_F(FrameReceiverTest, SecondBreakOnlyReports) {
  feedAll(frame(0, 1000, true));
  feedAll(frame(10, 1000));  // gap of 10: cause 1
  feedAll(frame(11, 1000));  // dropped while broken
  feedAll(frame(30, 1000));
  clock.advanceMs(100);
  WireFrame bad = frame(31, 1000);
  bad.data[0][24] ^= 0xFF;  // wrong hash: cause 4 on a broken chain
  feedAll(bad);
  ASSERT_EQ(recorder.breaks.size(), 2u);
  EXPECT_EQ(recorder.breaks[0].first.cause, BreakCause::kSeqGapDeliver);
  EXPECT_EQ(recorder.breaks[0].first.expectedSeq, 1);
  EXPECT_EQ(recorder.breaks[0].first.currentSeq, 10);
  EXPECT_TRUE(recorder.breaks[0].second);
  EXPECT_EQ(recorder.breaks[1].first.cause, BreakCause::kHashMismatch);
  EXPECT_FALSE(recorder.breaks[1].second);
  EXPECT_EQ(recorder.keyframeNeeded, 1);
  EXPECT_EQ(recorder.frameSeqs(), (std::vector<uint16_t>{0}));

  // A keyframe restores the chain; the next first break asks again only after 500 ms.
  feedAll(frame(40, 1000, true));
  feedAll(frame(50, 1000));
  EXPECT_EQ(recorder.keyframeNeeded, 1);
  EXPECT_EQ(recorder.breaks.size(), 3u);
  EXPECT_TRUE(recorder.breaks[2].second);
  feedAll(frame(60, 1000, true));
  clock.advanceMs(401);
  feedAll(frame(70, 1000));
  EXPECT_EQ(recorder.keyframeNeeded, 2);
}

TEST_F(FrameReceiverTest, FullDeferredStoreDropsAndLogs) {
  LogCapture log;
  feedAll(frame(0, 1000, true));
  WireFrame missing = frame(1, 3000);
  feedData(missing, {0});
  feedAll(frame(2, 1000));  // gap over 1: held, 2 deferred
  ASSERT_TRUE(receiver.holdActive());
  for (uint16_t seq = 3; seq <= 40; ++seq) feedAll(frame(seq, 1000));
  EXPECT_EQ(receiver.deferredCount(), FrameReceiver::kMaxDeferred);
  EXPECT_TRUE(log.has("FEC: SEQ-GAP-DEFER-DROP seq=34 ext=34 size=32 max=32"));
}

TEST_F(FrameReceiverTest, ResetForgetsFramesButKeepsWiring) {
  receiver.setRttMs(40);
  receiver.setDisplay(2);
  feedAll(frame(100, 1000, true));
  feedData(frame(101, 3000), {0});
  receiver.setExtAwaiting(true);
  receiver.reset();
  EXPECT_EQ(receiver.pendingCount(), 0u);
  EXPECT_EQ(receiver.lastExtSeq(), -1);
  EXPECT_EQ(receiver.highestStarted(), -1);
  EXPECT_FALSE(receiver.extAwaiting());
  EXPECT_FALSE(receiver.holdActive());
  EXPECT_EQ(receiver.rttMs(), 40);
  EXPECT_EQ(receiver.display(), 2);
  // Fresh again: any frame number is delivered, keyframe or not.
  feedAll(frame(7, 1000));
  EXPECT_EQ(recorder.frameSeqs(), (std::vector<uint16_t>{100, 7}));
}

TEST_F(FrameReceiverTest, MovedReceiverKeepsItsState) {
  feedAll(frame(1, 1000, true));
  FrameReceiver moved = std::move(receiver);
  WireFrame f = frame(2, 1000);
  for (const auto& d : f.interleaved()) moved.ingest(d.data(), d.size());
  EXPECT_EQ(recorder.frameSeqs(), (std::vector<uint16_t>{1, 2}));
}

}  // namespace
}  // namespace quendix::viewer
