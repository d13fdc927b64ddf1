// NACK scan, resolution, repair holds, gap bridging, NACK retries and the IDR lifecycle.
#include <gtest/gtest.h>

#include "platform/Env.h"
#include "platform/fake/FakeClock.h"
#include "receiver/FrameReceiver.h"
#include "receiver/ReceiverTestSupport.h"
#include "receiver/RepairTiming.h"

namespace quendix::viewer {
namespace {

using testing::Datagram;
using testing::headerOnly;
using testing::LogCapture;
using testing::packetise;
using testing::Recorder;
using testing::WireFrame;

// Feeds hand-picked shards to a FrameReceiver and checks how it asks for, waits for or gives up on
// the missing ones. A test packs random bytes into a WireFrame, sends some of its datagrams, then
// moves the fake clock and calls tick(). The attached Recorder collects the NACKs, holds, chain
// breaks and delivered frames that the assertions read. Time stands still unless a test advances
// it, so deadlines can be checked to the millisecond. Tests that loop over cases reuse one
// receiver and recorder, and so reset or clear them between cases.
constexpr int64_t kNsPerMs = 1000000;

class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override { recorder.attach(receiver); }
  void feed(const Datagram& d) { receiver.ingest(d.data(), d.size()); }
  void feedAll(const WireFrame& f) {
    for (const auto& d : f.interleaved()) feed(d);
  }
  // Sends no parity, so a data shard left out cannot be rebuilt and the frame stays incomplete.
  void feedData(const WireFrame& f, std::initializer_list<int> indices) {
    for (int i : indices) feed(f.data[i]);
  }
  // Shards carry 1400 bytes, so the default 3000 bytes make k = 3 (1400 + 1400 + 200) plus two
  // parity shards. Each call draws new random bytes; keep the returned frame if more of its shards
  // are to be sent later.
  WireFrame frame(uint16_t seq, size_t bytes = 3000, bool keyframe = false, int m = 2) {
    return packetise(testing::randomBytes(rng, bytes), seq, keyframe, m);
  }
  // Whole milliseconds, truncated; negative once the deadline has passed.
  int64_t msUntil(int64_t deadlineNs) const { return (deadlineNs - clock.steadyNs()) / kNsPerMs; }
  // Advances 1 ms at a time, ticking, until `done` holds; returns the ms it took (-1: 5 s passed).
  template <typename Done>
  int msUntilTicked(Done done) {
    // Ticks and tests before advancing, so 0 means that the first tick was enough. On success the
    // clock stays at the moment `done` became true, which lets the next call measure from there.
    for (int ms = 0; ms <= 5000; ++ms) {
      receiver.tick();
      if (done()) return ms;
      clock.advanceMs(1);
    }
    return -1;
  }

