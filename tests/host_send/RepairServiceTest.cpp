#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/Logger.h"
#include "host_send/RepairService.h"
#include "host_send/RttEchoListener.h"
#include "host_send/SenderLoopback.h"
#include "net/ByteOrder.h"
#include "net/VideoPacketHeader.h"

namespace quendix::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakePacer;
using testing::frameBytes;
using testing::LoopbackLink;
using testing::receiveAll;

using Datagram = std::vector<uint8_t>;

net::VideoPacketHeader headerOf(const Datagram& d) {
  return *net::VideoPacketHeader::read(d.data(), d.size());
}

// One display's sender, cache and queue on the shared host socket.
struct Display {
  std::shared_ptr<UdpSender> sender;
  std::shared_ptr<RecoveryIdrCache> cache;
  std::shared_ptr<SenderQueue> queue;

  Display(LoopbackLink& link, uint8_t slot) {
    sender = link.makeSender(slot);
    cache = std::make_shared<RecoveryIdrCache>(link.clock, true, slot);
    sender->setFramePacketsSink([cache = cache](FramePackets& p, bool preCache) {
      if (preCache) {
        cache->storeFramePackets(p);
      } else {
        cache->storeFramePackets(std::move(p));
      }
    });
    queue = std::make_shared<SenderQueue>(link.clock, SenderTunables{},
                                          std::make_unique<FakePacer>(link.clock));
    EXPECT_TRUE(queue->attachWithoutThread(sender));
  }

  // Sends one frame; returns what the viewer got.
  std::vector<Datagram> send(LoopbackLink& link, size_t bytes, uint8_t seed,
                             bool keyframe = false) {
    const auto frame = frameBytes(bytes, seed);
    QueuedFrameInfo info;
    info.keyframe = keyframe;
    info.width = 64;
    info.height = 32;
    queue->enqueue(frame.data(), static_cast<uint32_t>(frame.size()), info);
    EXPECT_TRUE(queue->runOnce(0ms));
    return receiveAll(*link.viewer);
  }
};

class RepairServiceTest : public ::testing::Test {
 protected:
  LoopbackLink link;
  Display main{link, 0};
  Display further{link, 1};
  RepairService service{link.clock};

  void SetUp() override {
    ASSERT_TRUE(link.host && link.viewer);
    service.setMainTarget({main.cache, main.queue});
    service.setFurtherTarget(2, {further.cache, further.queue});
  }
};

