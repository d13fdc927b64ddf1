// The receiver's memory: assemblies grow with the shards that arrive, pending plus repair frames
// stay within a named budget, and the RTT that every repair span derives from is kept sane.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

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

constexpr uint16_t kMaxShards = 1024;
constexpr size_t kShard = net::kVideoShardBytes;

class BudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { attach(receiver); }
  void attach(FrameReceiver& r) { recorder.attach(r); }
  void feed(FrameReceiver& r, const Datagram& d) { r.ingest(d.data(), d.size()); }
  void feed(const Datagram& d) { feed(receiver, d); }
  WireFrame frame(uint16_t seq, size_t bytes, bool keyframe = false, int m = 0) {
    return packetise(testing::randomBytes(rng, bytes), seq, keyframe, m);
  }

  std::mt19937_64 rng{11};
  platform::FakeClock clock;
  FrameReceiver receiver{clock, IdrLifecycle::kEnabled};
  Recorder recorder;
};

// A header claiming 1,024 data and 1,024 parity shards used to reserve the whole 1.4 MB
// assembly at once; now only the per-shard bookkeeping is made, and each shard adds its own.
TEST_F(BudgetTest, ForgedHeaderReservesNoAssembly) {
  struct Case {
    const char* name;
    uint16_t index;
    uint8_t flags;
    size_t length;
  };
  const Case cases[] = {
      {"bare 32-byte header, data shard 0", 0, 0, 0},
      {"bare header, last data shard", kMaxShards - 1, 0, 0},
      {"full last data shard", kMaxShards - 1, 0, kShard},
      {"full last parity shard", kMaxShards - 1, net::kVideoFlagParity, kShard},
      {"keyframe, middle data shard", 512, net::kVideoFlagKeyframe, kShard},
  };
  // 1,024 x (8 + 1) bytes of data-shard bookkeeping, 1,024 x 8 of parity, one block or 16
  // assembly places.
  constexpr size_t kLimit = 2 * kMaxShards * 9 + 16 * kShard + 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver.reset();
    feed(headerOnly(100, c.index, kMaxShards, kMaxShards, c.flags, c.length));
    ASSERT_EQ(receiver.pendingCount(), 1u);
    EXPECT_LT(receiver.heldBytes(), kLimit);
    EXPECT_LT(receiver.heldBytes(), size_t{kMaxShards} * kShard / 20);
  }
}

// Whatever order the shards come in, the frame is assembled byte for byte, and what it holds
// stays in proportion to what arrived.
TEST_F(BudgetTest, AssemblyGrowsWithArrivingShardsInAnyOrder) {
  constexpr int k = 300;
  const WireFrame f = frame(1, (k - 1) * kShard + 77, true);
  std::vector<int> inOrder(k);
  std::iota(inOrder.begin(), inOrder.end(), 0);
  std::vector<int> reversed(inOrder.rbegin(), inOrder.rend());
  std::vector<int> shuffled = inOrder;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::vector<int> odd_then_even;
  for (int i = 1; i < k; i += 2) odd_then_even.push_back(i);
  for (int i = 0; i < k; i += 2) odd_then_even.push_back(i);
  const std::pair<const char*, std::vector<int>> orders[] = {
      {"in order", inOrder},
      {"reversed", reversed},
      {"shuffled", shuffled},
      {"odd then even", odd_then_even},
  };
  for (const auto& [name, order] : orders) {
    SCOPED_TRACE(name);
    receiver.reset();
    recorder.frames.clear();
    size_t arrived = 0;
    for (int index : order) {
      feed(f.data[static_cast<size_t>(index)]);
      if (++arrived == static_cast<size_t>(k)) break;
      // Four places per arrived shard at most (doubling growth) plus the bookkeeping.
      ASSERT_LE(receiver.heldBytes(), (4 * arrived + 32) * kShard + 4096) << arrived;
    }
    ASSERT_EQ(recorder.frames.size(), 1u);
    EXPECT_EQ(recorder.frames[0].bytes, f.bytes);
    EXPECT_EQ(receiver.heldBytes(), 0u);
    EXPECT_EQ(receiver.assemblyCount(), 0u);
  }
}

// Parity still rebuilds a frame whose shards sit partly in the assembly, partly in blocks.
TEST_F(BudgetTest, ParityRebuildsAcrossAssemblyAndBlocks) {
  const WireFrame f = frame(1, 60 * kShard, true, 20);
  // The last 20 data shards first (blocks), then all parity, then 20 of the first 40.
  for (int i = 40; i < 60; ++i) feed(f.data[static_cast<size_t>(i)]);
  for (const Datagram& d : f.parity) feed(d);
  for (int i = 0; i < 20; ++i) feed(f.data[static_cast<size_t>(i)]);
  EXPECT_TRUE(recorder.frames.empty());
  clock.advanceMs(100);
  receiver.tick();  // resolved by time-out: rebuildable
  ASSERT_EQ(recorder.frames.size(), 1u);
  EXPECT_EQ(recorder.frames[0].bytes, f.bytes);
  EXPECT_TRUE(recorder.frames[0].fecRecovered);
  EXPECT_EQ(receiver.heldBytes(), 0u);
}