  std::mt19937_64 rng{7};
  // Declared before the receiver, because members are built in this order and the receiver's
  // constructor takes the clock.
  platform::FakeClock clock;
  FrameReceiver receiver{clock, IdrLifecycle::kEnabled};
  Recorder recorder;
};

TEST(RepairTiming, FormulasAtRtt0_40_200) {
  struct Case {
    double rtt;
    double nack, expandedNack;
    int holdFrame, holdKey;
    int gapFast, gapSlow;
    double normalAge;
    unsigned distance;
    double tickBase;
  };
  // In each row the hold is twice the matching NACK deadline plus 100 ms, for example 2 * 300 +
  // 100 = 700 and 2 * 600 + 100 = 1300. A hold therefore outlasts the first NACK and its retry.
  // The fast gap hold does not simply grow with the RTT: it is 160 at 0 but 140 at 40.
  const Case cases[] = {
      {0, 300, 600, 700, 1300, 160, 380, 25, 1, 80},
      {40, 300, 600, 700, 1300, 140, 380, 25, 2, 100},
      {200, 500, 800, 1100, 1700, 260, 450, 120, 2, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rtt " << c.rtt);
    EXPECT_EQ(nackDeadlineMs(false, c.rtt), c.nack);
    EXPECT_EQ(nackDeadlineMs(true, c.rtt), c.expandedNack);
    EXPECT_EQ(resolutionHoldMs(false, c.rtt), c.holdFrame);
    EXPECT_EQ(resolutionHoldMs(true, c.rtt), c.holdKey);
    // -1 means there is no NACK deadline to align the hold with.
    EXPECT_EQ(gapHoldMs(true, -1, c.rtt), c.gapFast);
    EXPECT_EQ(gapHoldMs(false, -1, c.rtt), c.gapSlow);
    EXPECT_EQ(scanNormalAgeMs(c.rtt), c.normalAge);
    EXPECT_EQ(scanMinDistance(c.rtt), c.distance);
    EXPECT_EQ(tickBaseMs(c.rtt), c.tickBase);
  }
  // Deadline-aligned gap holds end 80 ms after the NACK deadline, within 180..450.
  EXPECT_EQ(gapHoldMs(true, 300, 0), 380);
  // 50 + 80 = 130 is raised to the lower bound of 180.
  EXPECT_EQ(gapHoldMs(true, 50, 0), 180);
  // 500 + 80 = 580 is cut to the upper bound of 450.
  EXPECT_EQ(gapHoldMs(true, 500, 200), 450);
  // Loss stall and the size allowance of large frames.
  EXPECT_EQ(scanStallAgeMs(true, 0), 150);
  EXPECT_EQ(scanStallAgeMs(true, 200), 500);
  EXPECT_EQ(tickLimitMs(false, 39, true, 0), 250);
  // From 40 on, the second argument alone lifts the limit above the 80 ms base, even with the
  // third argument false.
  EXPECT_EQ(tickLimitMs(false, 40, false, 0), 260);
  EXPECT_EQ(tickLimitMs(false, 200, false, 0), 450);
  // With the first argument true neither allowance applies, and the limit is the plain base again.
  EXPECT_EQ(tickLimitMs(true, 200, true, 0), 80);
}

// The same spans, observed on a receiver driven by a fake clock.
TEST_F(RepairTest, TimingOnTheReceiverAtRtt0_40_200) {
  struct Case {
    double rtt;
    int tickLimit;   // a pending frame resolves once older than this
    int nack;        // first NACK to retry
    int holdFrame;   // resolution hold of a frame
    int scanAge;     // NACK scan: minimum age
    int distance;    // NACK scan: minimum distance
    int gapAligned;  // gap hold over a known pending frame
  };
  const Case cases[] = {
      {0, 80, 300, 700, 25, 1, 380},
      {40, 100, 300, 700, 25, 2, 380},
      {200, 300, 500, 1100, 120, 2, 450},
  };
  uint16_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rtt " << c.rtt);
    // The reset forgets frames and holds but keeps the RTT and the recorder's callbacks, so the
    // RTT set next still applies after the two further resets in this pass.
    receiver.reset();
    receiver.setRttMs(c.rtt);
    recorder.nacks.clear();
    recorder.breaks.clear();
    recorder.holds.clear();

    // Tick time-out, resolution hold and the NACK retry.
    WireFrame a = frame(seq);
    feedData(a, {0, 1});
    // The frame must be older than the limit, not just as old: at RTT 0 nothing happens at 80 ms
    // and the NACK goes out at 81.
    EXPECT_EQ(msUntilTicked([&] { return !recorder.nacks.empty(); }), c.tickLimit + 1);
    ASSERT_TRUE(receiver.holdActive());
    // The clock has not moved since the resolving tick, so this is the full length of the hold.
    EXPECT_EQ(msUntil(receiver.holdDeadlineNs()), c.holdFrame);
    EXPECT_EQ(msUntilTicked([&] { return recorder.nacks.size() == 2; }), c.nack);
    EXPECT_EQ(recorder.nacks[1].dataIndices, std::vector<int32_t>{2});
    // The retry is answered by nothing: the frame is given up at its next deadline.
    EXPECT_EQ(msUntilTicked([&] { return !recorder.breaks.empty(); }), c.nack);
    EXPECT_EQ(recorder.breaks[0].first.cause, BreakCause::kNackTimeout);
    EXPECT_TRUE(recorder.breaks[0].first.distress);
    EXPECT_EQ(recorder.holds.back(), std::make_pair(RepairHoldEvent::kExpiredNack, seq));
    EXPECT_FALSE(receiver.isInRepair(seq));
    seq += 10;

    // NACK scan: age and distance.
    receiver.reset();
    recorder.nacks.clear();
    WireFrame p = frame(seq);
    feedData(p, {0, 1});
    clock.advanceMs(c.scanAge - 1);
    // Two frames ahead satisfies the distance in all three cases, so only the age can stop the
    // NACK here.
    feed(headerOnly(static_cast<uint16_t>(seq + 2), 0, 3, 0));
    EXPECT_TRUE(recorder.nacks.empty()) << "too young";
    clock.advanceMs(1);
    // Distance counts from the frame of the arriving datagram, not from the newest one seen. Frame
    // seq + 2 is already known, yet this datagram is at distance 1 and triggers a NACK only where
    // the minimum is 1.
    feed(headerOnly(static_cast<uint16_t>(seq + 1), 0, 3, 0));
    EXPECT_EQ(recorder.nacks.size(), c.distance == 1 ? 1u : 0u) << "distance 1";
    feed(headerOnly(static_cast<uint16_t>(seq + 3), 0, 3, 0));
    // One NACK in total: frames seq + 1 and seq + 2 are incomplete as well but still too young,
    // and p is not requested twice.
    ASSERT_EQ(recorder.nacks.size(), 1u);
    EXPECT_EQ(recorder.nacks[0].frameSeq, seq);
    seq += 10;

    // Gap hold over a known pending frame, aligned with its NACK deadline.
    receiver.reset();
    feedAll(frame(seq, 1000, true));
    feedData(frame(static_cast<uint16_t>(seq + 1)), {0});
    feedAll(frame(static_cast<uint16_t>(seq + 2), 1000));
    ASSERT_TRUE(receiver.holdActive());
    // heldSeq() is an extended number; the mask takes it back to the 16 bits sent on the wire.
    EXPECT_EQ(receiver.heldSeq() & 0xFFFF, static_cast<uint64_t>(seq + 1));
    // The NACK deadline plus 80 ms, capped: 300 + 80 = 380, but 500 + 80 = 580 becomes 450.
    EXPECT_EQ(msUntil(receiver.holdDeadlineNs()), c.gapAligned);
    seq += 10;
  }
}

TEST_F(RepairTest, HoldOrGiveUpByMissingData) {
  struct Case {
    const char* name;
    int sentData;  // of k = 10, no parity
    bool held;
  };
  // The two cases sit on either side of the boundary, which for k = 10 is half of the data shards.
  const Case cases[] = {{"5 missing is held", 5, true}, {"6 missing is given up", 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver.reset();
    recorder.nacks.clear();
    recorder.breaks.clear();
    WireFrame f = frame(100, 14000, false, 4);
    for (int i = 0; i < c.sentData; ++i) feed(f.data[i]);
    // One millisecond past the 80 ms limit.
    clock.advanceMs(81);
    receiver.tick();
    EXPECT_EQ(receiver.holdActive(), c.held);
    ASSERT_EQ(recorder.nacks.size(), 1u) << "NACKed either way";
    EXPECT_EQ(recorder.nacks[0].dataIndices.size(), static_cast<size_t>(10 - c.sentData));
    EXPECT_EQ(recorder.nacks[0].fecIndices, (std::vector<int32_t>{0, 1, 2, 3}));
    // Giving up the hold does not end the repair: the frame stays in repair in both cases.
    EXPECT_TRUE(receiver.isInRepair(100));
    if (!c.held) {
      ASSERT_EQ(recorder.breaks.size(), 1u);
      const RefChainBreakInfo& info = recorder.breaks[0].first;
      EXPECT_EQ(info.cause, BreakCause::kFinalizeUnrecoverable);
      EXPECT_TRUE(info.fecFailSeen);
      EXPECT_EQ(info.reason, ResolveReason::kTickTimeout);
      EXPECT_EQ(info.missData, 6);
      EXPECT_EQ(info.missFec, 4);
      EXPECT_EQ(info.totalData, 10);
      EXPECT_EQ(info.ageMs, 81);
      EXPECT_TRUE(info.nackPoss);
      EXPECT_EQ(info.nackPending, 0) << "moved to repair after the break";
    }
  }
}

// k = 1 with its only data shard missing may be held (max(0, 1) = 1); k + m > 256 never
// attempts a rebuild, so the parity shard present does not help.
TEST_F(RepairTest, SingleShardFrameIsHeldAndOversizedCodeIsNotRebuilt) {
  feed(headerOnly(3, 0, 1, 300, net::kVideoFlagParity));
  clock.advanceMs(81);
  receiver.tick();
  EXPECT_TRUE(receiver.holdActive());
  ASSERT_EQ(recorder.nacks.size(), 1u);
  EXPECT_EQ(recorder.nacks[0].dataIndices, std::vector<int32_t>{0});
  // Parity shard 0 arrived, so 299 of the 300 are requested.
  EXPECT_EQ(recorder.nacks[0].fecIndices.size(), 299u);
}

// Both frames time out in the same tick, and only one can be held. When the second plain frame
// also proves unrecoverable, the first hold is dropped and the chain breaks, but both frames have
// been NACKed.
TEST_F(RepairTest, SecondUnrecoverableFrameAbandonsTheFirstHold) {
  feedData(frame(1), {0, 1});
  feedData(frame(2), {0, 1});
  clock.advanceMs(81);
  receiver.tick();
  ASSERT_EQ(recorder.holds.size(), 2u);
  EXPECT_EQ(recorder.holds[0], std::make_pair(RepairHoldEvent::kEntered, uint16_t{1}));
  EXPECT_EQ(recorder.holds[1], std::make_pair(RepairHoldEvent::kAbandonedConcurrent, uint16_t{1}));
  EXPECT_FALSE(receiver.holdActive());
  ASSERT_EQ(recorder.breaks.size(), 1u);
  EXPECT_EQ(recorder.breaks[0].first.cause, BreakCause::kFinalizeUnrecoverable);
  EXPECT_EQ(recorder.breaks[0].first.expectedSeq, 2);
  EXPECT_EQ(recorder.nacks.size(), 2u);
}

TEST_F(RepairTest, KeyframeReplacesAHeldFrame) {
  LogCapture log;
  feedData(frame(1), {0, 1});
  // Two of three data shards are missing, more than half. A plain frame is given up beyond half,
  // but this keyframe is still held.
  feedData(frame(2, 3000, true), {0});
  clock.advanceMs(81);
  receiver.tick();
  ASSERT_EQ(recorder.holds.size(), 3u);
  EXPECT_EQ(recorder.holds[1], std::make_pair(RepairHoldEvent::kAbandonedConcurrent, uint16_t{1}));
  EXPECT_EQ(recorder.holds[2], std::make_pair(RepairHoldEvent::kEntered, uint16_t{2}));
  EXPECT_EQ(receiver.heldSeq(), 2u);
  EXPECT_EQ(msUntil(receiver.holdDeadlineNs()), 1300);
  EXPECT_TRUE(
      log.has("FEC: KEYFRAME-REPAIR-HOLD seq=2 missingData=2 missingFec=2 totalData=3 "
              "holdMs=1300 replaced=1 recovery=0"));
  // Its NACK is expanded: the retry comes after 600 ms, not 300.
  EXPECT_EQ(msUntilTicked([&] { return recorder.nacks.size() == 3; }), 300) << "frame 1's retry";
  EXPECT_EQ(recorder.nacks[2].frameSeq, 1);
  // This is 600 ms after the keyframe's NACK. Frame 1 reaches its second deadline at the same
  // moment, but that gives it up without another NACK, so the fourth request is the keyframe's.
  EXPECT_EQ(msUntilTicked([&] { return recorder.nacks.size() == 4; }), 300);
  EXPECT_EQ(recorder.nacks[3].frameSeq, 2);
}

TEST_F(RepairTest, OverflowEvictsTheOldestNonKeyframe) {
  // Every frame has one of two shards and so stays pending; frames 1 and 2 are the keyframes. The
  // clock does not move, which leaves them all too young for the NACK scan.
  for (uint16_t seq = 1; seq <= 8; ++seq) feed(headerOnly(seq, 0, 2, 0, seq <= 2 ? 1 : 0));
  ASSERT_EQ(receiver.pendingCount(), 8u);
  EXPECT_TRUE(recorder.nacks.empty());
  // A ninth frame needs room among the eight pending ones. Frame 3 has to go, as 1 and 2 are older
  // but keyframes, and it is NACKed rather than silently lost.
  feed(headerOnly(9, 0, 2, 0));
  EXPECT_EQ(receiver.pendingCount(), 8u);
  ASSERT_EQ(recorder.nacks.size(), 1u);
  EXPECT_EQ(recorder.nacks[0].frameSeq, 3);
  EXPECT_TRUE(receiver.isPending(1));
  EXPECT_TRUE(receiver.isPending(2));
  EXPECT_TRUE(receiver.isPending(9));
}

TEST_F(RepairTest, GapOfNineBreaksTheChain) {
  feedAll(frame(1, 1000, true));
  // Frames 2 to 10 are missing, nine in all. The chain breaks at once, with no hold.
  feedAll(frame(11, 1000));
  ASSERT_EQ(recorder.breaks.size(), 1u);
  EXPECT_EQ(recorder.breaks[0].first.cause, BreakCause::kSeqGapDeliver);
  EXPECT_EQ(recorder.breaks[0].first.expectedSeq, 2);
  EXPECT_EQ(recorder.breaks[0].first.currentSeq, 11);
  EXPECT_FALSE(receiver.holdActive());
}

TEST_F(RepairTest, GapOverAnUnseenFrameSendsOneWholeFrameNack) {
  LogCapture log;
  receiver.setRttMs(40);
  feedAll(frame(1, 1000, true));
  feedAll(frame(3, 1000));
  ASSERT_EQ(recorder.nacks.size(), 1u);
  EXPECT_EQ(recorder.nacks[0].frameSeq, 2);
  // No shard of frame 2 was seen, so its shard counts are unknown; a single -1 in each list
  // requests the whole frame.
  EXPECT_EQ(recorder.nacks[0].dataIndices, std::vector<int32_t>{-1});
  EXPECT_EQ(recorder.nacks[0].fecIndices, std::vector<int32_t>{-1});
  EXPECT_EQ(recorder.nacked.load(), 1u);
  EXPECT_TRUE(receiver.holdActive());
  EXPECT_EQ(msUntil(receiver.holdDeadlineNs()), 380);
  EXPECT_TRUE(log.has("FEC: SEQ-GAP-WHOLE-NACK seq=2 current=3 holdMs=380 gaps=0"));
  EXPECT_TRUE(log.has(
      "FEC: SEQ-GAP-REPAIR-HOLD expected=2 current=3 gap=1 knownPending=0 nackIssued=0 "
      "wholeFrameNack=1 holdMs=380 fast=0 deadlineAligned=0 deferred=1 gaps=0 postClean=0"));
  // No retry for a whole-frame request: the hold expires and breaks the chain.
  EXPECT_EQ(msUntilTicked([&] { return !recorder.breaks.empty(); }), 380);
  EXPECT_EQ(recorder.nacks.size(), 1u);
  EXPECT_EQ(recorder.breaks[0].first.cause, BreakCause::kSeqGapDeliver);
  EXPECT_EQ(recorder.breaks[0].first.missData, 1);
  EXPECT_TRUE(recorder.breaks[0].first.nackPoss);
  EXPECT_EQ(recorder.holds.back(), std::make_pair(RepairHoldEvent::kExpiredTtl, uint16_t{2}));
  // Frame 3 was complete but deferred behind the gap, and the break keeps it from being delivered.
  EXPECT_EQ(recorder.frameSeqs(), std::vector<uint16_t>{1});
}

// A frame that lost a data shard but holds enough parity is rebuilt and delivered in order as
// soon as a newer frame completes, instead of being NACKed and held behind.
TEST_F(RepairTest, RebuildableFrameIsNotNackedWhenTheNextOneCompletes) {
  feedAll(frame(1, 1000, true));
  // 5000 bytes make k = 4. Without data shard 1, three data and two parity shards arrive: five,
  // where four are enough.
  WireFrame lossy = frame(2, 5000, false, 2);
  for (const auto& d : lossy.interleaved()) {
    if (d != lossy.data[1]) feed(d);
  }
  WireFrame next = frame(3, 1000);
  feedAll(next);
  EXPECT_EQ(recorder.frameSeqs(), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(recorder.frames[1].bytes, lossy.bytes);
  EXPECT_TRUE(recorder.frames[1].fecRecovered);
  EXPECT_TRUE(recorder.nacks.empty());
  EXPECT_TRUE(recorder.holds.empty());
  EXPECT_EQ(recorder.recovered.load(), 1u);
}

TEST_F(RepairTest, NackAnsweredWithTheNamedShardsCompletesTheFrame) {
  feedAll(frame(1, 1000, true));
  WireFrame f = frame(2, 14000, false, 4);  // k = 10
  // Five data shards and one parity shard make 6 of the 10 needed, and five missing is the most
  // that is still held.
  for (int i : {0, 2, 4, 6, 8}) feed(f.data[i]);
  feed(f.parity[3]);
  clock.advanceMs(81);
  receiver.tick();
  ASSERT_EQ(recorder.nacks.size(), 1u);
  // A copy, because the shards fed below could make the recorder add to its list and invalidate a
  // reference.
  const NackRequest nack = recorder.nacks[0];
  EXPECT_EQ(nack.dataIndices, (std::vector<int32_t>{1, 3, 5, 7, 9}));
  EXPECT_EQ(nack.fecIndices, (std::vector<int32_t>{0, 1, 2}));
  // Parity first: four more shards reach k, and Reed-Solomon completes the frame early.
  for (int j : nack.fecIndices) feed(f.parity[j]);
  // Three parity shards bring the count to 9, one short of k, so only frame 1 has been delivered
  // so far.
  EXPECT_EQ(recorder.frames.size(), 1u);
  feed(f.data[nack.dataIndices[0]]);
  ASSERT_EQ(recorder.frames.size(), 2u);
  EXPECT_EQ(recorder.frames[1].bytes, f.bytes);
  EXPECT_TRUE(recorder.frames[1].fecRecovered);
  EXPECT_EQ(recorder.holds.back(), std::make_pair(RepairHoldEvent::kRecovered, uint16_t{2}));
  EXPECT_FALSE(receiver.isInRepair(2));
  feed(f.data[3]);  // the rest of the answer is late
  EXPECT_EQ(recorder.late.load(), 1u);
}

TEST(RecoveryIdrLifecycle, EnvironmentSwitch) {
  struct Case {
    const char* value;  // null: unset
    bool enabled;
  };
  // Only the exact lower-case words and a bare 0 switch it off; a different case or a trailing
  // space leaves it on.
  const Case cases[] = {{nullptr, true},  {"", true},     {"0", false},
                        {"false", false}, {"off", false}, {"OFF", true},
                        {"1", true},      {"no", true},   {"0 ", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    platform::FakeEnv env;
    if (c.value) env.set("QUENDIX_VIEWER_RECOVERY_IDR_LIFECYCLE", c.value);
    EXPECT_EQ(readRecoveryIdrLifecycle(env), c.enabled);
  }
}

// A keyframe first seen at t while the chain is broken: no tick time-out before t + 250, its
// first NACK is unanswered at t + 550 and retried, the retry at t + 900 gives it up; keyframe
// requests are suppressed until then.
TEST_F(RepairTest, FollowedKeyframeTimeline) {
  LogCapture log;
  receiver.setDisplay(0);
  feedAll(frame(1, 1000, true));
  feedAll(frame(20, 1000));  // gap of 19: the chain breaks
  ASSERT_TRUE(receiver.chainBroken());
  clock.advanceMs(600);  // past the keyframe-needed rate limit
  recorder.keyframeNeeded = 0;

  WireFrame key = frame(21, 14000, true, 10);
  feedData(key, {0, 1, 2, 3, 4});
  ASSERT_TRUE(receiver.idrTracker().active);
  EXPECT_TRUE(log.has("FEC: VIEWER-IDR-SEEN display=0 seq=21 state=ref-broken"));
  // The reason passed here appears in the log line checked next, so the query has to come first.
  // That line still shows nothing missing although five data shards are absent; the counts of 5
  // and 10 show up in the time-out line at the end.
  EXPECT_TRUE(receiver.idrHoldActive("fec-on-idr"));
  EXPECT_TRUE(
      log.has("FEC: VIEWER-IDR-HOLD display=0 seq=21 suppress=fec-on-idr ageMs=0 "
              "missingData=0 missingFec=0"));

  // Timed out only once older than max(250, limit), that is from t + 251.
  EXPECT_EQ(msUntilTicked([&] { return !recorder.nacks.empty(); }), 251);
  EXPECT_EQ(recorder.nacks[0].dataIndices.size(), 5u);
  EXPECT_TRUE(
      log.has("FEC: VIEWER-IDR-NACK display=0 seq=21 data=5 fec=10 stage=initial ageMs=251"));
  // The retry is due at a keyframe age of 550 ms, and the first NACK went out at 251: 550 - 251 =
  // 299.
  EXPECT_EQ(msUntilTicked([&] { return recorder.nacks.size() == 2; }), 299);
  EXPECT_TRUE(log.has("stage=retry ageMs=550"));
  EXPECT_TRUE(receiver.idrHoldActive("akf-retry"));
  // The gap before frame 20 has already recorded a break, so the test waits for one more than the
  // present count.
  const size_t breaks = recorder.breaks.size();
  // Give-up comes at age 900, which is 900 - 550 = 350 ms after the retry.
  EXPECT_EQ(msUntilTicked([&] { return recorder.breaks.size() > breaks; }), 350);
  EXPECT_FALSE(receiver.idrHoldActive("akf-retry"));
  EXPECT_FALSE(receiver.idrTracker().active);
  EXPECT_EQ(recorder.breaks.back().first.cause, BreakCause::kNackTimeout);
  EXPECT_TRUE(
      log.has("FEC: VIEWER-IDR-TIMEOUT display=0 seq=21 ageMs=900 missingData=5 "
              "missingFec=10 reason=give-up"));
  EXPECT_EQ(recorder.nacks.size(), 2u);
}

TEST_F(RepairTest, FollowedKeyframeThatCompletesIsDecodedAndNewerOneSupersedes) {
  LogCapture log;
  feedAll(frame(1, 1000, true));
  feedAll(frame(20, 1000));  // broken chain
  WireFrame k1 = frame(21, 3000, true);
  feedData(k1, {0});
  WireFrame k2 = frame(22, 3000, true);
  clock.advanceMs(10);
  // The tracker follows one keyframe at a time: the first shard of a newer one replaces the
  // unfinished 21.
  feedData(k2, {0});
  EXPECT_TRUE(
      log.has("FEC: VIEWER-IDR-SUPERSEDE display=0 oldSeq=21 newSeq=22 oldAgeMs=10 "
              "oldMissingData=0 oldMissingFec=0"));
  EXPECT_EQ(receiver.idrTracker().rawSeq, 22);
  // All three data shards arrive without parity, hence fecRecovered=0. The age counts from
  // keyframe 22's own first shard, so it is 0 and not 10.
  feedData(k2, {1, 2});
  EXPECT_TRUE(
      log.has("FEC: VIEWER-IDR-DECODED display=0 seq=22 bytes=3000 fecRecovered=0 ageMs=0"));
  EXPECT_FALSE(receiver.idrTracker().active);
  EXPECT_FALSE(receiver.chainBroken());
  // Frame 20 broke the chain and is never delivered; keyframe 22 restores the chain without
  // waiting for 21.
  EXPECT_EQ(recorder.frameSeqs(), (std::vector<uint16_t>{1, 22}));
}

TEST(RecoveryIdrLifecycleOff, NoTrackingAndEveryFirstBreakAsks) {
  LogCapture log;
  platform::FakeClock clock;
  // The fixture's receiver is built with the lifecycle enabled, so this test builds its own.
  FrameReceiver receiver(clock, IdrLifecycle::kDisabled);
  Recorder recorder;
  recorder.attach(receiver);
  std::mt19937_64 rng(3);
  auto feedAll = [&](const WireFrame& f) {
    for (const auto& d : f.interleaved()) receiver.ingest(d.data(), d.size());
  };
  feedAll(packetise(testing::randomBytes(rng, 1000), 1, true, 2));
  feedAll(packetise(testing::randomBytes(rng, 1000), 20, false, 2));
  EXPECT_EQ(recorder.keyframeNeeded, 1);
  WireFrame key = packetise(testing::randomBytes(rng, 3000), 21, true, 2);
  // One shard of a keyframe on a broken chain: with the lifecycle enabled this would start
  // tracking.
  receiver.ingest(key.data[0].data(), key.data[0].size());
  EXPECT_FALSE(receiver.idrTracker().active);
  EXPECT_FALSE(receiver.idrHoldActive("fec-on-idr"));
  // Just past the 500 ms during which a further keyframe request is held back.
  clock.advanceMs(501);
  // Keyframe 30 restores the chain, so that the gap before frame 40 is a first break again and
  // asks for a keyframe a second time.
  feedAll(packetise(testing::randomBytes(rng, 1000), 30, true, 2));
  feedAll(packetise(testing::randomBytes(rng, 1000), 40, false, 2));
  EXPECT_EQ(recorder.keyframeNeeded, 2);
  EXPECT_EQ(log.countContaining("VIEWER-IDR"), 0);
}

}  // namespace
}  // namespace quendix::viewer