// A NACK is answered with the cached datagrams, byte for byte, ahead of the next frame.
TEST_F(RepairServiceTest, NackYieldsIdenticalResendsBeforeTheNextFrame) {
  struct Case {
    const char* name;
    json message;
    bool furtherDisplay;
    std::vector<std::pair<bool, uint16_t>> shards;  // (parity, index) in resend order
    int copies;                                     // small repairs are sent twice
  };
  std::vector<std::pair<bool, uint16_t>> whole;
  for (uint16_t i = 0; i < 15; ++i) whole.push_back({false, i});
  for (uint16_t j = 0; j < 5; ++j) whole.push_back({true, j});
  const std::vector<Case> cases = {
      {"main, explicit",
       {{"type", "nack"}, {"frameSeq", 0}, {"dataIndices", {3}}, {"fecIndices", {1}}},
       false,
       {{false, 3}, {true, 1}},
       2},
      {"main, whole frame",
       {{"type", "nack"}, {"frameSeq", 0}, {"dataIndices", {-1}}, {"fecIndices", {-1}}},
       false,
       whole,
       1},
      {"further display, explicit",
       {{"type", "nack"},
        {"frameSeq", 0},
        {"dataIndices", {0}},
        {"fecIndices", json::array()},
        {"displayIndex", 2}},
       true,
       {{false, 0}},
       2},
      {"further display, whole frame",
       {{"type", "nack"},
        {"frameSeq", 0},
        {"dataIndices", {-1}},
        {"fecIndices", {-1}},
        {"displayIndex", 2}},
       true,
       whole,
       1},
  };
  // 20,000 bytes at 33 % parity: k = 15, m = 5.
  std::map<std::pair<bool, uint16_t>, Datagram> originals[2];
  for (const Datagram& d : main.send(link, 20000, 1)) {
    originals[0][{headerOf(d).isParity(), headerOf(d).shardIndex}] = d;
  }
  for (const Datagram& d : further.send(link, 20000, 2)) {
    originals[1][{headerOf(d).isParity(), headerOf(d).shardIndex}] = d;
  }
  ASSERT_EQ(originals[0].size(), 20u);
  ASSERT_EQ(originals[1].size(), 20u);

  uint8_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.clock.advanceMs(1000);  // past the duplicate window of the previous case
    EXPECT_EQ(service.handleNack(c.message), RepairService::Outcome::kQueued);
    Display& display = c.furtherDisplay ? further : main;
    const auto received = display.send(link, 3000, ++seed);
    const auto& source = originals[c.furtherDisplay ? 1 : 0];
    const size_t repairs = c.shards.size() * static_cast<size_t>(c.copies);
    ASSERT_GT(received.size(), repairs);
    size_t n = 0;
    for (const auto& shard : c.shards) {
      for (int copy = 0; copy < c.copies; ++copy, ++n) {
        EXPECT_EQ(received[n], source.at(shard)) << "repair " << n;
      }
    }
    for (; n < received.size(); ++n) EXPECT_NE(headerOf(received[n]).frameSeq, 0u);
  }
}

TEST_F(RepairServiceTest, InvalidNacksQueueNothing) {
  (void)main.send(link, 20000, 1);  // frame 0: k = 15, m = 5
  using O = RepairService::Outcome;
  struct Case {
    const char* name;
    json message;
    O outcome;
  };
  json tooMany = json::array();
  for (int i = 0; i < 1025; ++i) tooMany.push_back(0);
  const std::vector<Case> cases = {
      {"not an object", json::array({1, 2}), O::kInvalid},
      {"no frameSeq", {{"dataIndices", {1}}}, O::kInvalid},
      {"negative frameSeq", {{"frameSeq", -1}, {"dataIndices", {1}}}, O::kInvalid},
      {"frameSeq over 16 bits", {{"frameSeq", 65536}, {"dataIndices", {1}}}, O::kInvalid},
      {"fractional frameSeq", {{"frameSeq", 0.5}, {"dataIndices", {1}}}, O::kInvalid},
      {"text frameSeq", {{"frameSeq", "0"}, {"dataIndices", {1}}}, O::kInvalid},
      {"text displayIndex",
       {{"frameSeq", 0}, {"dataIndices", {1}}, {"displayIndex", "2"}},
       O::kInvalid},
      {"displayIndex -2",
       {{"frameSeq", 0}, {"dataIndices", {1}}, {"displayIndex", -2}},
       O::kInvalid},
      {"unknown display",
       {{"frameSeq", 0}, {"dataIndices", {1}}, {"displayIndex", 7}},
       O::kUnknownDisplay},
      {"-1 inside a list", {{"frameSeq", 0}, {"dataIndices", {-1, 2}}}, O::kInvalid},
      {"data index = k", {{"frameSeq", 0}, {"dataIndices", {15}}}, O::kInvalid},
      {"parity index = m", {{"frameSeq", 0}, {"fecIndices", {5}}}, O::kInvalid},
      {"fractional index", {{"frameSeq", 0}, {"dataIndices", {0.5}}}, O::kInvalid},
      {"list not an array", {{"frameSeq", 0}, {"dataIndices", "1"}}, O::kInvalid},
      {"nothing asked", {{"frameSeq", 0}, {"dataIndices", json::array()}}, O::kInvalid},
      {"too many indices", {{"frameSeq", 0}, {"dataIndices", tooMany}}, O::kInvalid},
      {"frame not cached", {{"frameSeq", 9}, {"dataIndices", {1}}}, O::kNotCached},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service.handleNack(c.message), c.outcome);
  }
  EXPECT_EQ(main.queue->snapshotStats().nackQueueLength, 0u);
  EXPECT_EQ(service.counters().shardsQueued, 0u);
}

