// The receive glue: datagrams of each display slot reach that slot's own receiver, NACKs go
// out as the host reads them and repair-hold events are counted.
#include <gtest/gtest.h>

#include "receiver/ReceiverTestSupport.h"
#include "viewer/ViewerControllerTestSupport.h"

namespace quendix::viewer::test {
namespace {

using viewer::testing::packetise;
using viewer::testing::WireFrame;
using ViewerControllerReceiveTest = ControllerFixture;

// Fills n bytes with seed + 7i modulo 256: seed 1 gives 1, 8, 15 and so on. Each slot number is
// used as a seed, so the frames differ from their first byte and one that reaches the wrong
// receiver is caught by content as well as by length.
std::vector<uint8_t> frameBytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// One call of the sub-display slot. The bytes are copied, so the checks after the loop do not
// depend on the receiver's buffer.
struct SubFrame {
  int logicalId, displayIndex;
  std::vector<uint8_t> bytes;
  bool keyframe;
};

// Sends four frames with the same sequence number through the UDP hooks, slot 0 by the primary
// hook and slots 1 to 3 by the sub-display hook, and expects each back whole from its own path.
TEST_F(ViewerControllerReceiveTest, EachSlotReachesItsOwnReceiver) {
  openSession();
  std::vector<SubFrame> got;
  controller->slots.onSubViewerFrame = [&](int logicalId, int displayIndex, const uint8_t* data,
                                          unsigned size, bool keyframe, int, int) {
    got.push_back({logicalId, displayIndex, {data, data + size}, keyframe});
  };
  std::vector<FinalizedFrame> primary;
  controller->setPrimaryFrameSink([&](FinalizedFrame&& f) { primary.push_back(std::move(f)); });
  {
    std::lock_guard lock(controller->receivePipeline().mutex);
    // Slot 2 maps to display 5, so a logical id passed on in place of the physical index would
    // show up; slots 1 and 3 map to themselves and could not reveal it.
    controller->receivePipeline().logicalToPhysical = {{1, 1}, {2, 5}, {3, 3}};
  }
  const net::ViewerUdpHooks hooks = controller->makeUdpHooks();

  // The same sequence number on every slot: only separate receivers deliver all four.
  std::vector<WireFrame> frames;
  for (uint8_t slot = 0; slot <= 3; ++slot) {
    frames.push_back(packetise(frameBytes(3000 + slot * 100, slot), 0, true, 1));
  }
  // Interleaved by shard: shard 0 of all four slots, then shard 1, then shard 2. A receiver shared
  // between slots would mix the frames. The last round completes them in slot order, which the
  // expected list below relies on.
  for (size_t shard = 0; shard < 3; ++shard) {
    for (uint8_t slot = 0; slot <= 3; ++slot) {
      auto datagram = frames[slot].data[shard];
      // The slot number travels in the top two bits of the first byte: slot 1 adds 0x40, slot 2
      // adds 0x80 and slot 3 adds 0xC0. Two bits hold no more than the slots 0 to 3.
      datagram[0] = static_cast<uint8_t>(datagram[0] | (slot << 6));
      if (slot == 0) {
        hooks.primaryVideo(datagram.data(), datagram.size());
      } else {
        hooks.subDisplayVideo(slot, datagram.data(), datagram.size());
      }
    }
  }
  ASSERT_EQ(primary.size(), 1u);
  EXPECT_EQ(primary[0].bytes, frames[0].bytes);
  EXPECT_EQ(controller->counters().framesOK.load(), 1u);
  ASSERT_EQ(got.size(), 3u);
  // Logical id and physical display of each delivery. Entry i belongs to frames[i + 1], because
  // frames[0] went to the primary sink.
  const std::vector<std::pair<int, int>> expected = {{1, 1}, {2, 5}, {3, 3}};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].logicalId, expected[i].first);
    EXPECT_EQ(got[i].displayIndex, expected[i].second);
    EXPECT_EQ(got[i].bytes, frames[i + 1].bytes);
    EXPECT_TRUE(got[i].keyframe);
  }
  auto& pipeline = controller->receivePipeline();
  // The runtimes and the secondary receivers are shared with the receive path, so they are read
  // under the pipeline's mutex.
  std::lock_guard lock(pipeline.mutex);
  ASSERT_EQ(pipeline.runtimes.size(), 3u);
  EXPECT_EQ(pipeline.runtimes.at(2).displayIndex, 5);
  EXPECT_EQ(pipeline.runtimes.at(3).slot, 3);
  EXPECT_EQ(pipeline.runtimes.at(1).lastPacketMs, clock.steadyMs());
  EXPECT_EQ(pipeline.secondary.size(), 3u);
  EXPECT_EQ(pipeline.secondary.at(2)->display(), 5);
}

