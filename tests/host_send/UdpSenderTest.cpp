#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "host_send/UdpSender.h"
#include "net/ReedSolomon.h"
#include "net/ScalarReedSolomon.h"
#include "net/VideoPacketHeader.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

using net::kVideoDatagramBytes;
using net::kVideoShardBytes;
using net::VideoPacketHeader;
using platform::FakeClock;
using platform::FakeEnv;
using platform::SocketAddress;
using platform::UdpSocket;

// Moves the fake clock instead of sleeping, so paced frames take no real time and their due
// times can be read off the clock.
class FakePacer : public Pacer {
 public:
  explicit FakePacer(FakeClock& clock) : Pacer(clock), fake_(clock) {}

 protected:
  void sleepUs(int64_t us) override { fake_.advanceUs(us); }
  void relax() override { fake_.advanceUs(1); }

 private:
  FakeClock& fake_;
};

// A loopback socket that the sender sends to.
struct Receiver {
  Receiver() : socket(UdpSocket::open()) {
    EXPECT_TRUE(socket->bind(*SocketAddress::parse("127.0.0.1", 0)));
    socket->setReceiveBuffer(4 << 20);
    address = *socket->localAddress();
  }

  struct Arrival {
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Arrival> receive(size_t count, std::chrono::milliseconds timeout) {
    std::vector<Arrival> out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<uint8_t> buffer(2048);
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
      if (!socket->waitReadable(std::chrono::milliseconds(50))) continue;
      for (;;) {
        const auto r = socket->recvFrom(buffer);
        if (r.status != UdpSocket::RecvStatus::kOk) break;
        out.push_back(
            {{buffer.begin(), buffer.begin() + r.size}, std::chrono::steady_clock::now()});
      }
    }
    return out;
  }

  std::unique_ptr<UdpSocket> socket;
  SocketAddress address;
};

// Captures log lines of the "FEC" tag.
struct LogCapture {
  explicit LogCapture(int level) {
    Logger::instance().setLevel(level);
    Logger::instance().setTestSink([this](int, std::string_view tag, std::string_view text) {
      std::lock_guard lock(mutex);
      if (tag == "FEC") lines.emplace_back(text);
    });
  }
  ~LogCapture() {
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
  }
  std::vector<std::string> matching(const std::string& prefix) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

std::vector<uint8_t> randomFrame(size_t bytes, std::mt19937& rng) {
  std::vector<uint8_t> frame(bytes);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& b : frame) b = static_cast<uint8_t>(byte(rng));
  return frame;
}

class UdpSenderTest : public ::testing::Test {
 protected:
  void SetUp() override { makeSender(); }

  void makeSender() {
    sender = std::make_unique<UdpSender>(clock, env, std::make_unique<FakePacer>(clock));
    sendSocket = UdpSocket::open();
    ASSERT_TRUE(sendSocket->bind(*SocketAddress::parse("127.0.0.1", 0)));
    sender->setSocket(sendSocket);
    sender->setPeer(receiver.address);
  }

  // Sends one frame and returns its parameter block.
  FecSendParams send(const std::vector<uint8_t>& frame, bool keyframe, uint32_t budgetUs = 0,
                     bool recoveryIdr = false) {
    FecSendParams params;
    params.frameBudgetUs = budgetUs;
    params.recoveryIdr = recoveryIdr;
    sender->sendFrameWithFec(frame.data(), static_cast<uint32_t>(frame.size()), keyframe, 1920,
                             1080, 16.5, params);
    return params;
  }

  // Keeps every frame's datagrams as the recovery cache would receive them.
  void captureFrames() {
    sender->setFramePacketsSink([this](FramePackets& packets, bool preCache) {
      frames.push_back(packets);
      preCacheFlags.push_back(preCache);
    });
  }

  FakeClock clock;
  FakeEnv env;
  Receiver receiver;
  std::shared_ptr<UdpSocket> sendSocket;
  std::unique_ptr<UdpSender> sender;
  std::vector<FramePackets> frames;
  std::vector<bool> preCacheFlags;
};