TEST_F(RepairServiceTest, DuplicatesAreSuppressedForMaxOfRttAnd50Ms) {
  (void)main.send(link, 20000, 1);
  const json nack = {{"frameSeq", 0}, {"dataIndices", {2}}, {"fecIndices", json::array()}};
  using O = RepairService::Outcome;
  struct Step {
    int64_t advanceMs;
    O outcome;
  };
  auto run = [&](const char* name, int64_t rttMs, const std::vector<Step>& steps) {
    SCOPED_TRACE(name);
    service.setRttMs(rttMs);
    link.clock.advanceMs(1000);
    for (const Step& s : steps) {
      link.clock.advanceMs(s.advanceMs);
      EXPECT_EQ(service.handleNack(nack), s.outcome) << "after +" << s.advanceMs << " ms";
    }
  };
  run("short RTT: 50 ms", 10,
      {{0, O::kQueued}, {0, O::kSuppressed}, {49, O::kSuppressed}, {1, O::kQueued}});
  run("long RTT: the RTT", 200, {{0, O::kQueued}, {199, O::kSuppressed}, {1, O::kQueued}});
  run("absurd RTT: at most 10 s", INT64_MAX,
      {{0, O::kQueued}, {9999, O::kSuppressed}, {1, O::kQueued}});
}

// The largest frames the viewer accepts can be repaired whole: a whole-frame NACK of a
// 1,000-datagram frame (no parity from 255 shards on) is answered with every datagram.
TEST_F(RepairServiceTest, WholeFrameNackOfAThousandDatagramFrameIsAnsweredWhole) {
  link.viewer->setReceiveBuffer(8 << 20);
  // A stamped datagram's repair carries a stamp of its own; the rest is the original.
  const auto unstamped = [](Datagram d) {
    if (headerOf(d).hasWallStamp()) net::storeU64(d.data() + 24, 0);
    return d;
  };
  std::map<uint16_t, Datagram> originals;
  for (const Datagram& d : main.send(link, 1000 * 1400, 1))
    originals[headerOf(d).shardIndex] = unstamped(d);
  ASSERT_EQ(originals.size(), 1000u);
  EXPECT_EQ(service.handleNack({{"frameSeq", 0}, {"dataIndices", {-1}}, {"fecIndices", {-1}}}),
            RepairService::Outcome::kQueued);
  ASSERT_TRUE(main.queue->runOnce(0ms));
  std::map<uint16_t, Datagram> repaired;
  for (const Datagram& d : receiveAll(*link.viewer))
    repaired[headerOf(d).shardIndex] = unstamped(d);
  EXPECT_EQ(repaired, originals);
  EXPECT_EQ(main.queue->snapshotStats().nackDatagramsDropped, 0u);
  EXPECT_EQ(service.counters().shardsQueued, 1000u);
}