// Forged frames ahead of the stream, one datagram each, fill the slots and the repair map: the
// count stays within the budget, evictions are counted and logged once a second.
TEST_F(BudgetTest, CountBudgetEvictsAndLogsOncePerSecond) {
  LogCapture log;
  ReceiverBudget budget;
  budget.maxAssemblies = 20;
  FrameReceiver r(clock, IdrLifecycle::kEnabled, budget);
  attach(r);
  feed(r, frame(0, 3000, true, 1).data[0]);
  uint16_t seq = 1;
  for (int second = 0; second < 3; ++second) {
    for (int n = 0; n < 500; ++n) {
      feed(r, headerOnly(seq++, static_cast<uint16_t>(n % kMaxShards), kMaxShards, kMaxShards));
      ASSERT_LE(r.assemblyCount(), budget.maxAssemblies);
      ASSERT_LE(r.heldBytes(), budget.maxBytes);
      clock.advanceMs(2);  // 500 datagrams a second
      r.tick();
      if (second == 0 && n == 100) {
        // Within its repair time, the keyframe that came first is kept in preference to every
        // newer forged frame.
        EXPECT_GT(r.budgetEvictions(), 50u);
        EXPECT_TRUE(r.isPending(0) || r.isInRepair(0));
      }
    }
  }
  EXPECT_GT(r.budgetEvictions(), 1000u);
  EXPECT_EQ(log.countContaining("RECEIVER-BUDGET-EVICT"), 3);
  EXPECT_TRUE(log.has("RECEIVER-BUDGET-EVICT display=0 seq="));
  EXPECT_TRUE(log.has("maxAssemblies=20 maxBytes=16777216"));
}

// Forged frames filled with every shard they claim: the bytes stay within the budget, and a real
// keyframe arriving meanwhile is kept and delivered.
TEST_F(BudgetTest, ByteBudgetKeepsTheKeyframeAssembly) {
  ReceiverBudget budget;
  budget.maxBytes = size_t{6} << 20;
  FrameReceiver r(clock, IdrLifecycle::kEnabled, budget);
  attach(r);
  const WireFrame key = frame(1, 400 * kShard, true, 0);
  // Half the keyframe, then forged frames 2..9 of 1,024 data shards each (one missing, so that
  // none completes), then the rest of the keyframe.
  for (int i = 0; i < 200; ++i) feed(r, key.data[static_cast<size_t>(i)]);
  size_t peak = 0;
  for (uint16_t seq = 2; seq < 10; ++seq) {
    for (uint16_t i = 1; i < kMaxShards; ++i) {
      feed(r, headerOnly(seq, i, kMaxShards, 0));
      peak = std::max(peak, r.heldBytes());
      ASSERT_LE(r.heldBytes(), budget.maxBytes) << seq << "/" << i;
    }
  }
  EXPECT_GT(r.budgetEvictions(), 0u);
  ASSERT_TRUE(r.isPending(1));
  for (int i = 200; i < 400; ++i) feed(r, key.data[static_cast<size_t>(i)]);
  ASSERT_FALSE(recorder.frames.empty());
  EXPECT_EQ(recorder.frames[0].seq, 1);
  EXPECT_EQ(recorder.frames[0].bytes, key.bytes);
  std::printf("byte budget %zu: peak held %zu\n", budget.maxBytes, peak);
}

// When nothing but keyframes is left, the oldest keyframe goes.
TEST_F(BudgetTest, OnlyKeyframesLeftEvictsTheOldest) {
  ReceiverBudget budget;
  budget.maxAssemblies = 3;
  FrameReceiver r(clock, IdrLifecycle::kEnabled, budget);
  attach(r);
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    feed(r, headerOnly(seq, 0, 4, 0, net::kVideoFlagKeyframe));
  }
  feed(r, headerOnly(4, 0, 4, 0));  // a P-frame is the newest, yet a keyframe goes
  EXPECT_EQ(r.assemblyCount(), 3u);
  EXPECT_FALSE(r.isPending(1));
  EXPECT_TRUE(r.isPending(2));
  EXPECT_TRUE(r.isPending(4));
  feed(r, headerOnly(5, 0, 4, 0));  // now the P-frame 4 goes before keyframes 2 and 3
  EXPECT_FALSE(r.isPending(4));
  EXPECT_TRUE(r.isPending(2));
  EXPECT_TRUE(r.isPending(3));
  EXPECT_TRUE(r.isPending(5));
  EXPECT_EQ(r.budgetEvictions(), 2u);
}

TEST_F(BudgetTest, RttIsFiniteAndClamped) {
  struct Case {
    double given;
    double kept;
  };
  const Case cases[] = {
      {40.0, 40.0},
      {std::numeric_limits<double>::quiet_NaN(), 40.0},
      {std::numeric_limits<double>::infinity(), 40.0},
      {-std::numeric_limits<double>::infinity(), 40.0},
      {-5.0, 0.0},
      {1e300, FrameReceiver::kMaxRttMs},
      {10000.0, 10000.0},
      {250.5, 250.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    receiver.setRttMs(c.given);
    EXPECT_EQ(receiver.rttMs(), c.kept);
  }
  // A huge RTT still gives a frame in repair a deadline that the tick reaches.
  receiver.setRttMs(1e300);
  WireFrame f = frame(1, 3000, false, 0);
  feed(f.data[0]);
  for (int i = 0; i < 100 && !receiver.isInRepair(1); ++i) {
    clock.advanceMs(1000);
    receiver.tick();
  }
  ASSERT_TRUE(receiver.isInRepair(1));
  for (int i = 0; i < 200 && receiver.isInRepair(1); ++i) {
    clock.advanceMs(1000);
    receiver.tick();
  }
  EXPECT_FALSE(receiver.isInRepair(1));
}

}  // namespace
}  // namespace quendix::viewer