TEST_F(UdpSenderTest, ShardCounts) {
  struct Case {
    const char* name;
    uint32_t bytes;
    bool keyframe;
    uint32_t fecPercent;
    uint16_t k, m;
  };
  const Case cases[] = {
      {"one shard: coefficient-1 parity", 1400, false, 33, 1, 1},
      {"1401 bytes: two shards, minimum two parity", 1401, false, 33, 2, 2},
      {"fecPercent 0 still protects", 14000, false, 0, 10, 2},
      {"fecPercent 14 -> d=10", 28000, false, 14, 20, 2},
      {"fecPercent 15 -> d=7", 28000, false, 15, 20, 3},
      {"fecPercent 25 -> d=4", 28000, false, 25, 20, 5},
      {"fecPercent 33 -> d=3", 28000, false, 33, 20, 7},
      {"fecPercent 50 -> d=2", 28000, false, 50, 20, 10},
      {"large P-frame follows fecPercent", 60000, false, 33, 43, 15},
      {"keyframe of 100 shards", 140000, true, 33, 100, 100},
      {"keyframe of 200 shards: k + m = 255", 280000, true, 33, 200, 55},
      {"254 shards: one parity shard", 355600, true, 33, 254, 1},
      {"255 shards: no parity", 357000, true, 33, 255, 0},
      {"empty frame", 0, false, 33, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender->controls().fecPercent = c.fecPercent;
    const FecSendParams p = send(std::vector<uint8_t>(c.bytes, 0x5A), c.keyframe);
    EXPECT_EQ(p.dataShards, c.k);
    EXPECT_EQ(p.parityShards, c.m);
    EXPECT_EQ(p.totalPackets, c.k + c.m >= 2 ? uint32_t{c.k} + c.m : 0u);
  }
}

TEST_F(UdpSenderTest, LegacySwitchGivesLargePFramesFullParity) {
  env.set("QUENDIX_LEGACY_LARGE_PFRAME_FULL_FEC", "1");
  makeSender();
  EXPECT_EQ(send(std::vector<uint8_t>(60000), false).parityShards, 43);
  EXPECT_EQ(send(std::vector<uint8_t>(50000), false).parityShards, 12);  // not large
}

TEST_F(UdpSenderTest, SwitchParsing) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool transport, legacy, precache;
  };
  const Case cases[] = {
      {"unset", {}, true, false, true},
      {"empty",
       {{"QUENDIX_RECOVERY_IDR_TRANSPORT_V2", ""},
        {"QUENDIX_LEGACY_LARGE_PFRAME_FULL_FEC", ""},
        {"QUENDIX_NACK_PRECACHE_LARGE_PFRAME", ""}},
       true,
       false,
       true},
      {"off words",
       {{"QUENDIX_RECOVERY_IDR_TRANSPORT_V2", "off"},
        {"QUENDIX_LEGACY_LARGE_PFRAME_FULL_FEC", "0x"},
        {"QUENDIX_NACK_PRECACHE_LARGE_PFRAME", "00"}},
       false,
       false,
       false},
      {"false / other",
       {{"QUENDIX_RECOVERY_IDR_TRANSPORT_V2", "false"},
        {"QUENDIX_LEGACY_LARGE_PFRAME_FULL_FEC", "yes"},
        {"QUENDIX_NACK_PRECACHE_LARGE_PFRAME", "no"}},
       false,
       true,
       true},
      {"0 but not exact", {{"QUENDIX_RECOVERY_IDR_TRANSPORT_V2", "0 "}}, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv e;
    for (const auto& [name, value] : c.vars) e.set(name, value);
    const SenderSwitches s = SenderSwitches::read(e);
    EXPECT_EQ(s.recoveryIdrTransportV2, c.transport);
    EXPECT_EQ(s.legacyLargePFrameFullFec, c.legacy);
    EXPECT_EQ(s.nackPrecacheLargePFrame, c.precache);
  }
}