// A viewer that asks for everything cached, again and again, gets each shard at most once per
// duplicate window and no more than its repair budget per second.
TEST_F(RepairServiceTest, WholeFrameNackStormStaysWithinTheBudget) {
  std::mutex logMutex;
  std::vector<std::string> budgetLines;
  Logger::instance().setLevel(1);
  Logger::instance().setTestSink([&](int, std::string_view, std::string_view text) {
    std::lock_guard lock(logMutex);
    if (text.starts_with("NACK-REPAIR-BUDGET")) budgetLines.emplace_back(text);
  });
  link.viewer->setReceiveBuffer(8 << 20);
  constexpr int kFrames = 30;
  for (int i = 0; i < kFrames; ++i) {
    // 100,000-byte keyframes: k = 72, m = 72.
    ASSERT_EQ(main.send(link, 100'000, static_cast<uint8_t>(i), true).size(), 144u);
  }
  constexpr size_t kBudgetDatagrams =
      RepairService::kRepairBudgetBytesPerSecond / net::kVideoDatagramBytes;
  ASSERT_GT(size_t{kFrames} * 144, kBudgetDatagrams);  // the storm asks for more than the budget
  auto storm = [&] {
    for (int round = 0; round < 3; ++round) {
      for (int seq = 0; seq < kFrames; ++seq) {
        (void)service.handleNack({{"frameSeq", seq}, {"dataIndices", {-1}}, {"fecIndices", {-1}}});
      }
      link.clock.advanceMs(10);  // all three rounds inside the 50 ms window
    }
    EXPECT_TRUE(main.queue->runOnce(0ms));
    return receiveAll(*link.viewer);
  };
  const std::vector<Datagram> first = storm();
  std::set<std::tuple<uint16_t, bool, uint16_t>> shards;
  for (const Datagram& d : first) {
    const auto h = headerOf(d);
    EXPECT_TRUE(shards.insert({h.frameSeq, h.isParity(), h.shardIndex}).second)
        << "resent twice: frame " << h.frameSeq << " shard " << h.shardIndex;
  }
  EXPECT_EQ(first.size(), kBudgetDatagrams);
  EXPECT_LE(first.size() * net::kVideoDatagramBytes, RepairService::kRepairBudgetBytesPerSecond);
  EXPECT_EQ(main.queue->snapshotStats().nackDatagramsDropped, 0u);
  const RepairService::Counters c = service.counters();
  EXPECT_EQ(c.shardsQueued, kBudgetDatagrams);
  EXPECT_EQ(c.shardsSuppressed, 2 * kBudgetDatagrams);
  EXPECT_EQ(c.shardsOverBudget, 3 * (size_t{kFrames} * 144 - kBudgetDatagrams));
  {
    std::lock_guard lock(logMutex);
    EXPECT_EQ(budgetLines.size(), 1u);  // one line per second
  }

  // A second later the budget is back and the windows have passed: another second's worth.
  link.clock.advanceMs(1000);
  EXPECT_EQ(storm().size(), kBudgetDatagrams);
  Logger::instance().setTestSink({});
  Logger::instance().setLevel(0);
  std::lock_guard lock(logMutex);
  EXPECT_EQ(budgetLines.size(), 2u);
}

// On a narrow path repairs take a share of the governor's budget, not the fixed bound: at
// 2 Mbit/s a quarter is 62,500 bytes a second.
TEST_F(RepairServiceTest, RepairsStayWithinTheShareOfThePathBudget) {
  link.viewer->setReceiveBuffer(8 << 20);
  size_t cached = 0;
  for (int i = 0; i < 3; ++i) cached += main.send(link, 100'000, static_cast<uint8_t>(i)).size();
  const struct {
    double pathBps;
    size_t datagrams;
  } cases[] = {
      {2'000'000, 2'000'000 / 4 / 8 / net::kVideoDatagramBytes},
      {100'000, RepairService::kMinRepairDatagramsPerSecond},  // a keyframe's repair still fits
      {0, RepairService::kRepairBudgetBytesPerSecond / net::kVideoDatagramBytes},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.pathBps);
    link.clock.advanceMs(20000);  // a fresh second, every duplicate window over
    service.setPathBudgetBps(k.pathBps);
    const uint64_t before = service.counters().shardsQueued;
    for (int seq = 0; seq < 3; ++seq) {
      (void)service.handleNack({{"frameSeq", seq}, {"dataIndices", {-1}}, {"fecIndices", {-1}}});
    }
    EXPECT_EQ(service.counters().shardsQueued - before, std::min(k.datagrams, cached));
    ASSERT_TRUE(main.queue->runOnce(0ms));
    (void)receiveAll(*link.viewer);
  }
}

// After the viewer asked for a keyframe it has given up on what came before: NACKs for those
// frames are not served; keyframes and frames sent after the request still are.
TEST_F(RepairServiceTest, FramesTheViewerGaveUpOnAreNotResent) {
  ASSERT_FALSE(main.send(link, 3000, 1, true).empty());  // frame 0, a keyframe
  ASSERT_FALSE(main.send(link, 3000, 2).empty());        // frame 1
  service.noteFramesAbandoned(*main.cache);
  ASSERT_FALSE(main.send(link, 3000, 3).empty());  // frame 2, after the request
  const json nack1 = {{"frameSeq", 1}, {"dataIndices", {0}}, {"fecIndices", json::array()}};
  EXPECT_EQ(service.handleNack(nack1), RepairService::Outcome::kSuppressed);
  EXPECT_EQ(service.counters().abandoned, 1u);
  EXPECT_EQ(
      service.handleNack({{"frameSeq", 0}, {"dataIndices", {0}}, {"fecIndices", json::array()}}),
      RepairService::Outcome::kQueued);
  EXPECT_EQ(
      service.handleNack({{"frameSeq", 2}, {"dataIndices", {0}}, {"fecIndices", json::array()}}),
      RepairService::Outcome::kQueued);
  // Another display's cache is not affected by the main display's request.
  ASSERT_FALSE(further.send(link, 3000, 4).empty());
  EXPECT_EQ(service.handleNack({{"frameSeq", 0},
                                {"dataIndices", {0}},
                                {"fecIndices", json::array()},
                                {"displayIndex", 2}}),
            RepairService::Outcome::kQueued);
}

// A repair of a stamped datagram leaves with a stamp of its own, kept with the time it leaves,
// not the first send's: its echo measures the path, not the wait for the NACK. Everything else
// is resent as it was, and the sender knows the new stamp as a repair's.
TEST_F(RepairServiceTest, RepairsOfStampedDatagramsLeaveWithAFreshStamp) {
  Datagram original;
  for (int f = 0; f < 20 && original.empty(); ++f) {
    for (const Datagram& d : main.send(link, 30 * net::kVideoShardBytes, static_cast<uint8_t>(f))) {
      if (headerOf(d).hasWallStamp()) original = d;
    }
  }
  ASSERT_FALSE(original.empty());
  const net::VideoPacketHeader first = headerOf(original);
  link.clock.advanceMs(400);  // the viewer missed it, asked, and the NACK came back
  ASSERT_EQ(service.handleNack({{"frameSeq", first.frameSeq},
                                {"dataIndices", {first.shardIndex}},
                                {"fecIndices", json::array()}}),
            RepairService::Outcome::kQueued);
  ASSERT_TRUE(main.queue->runOnce(0ms));
  const std::vector<Datagram> repairs = receiveAll(*link.viewer);
  ASSERT_FALSE(repairs.empty());
  for (const Datagram& repair : repairs) {
    const net::VideoPacketHeader h = headerOf(repair);
    ASSERT_TRUE(h.hasWallStamp());
    EXPECT_NE(h.hashOrStamp, 0u);
    EXPECT_NE(h.hashOrStamp, first.hashOrStamp);
    Datagram same = repair;
    net::storeU64(same.data() + 24, first.hashOrStamp);
    EXPECT_EQ(same, original);
  }
  // The host's listener takes both echoes as RTT samples; only the first send's counts as a
  // datagram that crossed the path.
  RttEchoListener listener(main.sender);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<uint64_t> echoed;
  ASSERT_TRUE(listener.start([&](uint64_t stamp, uint64_t) {
    std::lock_guard lock(mutex);
    echoed.push_back(stamp);
    cv.notify_all();
  }));
  for (const uint64_t stamp : {headerOf(repairs[0]).hashOrStamp, first.hashOrStamp}) {
    Datagram reply(24, 0);
    reply[0] = 'R';
    net::storeU64(reply.data() + 8, stamp);
    ASSERT_EQ(link.viewer->sendTo(*link.host->localAddress(), reply),
              platform::UdpSocket::SendStatus::kOk);
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return echoed.size() >= 2; }));
  }
  EXPECT_EQ(listener.repliesAccepted(), 1u);
  EXPECT_EQ(listener.repliesToRepairs(), 1u);
  listener.stop();
  // The send times behind the two stamps: the repair's is the NACK's wait later.
  std::lock_guard lock(mutex);
  ASSERT_EQ(echoed.size(), 2u);
  EXPECT_GE(echoed[0], echoed[1] + 400);
  EXPECT_LE(echoed[0], static_cast<uint64_t>(link.clock.wallMs()));
}