// The first byte, 0x40, names slot 1 just as the hook's argument does, so the length of 31 bytes
// is what gets the datagram refused. It must be refused before a runtime or a receiver is created
// for the slot.
TEST_F(ViewerControllerReceiveTest, ShortSubDisplayDatagramIsIgnored) {
  const net::ViewerUdpHooks hooks = controller->makeUdpHooks();
  std::vector<uint8_t> shortOne(31, 0x40);
  hooks.subDisplayVideo(1, shortOne.data(), shortOne.size());
  std::lock_guard lock(controller->receivePipeline().mutex);
  EXPECT_TRUE(controller->receivePipeline().runtimes.empty());
  EXPECT_TRUE(controller->receivePipeline().secondary.empty());
}

// Checks the exact JSON of both forms. A display of -1 leaves displayIndex out of the message,
// while display 2 is written. Sequence 65535 and the index -1 go out unchanged.
TEST_F(ViewerControllerReceiveTest, NackMessagesAndTheirCount) {
  ViewerLogCapture log;
  controller->sendNack(7, {1, 2}, {0}, -1);  // not connected: nothing
  openSession();
  peer().clearSent();
  controller->sendNack(7, {1, 2}, {0}, -1);
  controller->sendNack(65535, {-1}, {-1}, 2);
  EXPECT_EQ(peer().sentOn("input"),
            (std::vector<std::string>{
                R"({"dataIndices":[1,2],"fecIndices":[0],"frameSeq":7,"type":"nack"})",
                R"({"dataIndices":[-1],"displayIndex":2,"fecIndices":[-1],"frameSeq":65535,"type":"nack"})"}));
  // Two, not three: the call made before the session was up is not counted as a NACK.
  EXPECT_EQ(controller->diagnostics().take().nacks, 2u);
  // One line for two sends. It is the one for sequence 65535, whose index lists are {-1}; the NACK
  // that lists single shards writes none.
  EXPECT_EQ(log.count("NACK seq="), 1u);
  EXPECT_TRUE(log.contains("NACK seq=65535 whole=1 physical=2"));
}

// Feeds raw event numbers through the cast. Event 9 has no name, so it is logged as "?" and must
// leave all five counters at one.
TEST_F(ViewerControllerReceiveTest, RepairHoldEventsAreCountedAndNamed) {
  ViewerLogCapture log;
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "REPAIR-HOLD entered seq=10"},      {2, "REPAIR-HOLD recovered seq=10"},
      {3, "REPAIR-HOLD expired-ttl seq=10"},  {4, "REPAIR-HOLD expired-nack seq=10"},
      {5, "REPAIR-HOLD abandoned-concurrent seq=10"}, {9, "REPAIR-HOLD ? seq=10"},
  };
  for (const auto& [event, line] : cases) {
    SCOPED_TRACE(line);
    controller->onRepairHold(static_cast<RepairHoldEvent>(event), 10);
    EXPECT_TRUE(log.contains(line));
  }
  // Taken once, after all the events, so the five counters come from a single sample.
  const DiagSample sample = controller->diagnostics().take();
  EXPECT_EQ(sample.holdEntered, 1u);
  EXPECT_EQ(sample.holdRecovered, 1u);
  EXPECT_EQ(sample.holdExpiredTtl, 1u);
  EXPECT_EQ(sample.holdExpiredNack, 1u);
  EXPECT_EQ(sample.holdAbandonedConcurrent, 1u);
}

}  // namespace
}  // namespace quendix::viewer::test