// k = 10, m = 4 on the wire: the interleaved order, and every byte of every datagram against
// the header table, the zero-padded frame and the scalar parity oracle.
TEST_F(UdpSenderTest, DatagramsOnTheWireByteForByte) {
  std::mt19937 rng(3);
  const std::vector<uint8_t> frame = randomFrame(13999, rng);
  sender->setDisplaySlot(2);
  const FecSendParams p = send(frame, false);
  ASSERT_EQ(p.dataShards, 10);
  ASSERT_EQ(p.parityShards, 4);
  const auto got = receiver.receive(14, std::chrono::seconds(5));
  ASSERT_EQ(got.size(), 14u);

  std::vector<std::vector<uint8_t>> data(10, std::vector<uint8_t>(kVideoShardBytes, 0));
  for (size_t i = 0; i < frame.size(); ++i)
    data[i / kVideoShardBytes][i % kVideoShardBytes] = frame[i];
  std::vector<std::vector<uint8_t>> parity(4, std::vector<uint8_t>(kVideoShardBytes));
  std::vector<const uint8_t*> dataPtrs;
  std::vector<uint8_t*> parityPtrs;
  for (auto& d : data) dataPtrs.push_back(d.data());
  for (auto& pa : parity) parityPtrs.push_back(pa.data());
  oracle::scalarEncode(10, 4, kVideoShardBytes, dataPtrs.data(), parityPtrs.data());

  const char* order[] = {"D0", "D1", "D2", "P0", "D3", "D4", "D5",
                         "P1", "D6", "D7", "D8", "P2", "D9", "P3"};
  for (size_t n = 0; n < 14; ++n) {
    SCOPED_TRACE(order[n]);
    const bool isParity = order[n][0] == 'P';
    const int index = order[n][1] - '0';
    std::vector<uint8_t> expected(kVideoDatagramBytes);
    VideoPacketHeader h;
    h.flags = static_cast<uint8_t>((2 << 6) | (isParity ? net::kVideoFlagParity : 0));
    h.parityScheme = 0;
    h.shardIndex = static_cast<uint16_t>(index);
    h.dataShards = 10;
    h.parityShards = 4;
    h.width = 1920;
    h.height = 1080;
    h.ptsMs = 16.5;
    h.frameSeq = 0;
    h.lastShardBytes = 13999 - 9 * 1400;
    h.hashOrStamp = net::fnv1a64(frame.data(), frame.size());
    h.write(expected.data());
    const auto& payload = isParity ? parity[index] : data[index];
    std::copy(payload.begin(), payload.end(), expected.begin() + net::kVideoHeaderBytes);
    EXPECT_TRUE(got[n].bytes == expected);
  }
  EXPECT_EQ(net::fnv1a64(reinterpret_cast<const uint8_t*>("a"), 1), 0xaf63dc4c8601ec8cull);
}

TEST_F(UdpSenderTest, SingleShardFrameSendsDataThenEqualParity) {
  const std::vector<uint8_t> frame = {1, 2, 3};
  const FecSendParams p = send(frame, true);
  EXPECT_EQ(p.totalPackets, 2u);
  auto got = receiver.receive(2, std::chrono::seconds(5));
  ASSERT_EQ(got.size(), 2u);
  const auto d0 = *VideoPacketHeader::read(got[0].bytes.data(), got[0].bytes.size());
  const auto p0 = *VideoPacketHeader::read(got[1].bytes.data(), got[1].bytes.size());
  EXPECT_EQ(d0.flags, net::kVideoFlagKeyframe);
  EXPECT_EQ(p0.flags, net::kVideoFlagKeyframe | net::kVideoFlagParity);
  EXPECT_EQ(d0.lastShardBytes, 3);
  EXPECT_TRUE(std::equal(got[0].bytes.begin() + 32, got[0].bytes.end(), got[1].bytes.begin() + 32));
}