// Past its bound the duplicate table loses its oldest live entries, never all of them: the
// newest requests stay suppressed.
TEST_F(RepairServiceTest, DuplicateTableEvictsTheOldestNeverEverything) {
  constexpr int kFrames = 9;  // 9 x 1,024 keys, over the 8,192 bound by one frame
  for (int i = 0; i < kFrames; ++i) (void)main.send(link, 1024 * 1400, static_cast<uint8_t>(i));
  service.setRttMs(10000);  // every key stays live through the test
  const auto whole = [](int seq) { return json{{"frameSeq", seq}, {"dataIndices", {-1}}}; };
  using O = RepairService::Outcome;
  for (int seq = 0; seq < kFrames; ++seq) {
    link.clock.advanceMs(1000);  // a fresh second of budget for each frame
    ASSERT_EQ(service.handleNack(whole(seq)), O::kQueued) << seq;
  }
  EXPECT_EQ(service.counters().suppressEvicted, 1024u);
  link.clock.advanceMs(100);
  EXPECT_EQ(service.handleNack(whole(kFrames - 1)), O::kSuppressed);  // the newest
  EXPECT_EQ(service.handleNack(whole(1)), O::kSuppressed);            // the oldest kept
  EXPECT_EQ(service.handleNack(whole(0)), O::kQueued);                // evicted
}

// Sends frames of 20 data datagrams (a stamp every fifth) until the viewer has seen `count`
// stamped datagrams; returns their stamps in order, and in `sentAt` when each left.
std::vector<uint64_t> sentStamps(UdpSender& sender, LoopbackLink& link, size_t count,
                                 std::vector<int64_t>* sentAt = nullptr) {
  std::vector<uint64_t> stamps;
  for (int f = 0; f < 100 && stamps.size() < count; ++f) {
    link.clock.advanceMs(5);
    const int64_t now = link.clock.wallMs();
    const Datagram frame = frameBytes(20 * net::kVideoShardBytes, static_cast<uint8_t>(f));
    FecSendParams params;
    sender.sendFrameWithFec(frame.data(), static_cast<uint32_t>(frame.size()), false, 64, 64, 0,
                            params);
    for (const Datagram& d : receiveAll(*link.viewer)) {
      const net::VideoPacketHeader h = headerOf(d);
      if (!h.hasWallStamp()) continue;
      stamps.push_back(h.hashOrStamp);
      if (sentAt != nullptr) sentAt->push_back(now);
    }
  }
  return stamps;
}

// Only the peer's echoes of stamps the sender sent count, each once: a stranger's, a made-up
// stamp and a second echo of one stamp are not the path's.
TEST(RttEchoListenerTest, AcceptsEchoesOfItsOwnStampsOnlyFromThePeer) {
  LoopbackLink link;
  auto stranger = testing::boundLoopback();
  ASSERT_TRUE(link.host && link.viewer && stranger);
  auto sender = link.makeSender();
  std::vector<int64_t> sentAt;
  const std::vector<uint64_t> stamps = sentStamps(*sender, link, 3, &sentAt);
  ASSERT_EQ(stamps.size(), 3u);
  const auto at = [&](size_t i) { return static_cast<uint64_t>(sentAt[i]); };
  RttEchoListener listener(sender);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, uint64_t>> replies;
  ASSERT_TRUE(listener.start([&](uint64_t stamp, uint64_t viewerMs) {
    std::lock_guard lock(mutex);
    replies.emplace_back(stamp, viewerMs);
    cv.notify_all();
  }));
  auto reply = [](size_t size, uint64_t stamp, uint64_t viewerMs) {
    Datagram d(size, 0);
    d[0] = 'R';
    net::storeU64(d.data() + 8, stamp);
    if (size >= 24) net::storeU64(d.data() + 16, viewerMs);
    return d;
  };
  const auto host = *link.host->localAddress();
  const auto send = [&](platform::UdpSocket& from, const Datagram& d) {
    return from.sendTo(host, d) == platform::UdpSocket::SendStatus::kOk;
  };
  ASSERT_TRUE(send(*stranger, reply(24, stamps[0], 2)));
  ASSERT_TRUE(send(*link.viewer, reply(20, stamps[0], 4)));
  ASSERT_TRUE(send(*link.viewer, reply(24, stamps[0], 1767225600123ull)));
  ASSERT_TRUE(send(*link.viewer, reply(16, stamps[1], 6)));
  ASSERT_TRUE(send(*link.viewer, reply(24, 0x1122334455667788ull, 7)));  // made up
  ASSERT_TRUE(send(*link.viewer, reply(24, stamps[0], 8)));              // echoed twice
  ASSERT_TRUE(send(*link.viewer, reply(24, stamps[2], 9)));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return replies.size() >= 3; }));
    // The callback gets each stamp's send time.
    EXPECT_EQ(replies[0], (std::pair<uint64_t, uint64_t>{at(0), 1767225600123ull}));
    EXPECT_EQ(replies[1], (std::pair<uint64_t, uint64_t>{at(1), 0}));
    EXPECT_EQ(replies[2], (std::pair<uint64_t, uint64_t>{at(2), 9}));
  }
  // Everything before the last reply has been read by now.
  EXPECT_EQ(listener.repliesFromOthers(), 1u);
  EXPECT_EQ(listener.repliesWithUnknownStamps(), 2u);
  EXPECT_EQ(listener.repliesAccepted(), 3u);
  listener.stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(replies.size(), 3u);
}