// Every 100th data datagram, counted across frames, carries an echo stamp instead of the hash;
// parity never does. The stamp is a token the sender keeps the send time of.
TEST_F(UdpSenderTest, WallStampOnEveryHundredthDataDatagram) {
  captureFrames();
  clock.setWallMs(1'800'000'000'123);
  std::mt19937 rng(5);
  const std::vector<uint8_t> frame = randomFrame(30 * 1400, rng);  // 30 data shards
  for (int f = 0; f < 7; ++f) send(frame, false);
  const uint64_t hash = net::fnv1a64(frame.data(), frame.size());

  std::vector<std::pair<int, int>> stamped;  // (frame, data index)
  for (size_t f = 0; f < frames.size(); ++f) {
    for (size_t i = 0; i < frames[f].data.size(); ++i) {
      const auto h = *VideoPacketHeader::read(frames[f].data[i].data(), 32);
      if (h.hasWallStamp()) {
        stamped.emplace_back(static_cast<int>(f), static_cast<int>(i));
        EXPECT_EQ(h.frameSeq, f);
        EXPECT_EQ(h.flags, net::kVideoFlagWallStamp);
      } else {
        EXPECT_EQ(h.hashOrStamp, hash);
      }
    }
    for (const auto& datagram : frames[f].parity) {
      const auto h = *VideoPacketHeader::read(datagram.data(), 32);
      EXPECT_FALSE(h.hasWallStamp());
      EXPECT_EQ(h.hashOrStamp, hash);
    }
  }
  // 30 per frame: the 100th is frame 3's tenth, the 200th frame 6's twentieth.
  EXPECT_EQ(stamped, (std::vector<std::pair<int, int>>{{3, 9}, {6, 19}}));

  // On the wire: two distinct tokens, neither the wall clock, each known once with its send
  // time.
  size_t total = 0;
  for (const FramePackets& f : frames) total += f.data.size() + f.parity.size();
  const auto arrivals = receiver.receive(total, std::chrono::seconds(5));
  ASSERT_EQ(arrivals.size(), total);
  std::vector<uint64_t> tokens;
  for (const auto& a : arrivals) {
    const auto h = *VideoPacketHeader::read(a.bytes.data(), 32);
    if (h.hasWallStamp()) tokens.push_back(h.hashOrStamp);
  }
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens[0], tokens[1]);
  for (const uint64_t token : tokens) {
    EXPECT_NE(token, 0u);
    EXPECT_NE(token, 1'800'000'000'123u);
    bool repair = true;
    int64_t sentAt = 0;
    EXPECT_TRUE(sender->takeEchoedStamp(token, &repair, &sentAt));
    EXPECT_FALSE(repair);
    EXPECT_EQ(sentAt, 1'800'000'000'123);
  }
}

// A keyframe is built whole before it goes out (for the repair cache) and then paced: its
// stamp must stand for the time it left, not the time it was built, or the echo measures the
// host's own pacing as the path's delay.
TEST_F(UdpSenderTest, PrebuiltFramesAreStampedWhenTheyLeave) {
  captureFrames();
  clock.setWallMs(1'800'000'000'000);
  sender->controls().fps = 0;                    // the plain pace, however long the frame
  sender->controls().pacingRateBps = 1'145'600;  // one datagram every 10 ms
  std::mt19937 rng(9);
  const std::vector<uint8_t> frame = randomFrame(120 * 1400, rng);
  const int64_t start = clock.wallMs();
  send(frame, true);
  ASSERT_TRUE(preCacheFlags.at(0));
  const size_t total = frames.at(0).data.size() + frames.at(0).parity.size();
  const auto arrivals = receiver.receive(total, std::chrono::seconds(5));
  ASSERT_EQ(arrivals.size(), total);
  int stamps = 0;
  for (size_t n = 0; n < arrivals.size(); ++n) {
    const auto h = *VideoPacketHeader::read(arrivals[n].bytes.data(), 32);
    if (!h.hasWallStamp()) continue;
    ++stamps;
    // The fake wall clock drops the sub-millisecond part of each pacing step (about 1 ms of
    // every 10): near, not exact.
    const int64_t due = start + static_cast<int64_t>(n) * 10;
    int64_t sentAt = 0;
    ASSERT_TRUE(sender->takeEchoedStamp(h.hashOrStamp, nullptr, &sentAt));
    EXPECT_GE(sentAt, start + static_cast<int64_t>(n) * 8)
        << "datagram " << n << " left about " << due - start << " ms after the frame was built";
    EXPECT_LE(sentAt, due + 1);
  }
  EXPECT_EQ(stamps, 1);
}