// The callback may stop or destroy its listener; the thread is let go and ends on its own.
TEST(RttEchoListenerTest, SelfStopFromTheCallback) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed from the callback" : "stopped from the callback");
    LoopbackLink link;
    ASSERT_TRUE(link.host && link.viewer);
    auto sender = link.makeSender();
    const std::vector<uint64_t> stamps = sentStamps(*sender, link, 1);
    ASSERT_EQ(stamps.size(), 1u);
    auto listener = std::make_unique<RttEchoListener>(sender);
    std::promise<void> called;
    ASSERT_TRUE(listener->start([&](uint64_t, uint64_t) {
      if (destroy) {
        listener.reset();
      } else {
        listener->stop();
      }
      called.set_value();
    }));
    Datagram reply(24, 0);
    reply[0] = 'R';
    net::storeU64(reply.data() + 8, stamps[0]);
    ASSERT_EQ(link.viewer->sendTo(*link.host->localAddress(), reply),
              platform::UdpSocket::SendStatus::kOk);
    ASSERT_EQ(called.get_future().wait_for(5s), std::future_status::ready);
    if (!destroy) listener.reset();  // from another thread now: joins nothing
    for (int i = 0; i < 500 && sender.use_count() > 1; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(sender.use_count(), 1);
  }
}

TEST(RttEchoReplyTest, Parse) {
  Datagram d(24, 0);
  d[0] = 'R';
  EXPECT_TRUE(RttEchoReply::parse(d));
  d[0] = 'X';
  EXPECT_FALSE(RttEchoReply::parse(d));
  EXPECT_FALSE(RttEchoReply::parse(Datagram(20, 'R')));
}

}  // namespace
}  // namespace quendix::host