TEST_F(UdpSenderTest, FrameReassemblesAndRebuildsFromLoopback) {
  const uint32_t seed = std::random_device{}();
  std::printf("random seed: %u\n", seed);
  std::mt19937 rng(seed);
  const std::vector<uint8_t> frame =
      randomFrame(std::uniform_int_distribution<size_t>(20000, 80000)(rng), rng);
  const FecSendParams p = send(frame, false);
  const uint32_t k = p.dataShards, m = p.parityShards;
  auto got = receiver.receive(k + m, std::chrono::seconds(5));
  ASSERT_EQ(got.size(), k + m);

  std::vector<std::vector<uint8_t>> data(k), parity(m);
  uint16_t lastShardBytes = 0;
  for (const auto& a : got) {
    const auto h = *VideoPacketHeader::read(a.bytes.data(), a.bytes.size());
    ASSERT_EQ(h.frameSeq, p.frameSeq);
    lastShardBytes = h.lastShardBytes;
    (h.isParity() ? parity : data)[h.shardIndex].assign(a.bytes.begin() + 32, a.bytes.end());
  }
  // Lose as many data shards as there is parity, then rebuild them.
  std::vector<const uint8_t*> dataPtrs(k), parityPtrs(m);
  std::vector<int> lost;
  for (uint32_t i = 0; i < k; ++i) {
    dataPtrs[i] = data[i].data();
    if (lost.size() < m && i % 2 == 1) lost.push_back(static_cast<int>(i));
  }
  for (int i : lost) dataPtrs[i] = nullptr;
  for (uint32_t j = 0; j < m; ++j) parityPtrs[j] = parity[j].data();
  std::vector<std::vector<uint8_t>> rebuilt(lost.size(), std::vector<uint8_t>(kVideoShardBytes));
  std::vector<uint8_t*> out;
  for (auto& r : rebuilt) out.push_back(r.data());
  ASSERT_TRUE(net::ReedSolomon::rebuild(static_cast<int>(k), static_cast<int>(m), kVideoShardBytes,
                                        dataPtrs.data(), parityPtrs.data(), out.data()));
  for (size_t n = 0; n < lost.size(); ++n) data[lost[n]] = rebuilt[n];

  std::vector<uint8_t> assembled;
  for (uint32_t i = 0; i < k; ++i) {
    const size_t take = i + 1 < k ? kVideoShardBytes : lastShardBytes;
    assembled.insert(assembled.end(), data[i].begin(), data[i].begin() + take);
  }
  EXPECT_TRUE(assembled == frame);
}

// The pacing plan on the fake clock: 20 datagrams whose wire time (30,000 us) exceeds the
// 16,666 us budget are spread over the budget, the last one due exactly at its end.
TEST_F(UdpSenderTest, PacingPlanAndBudgetCap) {
  sender->controls().fps = 20;                   // 50 ms frames: the wire time fits
  sender->controls().pacingRateBps = 7'637'333;  // 20 datagrams take 30,000 us
  const std::vector<uint8_t> frame(15 * 1400);   // k = 15, m = 5
  const int64_t before = clock.steadyUs();
  FecSendParams p = send(frame, false, 16'666);
  EXPECT_EQ(p.totalPackets, 20u);
  EXPECT_EQ(p.wireUs, 30'000u);
  EXPECT_EQ(p.interPacketUs, 877u);
  EXPECT_TRUE(p.capped);
  EXPECT_NEAR(clock.steadyUs() - before, 16'666, 1);

  const int64_t uncappedStart = clock.steadyUs();
  p = send(frame, false, 40'000);
  EXPECT_FALSE(p.capped);
  EXPECT_EQ(p.interPacketUs, 1578u);  // 30,000 / 19
  EXPECT_NEAR(clock.steadyUs() - uncappedStart, 30'000, 1);

  // Rate 0 and a probe both mean no spacing at all.
  sender->controls().pacingRateBps = 0;
  int64_t start = clock.steadyUs();
  p = send(frame, false);
  EXPECT_EQ(p.totalPackets, 20u);
  EXPECT_EQ(p.wireUs, 0u);
  EXPECT_EQ(clock.steadyUs(), start);
  sender->controls().pacingRateBps = 1'000'000;
  sender->controls().probePaused = true;
  start = clock.steadyUs();
  send(frame, false);
  EXPECT_EQ(clock.steadyUs(), start);
}

// A frame whose wire time at the pace exceeds 85 % of its frame interval would hold the next
// frame back: it is sent faster, to end within that share, but never above twice the pace nor
// above what the path is known to carry; with the path's rate unknown it keeps the pace (a
// keyframe burst into a short buffer is a keyframe lost).
TEST_F(UdpSenderTest, AFrameLongerThanItsIntervalIsSentFasterUpToWhatThePathCarries) {
  const std::vector<uint8_t> frame(15 * 1400);  // 20 datagrams
  const struct {
    uint32_t fps;
    uint32_t rateBps;
    uint32_t pathBps;
    int64_t wantSpanUs;
  } cases[] = {
      {30, 7'637'333, 20'000'000, 28'333},   // 30,000 us of wire in a 33,333 us frame: 85 % of it
      {60, 7'637'333, 20'000'000, 15'000},   // 30,000 us in a 16,667 us frame: twice the pace
      {60, 7'637'333, 10'000'000, 22'910},   // the path carries 1.31 times the pace: no faster
      {60, 7'637'333, 0, 30'000},            // the path's rate unknown: the pace
      {30, 11'456'000, 20'000'000, 20'000},  // 20,000 us: fits, paced as planned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.fps << " fps at " << c.rateBps << " bit/s, path " << c.pathBps);
    sender->controls().fps = c.fps;
    sender->controls().pacingRateBps = c.rateBps;
    sender->controls().pathRateBps = c.pathBps;
    const int64_t start = clock.steadyUs();
    const FecSendParams p = send(frame, false);
    EXPECT_FALSE(p.capped);
    EXPECT_NEAR(clock.steadyUs() - start, c.wantSpanUs, 2);
    EXPECT_NEAR(p.interPacketUs, c.wantSpanUs / 19, 1);
  }
}

// On the real clock and loopback: a 100-shard frame is spread over about its planned wire time.
TEST(UdpSenderLoopbackTest, PacedSpanOfHundredShardFrame) {
  Receiver receiver;
  UdpSender sender;
  auto socket = std::shared_ptr<UdpSocket>(UdpSocket::open());
  ASSERT_TRUE(socket->bind(*SocketAddress::parse("127.0.0.1", 0)));
  sender.setSocket(socket);
  sender.setPeer(receiver.address);
  sender.controls().pacingRateBps = 76'800'000;  // 134 datagrams in about 20 ms
  const std::vector<uint8_t> frame(100 * 1400, 7);
  FecSendParams params;
  std::jthread sending([&] {
    sender.sendFrameWithFec(frame.data(), static_cast<uint32_t>(frame.size()), false, 64, 64, 0,
                            params);
  });
  auto got = receiver.receive(134, std::chrono::seconds(10));
  sending.join();
  ASSERT_EQ(params.totalPackets, 134u);
  ASSERT_EQ(got.size(), 134u);
  const double spanUs =
      std::chrono::duration<double, std::micro>(got.back().at - got.front().at).count();
  std::printf("planned %u us, received over %.0f us\n", params.wireUs, spanUs);
  // Due times are absolute, so the burst can never be shorter than planned on the sender's side.
  // The receiver's span carries its own scheduling delays (a descheduled receiver reads the whole
  // burst at once), so only a loose upper bound holds there.
  EXPECT_GE(sender.counters().sendUsTotal.load(), params.wireUs - 1);
  EXPECT_LT(spanUs, 5.0 * params.wireUs + 200'000);
}

// Every datagram fails (a broadcast address without the broadcast option): the frame is still
// attempted in full, errors are counted, a keyframe is requested, and the streak ends with the
// first clean frame.
TEST_F(UdpSenderTest, SendErrorsAndErrorStreak) {
  LogCapture log(2);
  sender->setPeer(*SocketAddress::parse("255.255.255.255", 9));
  const std::vector<uint8_t> frame(5000);  // k = 4, m = 2
  send(frame, false);
  send(frame, false);
  EXPECT_EQ(sender->counters().sendErrors.load(), 12u);
  EXPECT_EQ(sender->counters().packetsSent.load(), 12u);
  EXPECT_TRUE(sender->controls().idrRecoveryRequested.load());
  const auto sendLines = log.matching("SEND seq=");
  ASSERT_EQ(sendLines.size(), 2u);
  EXPECT_EQ(sendLines[0].rfind("SEND seq=0 ERRORS=6/6 (retry_ok=0) k=4 m=2 bytes=5000 WSA=", 0),
            0u);

  sender->setPeer(receiver.address);
  clock.advanceMs(40);
  send(frame, false);
  EXPECT_EQ(sender->counters().sendErrors.load(), 12u);
  EXPECT_EQ(log.matching("SEND-ERROR BURST ended"),
            std::vector<std::string>{
                "SEND-ERROR BURST ended: 2 consecutive error frames over 40ms (total errors=12)"});
  EXPECT_EQ(receiver.receive(6, std::chrono::seconds(5)).size(), 6u);
}

TEST_F(UdpSenderTest, StatisticsAndByteWindow) {
  const std::vector<uint8_t> frame(14000);  // k = 10, m = 4
  send(frame, false);                       // opens a window (the clock is more than 1 s past zero)
  send(frame, false);
  const SenderCounters& c = sender->counters();
  EXPECT_EQ(c.framesSent.load(), 2u);
  EXPECT_EQ(c.packetsSent.load(), 28u);
  EXPECT_EQ(c.bytesSent.load(), 28u * 1432);
  EXPECT_EQ(c.dataBytesSent.load(), 20u * 1432);
  EXPECT_EQ(c.dataDatagramsOut.load(), 20u);
  EXPECT_EQ(c.parityBytesSent.load(), 8u * 1432);
  EXPECT_EQ(c.windowBytes.load(), 28u * 1432);
  EXPECT_EQ(c.sendUsSamples.load(), 2u);
  clock.advanceMs(1000);
  send(frame, false);
  EXPECT_EQ(c.windowBytes.load(), 14u * 1432);
  EXPECT_EQ(c.windowPeakBytes.load(), 28u * 1432);
  EXPECT_EQ(sender->frameOrdinal(), 3u);
}

TEST_F(UdpSenderTest, SeedWrapAndEmptyFrame) {
  LogCapture log(1);
  env.set("QUENDIX_DEBUG_START_FRAMESEQ", "65535junk");
  makeSender();
  captureFrames();
  EXPECT_EQ(send({}, false).frameSeq, 65535);
  EXPECT_EQ(send({}, false).frameSeq, 0);
  EXPECT_EQ(log.matching("DEBUG-SEED"),
            std::vector<std::string>{"DEBUG-SEED frameSeq=65535 display=0"});
  EXPECT_EQ(log.matching("FRAME-SEQ-WRAP"),
            std::vector<std::string>{"FRAME-SEQ-WRAP raw=65535->0 ordinal=2 display=0"});
  // An empty frame sends nothing but still leaves a cache entry.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].data.empty() && frames[0].parity.empty());
  EXPECT_EQ(sender->counters().packetsSent.load(), 0u);
}

TEST_F(UdpSenderTest, PrecacheDecision) {
  LogCapture log(1);
  captureFrames();
  send(std::vector<uint8_t>(5000), true);            // keyframe
  send(std::vector<uint8_t>(5000), false);           // small P-frame
  send(std::vector<uint8_t>(40000), false);          // large P-frame
  send(std::vector<uint8_t>(40000), false);          // rate-limited line
  send(std::vector<uint8_t>(5000), false, 0, true);  // recovery keyframe
  EXPECT_EQ(preCacheFlags, (std::vector<bool>{true, false, true, true, true}));
  EXPECT_EQ(log.matching("NACK-PRECACHE"),
            std::vector<std::string>{"NACK-PRECACHE display=0 seq=2 type=P bytes=40000 "
                                     "dataPkts=29 fecPkts=10 reason=large-pframe"});
  // The datagrams handed over are complete and listed by shard index.
  ASSERT_EQ(frames[2].data.size(), 29u);
  const auto h = *VideoPacketHeader::read(frames[2].parity[7].data(), 32);
  EXPECT_TRUE(h.isParity());
  EXPECT_EQ(h.shardIndex, 7);

  env.set("QUENDIX_RECOVERY_IDR_TRANSPORT_V2", "0");
  makeSender();
  captureFrames();
  send(std::vector<uint8_t>(5000), true, 0, true);
  EXPECT_FALSE(preCacheFlags.back());
}

// A frame above the viewer's 1,024 data shards would be dropped by the viewer after the whole
// burst: the sender drops it instead, takes no sequence number for it, and asks the encode
// step for a keyframe that fits. 1,024 shards still go out (without parity).
TEST_F(UdpSenderTest, FramesAboveTheViewerLimitAreDroppedAndAskForASmallerKeyframe) {
  LogCapture log(1);
  captureFrames();
  std::vector<std::pair<uint32_t, uint32_t>> asked;
  sender->setFrameTooLargeCallback(
      [&](uint32_t bytes, uint32_t dataShards) { asked.emplace_back(bytes, dataShards); });
  const std::vector<uint8_t> tooLarge(1030 * 1400);
  EXPECT_EQ(send(tooLarge, true).totalPackets, 0u);
  send(tooLarge, false);
  EXPECT_EQ(sender->counters().packetsSent.load(), 0u);
  EXPECT_EQ(sender->counters().framesOverViewerLimit.load(), 2u);
  EXPECT_TRUE(sender->controls().idrRecoveryRequested.load());
  EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, uint32_t>>{{1442000, 1030}, {1442000, 1030}}));
  EXPECT_EQ(log.matching("OVERSIZE-VIEWER-LIMIT"),
            std::vector<std::string>{"OVERSIZE-VIEWER-LIMIT display=0 bytes=1442000 "
                                     "dataPkts=1030 limit=1024 dropped=1"});
  EXPECT_TRUE(frames.empty());  // nothing cached either

  clock.advanceMs(2000);
  const FecSendParams p = send(std::vector<uint8_t>(1024 * 1400), true);
  EXPECT_EQ(p.frameSeq, 0);  // the dropped frames took no sequence number
  EXPECT_EQ(p.dataShards, 1024);
  EXPECT_EQ(p.parityShards, 0);
  EXPECT_EQ(sender->counters().packetsSent.load(), 1024u);
  EXPECT_EQ(log.matching("OVERSIZE-NO-FEC"),
            std::vector<std::string>{
                "OVERSIZE-NO-FEC display=0 bytes=1433600 dataPkts=1024 reason=fec-packet-limit"});
  EXPECT_EQ(asked.size(), 2u);
}

// A rate above zero is never below the floor, so no pacing gap is unbounded; a cancel ends the
// frame at its next gap, and a frame cut short is not handed to the cache.
TEST_F(UdpSenderTest, PacingFloorAndCancel) {
  captureFrames();
  const std::vector<uint8_t> frame(15 * 1400);  // k = 15, m = 5
  sender->controls().fps = 0;                   // no frame rate known: the plain pace
  sender->controls().pacingRateBps = 1;
  FecSendParams p = send(frame, false);
  // 20 datagrams at 250 kbit/s.
  EXPECT_EQ(p.wireUs, 916'480u);
  EXPECT_EQ(p.interPacketUs, 916'480u / 19);
  ASSERT_EQ(frames.size(), 1u);

  // The cancel flag is raised in the third gap, after three datagrams.
  class CancellingPacer : public Pacer {
   public:
    CancellingPacer(FakeClock& clock, std::atomic<bool>& cancel)
        : Pacer(clock), fake_(clock), cancel_(cancel) {}

   protected:
    void sleepUs(int64_t us) override {
      if (++sleeps_ == 7) cancel_ = true;  // three 5 ms slices per 12 ms gap: the third gap
      fake_.advanceUs(us);
    }
    void relax() override { fake_.advanceUs(1); }

   private:
    FakeClock& fake_;
    std::atomic<bool>& cancel_;
    int sleeps_ = 0;
  };
  std::atomic<bool> cancel{false};
  sender =
      std::make_unique<UdpSender>(clock, env, std::make_unique<CancellingPacer>(clock, cancel));
  sender->setSocket(sendSocket);
  sender->setPeer(receiver.address);
  captureFrames();
  sender->controls().fps = 0;
  sender->controls().pacingRateBps = 1'000'000;
  FecSendParams cancelled;
  cancelled.cancel = &cancel;
  sender->sendFrameWithFec(frame.data(), static_cast<uint32_t>(frame.size()), false, 1920, 1080,
                           16.5, cancelled);
  EXPECT_EQ(sender->counters().packetsSent.load(), 3u);
  // The path adaptation compares this with what the viewer saw: only what left counts.
  EXPECT_GE(sender->counters().dataDatagramsOut.load(), 1u);
  EXPECT_LE(sender->counters().dataDatagramsOut.load(), 3u);
  EXPECT_EQ(frames.size(), 1u);  // only the first sender's frame
}

TEST_F(UdpSenderTest, LargePFrameLineEverySixtyFourth) {
  LogCapture log(1);
  const std::vector<uint8_t> frame(50001);
  for (int n = 0; n < 65; ++n) send(frame, false);
  EXPECT_EQ(
      log.matching("LARGE-P-FEC"),
      (std::vector<std::string>{
          "LARGE-P-FEC adaptive display=0 bytes=50001 fecPct=33 parityRatio=3 legacy=0 count=1",
          "LARGE-P-FEC adaptive display=0 bytes=50001 fecPct=33 parityRatio=3 legacy=0 count=65"}));
}

}  // namespace
}  // namespace quendix::host
