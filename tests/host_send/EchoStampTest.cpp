// The stamps of the video datagrams, as a viewer that wants to hide a lossy path would attack
// them: by echoing stamps it never received. Over loopback sockets, with the sender and the
// echo listener the host runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "host_send/RttEchoListener.h"
#include "host_send/SenderLoopback.h"
#include "net/ByteOrder.h"
#include "net/VideoPacketHeader.h"

namespace quendix::host {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackLink;
using testing::receiveAll;
using Datagram = std::vector<uint8_t>;

struct Stamped {
  uint64_t stamp = 0;
  int64_t sentWallMs = 0;
  Datagram datagram;
};

class EchoStampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(link.host && link.viewer);
    sender = link.makeSender();
    sender->controls().pacingRateBps = 0;  // a frame leaves at one instant of the fake clock
    listener = std::make_unique<RttEchoListener>(sender);
    ASSERT_TRUE(listener->start([this](uint64_t sentWallMs, uint64_t viewerWallMs) {
      std::lock_guard lock(mutex);
      samples.emplace_back(sentWallMs, viewerWallMs);
      cv.notify_all();
    }));
  }
  void TearDown() override {
    if (listener) listener->stop();
  }

  // Frames of 50 data datagrams (a stamp every other frame), 7 ms apart, until the viewer has
  // seen `count` stamped datagrams. Loopback delivers a datagram as it is sent: the viewer's
  // socket holds the whole frame when the send returns.
  std::vector<Stamped> sendUntilStamped(size_t count) {
    std::vector<Stamped> out;
    for (int f = 0; f < 1000 && out.size() < count; ++f) {
      link.clock.advanceMs(7);
      const int64_t sentAt = link.clock.wallMs();
      const Datagram frame =
          testing::frameBytes(50 * net::kVideoShardBytes, static_cast<uint8_t>(f));
      FecSendParams params;
      sender->sendFrameWithFec(frame.data(), static_cast<uint32_t>(frame.size()), false, 64, 64, 0,
                               params);
      for (Datagram& d : receiveAll(*link.viewer, 1ms)) {
        const auto h = net::VideoPacketHeader::read(d.data(), d.size());
        if (h && h->hasWallStamp()) out.push_back({h->hashOrStamp, sentAt, std::move(d)});
      }
    }
    return out;
  }

  bool echo(uint64_t stamp, uint64_t viewerWallMs = 0) {
    Datagram reply(RttEchoReply::kBytes, 0);
    reply[0] = RttEchoReply::kMarker;
    net::storeU64(reply.data() + 8, stamp);
    net::storeU64(reply.data() + 16, viewerWallMs);
    return link.viewer->sendTo(*link.host->localAddress(), reply) ==
           platform::UdpSocket::SendStatus::kOk;
  }
  uint32_t answered() const {
    return listener->repliesAccepted() + listener->repliesToRepairs() +
           listener->repliesWithUnknownStamps();
  }
  // Echoes `stamps` in batches small enough for the host socket's buffer, each batch read by
  // the listener before the next goes.
  void echoAll(const std::vector<uint64_t>& stamps) {
    constexpr size_t kBatch = 100;
    for (size_t i = 0; i < stamps.size(); i += kBatch) {
      const uint32_t before = answered();
      const size_t n = std::min(kBatch, stamps.size() - i);
      for (size_t j = 0; j < n; ++j) ASSERT_TRUE(echo(stamps[i + j]));
      for (int waits = 0; answered() < before + n && waits < 2500; ++waits)
        std::this_thread::sleep_for(2ms);
      ASSERT_EQ(answered(), before + n) << "the listener did not read every echo";
    }
  }
  std::vector<std::pair<uint64_t, uint64_t>> waitForSamples(size_t count) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 5s, [&] { return samples.size() >= count; });
    return samples;
  }

  LoopbackLink link;
  std::shared_ptr<UdpSender> sender;
  std::unique_ptr<RttEchoListener> listener;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, uint64_t>> samples;  // (sent wall ms, viewer wall ms)
};

// Every wall-clock value of the last second and a few thousand random guesses, echoed before
// the genuine answers: none may count, and the genuine echoes that follow still measure the
// path (the host's own send time of each, and the viewer's clock passed on).
TEST_F(EchoStampTest, GuessedStampsCountForNothingAndGenuineEchoesStillMeasure) {
  const std::vector<Stamped> sent = sendUntilStamped(13);
  ASSERT_EQ(sent.size(), 13u);
  std::vector<uint64_t> guesses;
  const int64_t now = link.clock.wallMs();
  for (int64_t v = now - 1000; v <= now; ++v) guesses.push_back(static_cast<uint64_t>(v));
  std::mt19937_64 rng(50);
  for (int i = 0; i < 2000; ++i) guesses.push_back(rng());
  echoAll(guesses);
  EXPECT_EQ(listener->repliesAccepted(), 0u) << "guessed echoes passed for datagrams that arrived";
  EXPECT_EQ(listener->repliesWithUnknownStamps(), guesses.size());

  link.clock.advanceMs(40);
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_TRUE(echo(sent[i].stamp, 1000 + i));
  const auto got = waitForSamples(sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<int64_t>(got[i].first), sent[i].sentWallMs);
    EXPECT_EQ(got[i].second, 1000 + i);
  }
  EXPECT_EQ(link.clock.wallMs() - static_cast<int64_t>(got.back().first), 40)
      << "the last stamp's round trip";
  EXPECT_EQ(listener->repliesAccepted(), sent.size());
}

// A repair of a stamped datagram leaves with a stamp of its own, as unguessable: its echo gives
// the repair's send time (not the first send's, which would add the wait for the NACK to the
// RTT) and counts as a repair's.
TEST_F(EchoStampTest, RepairsLeaveWithAFreshStampThatOnlyTheirEchoAnswers) {
  const std::vector<Stamped> sent = sendUntilStamped(1);
  ASSERT_EQ(sent.size(), 1u);
  link.clock.advanceMs(400);  // the viewer missed it, asked, and the NACK came back
  const int64_t repairAt = link.clock.wallMs();
  Datagram repair = sent[0].datagram;
  ASSERT_NE(sender->sendRepairDatagram(repair), UdpSender::DatagramResult::kFailed);
  const std::vector<Datagram> arrived = receiveAll(*link.viewer, 1ms);
  ASSERT_EQ(arrived.size(), 1u);
  const auto h = net::VideoPacketHeader::read(arrived[0].data(), arrived[0].size());
  ASSERT_TRUE(h && h->hasWallStamp());
  EXPECT_NE(h->hashOrStamp, 0u);
  EXPECT_NE(h->hashOrStamp, sent[0].stamp);
  Datagram same = arrived[0];
  net::storeU64(same.data() + 24, sent[0].stamp);
  EXPECT_EQ(same, sent[0].datagram) << "a repair is the first send but for its stamp";

  std::vector<uint64_t> guesses;
  for (int64_t v = repairAt - 1000; v <= repairAt + 5; ++v)
    guesses.push_back(static_cast<uint64_t>(v));
  echoAll(guesses);
  EXPECT_EQ(listener->repliesAccepted() + listener->repliesToRepairs(), 0u);

  link.clock.advanceMs(25);
  ASSERT_TRUE(echo(h->hashOrStamp));
  ASSERT_TRUE(echo(sent[0].stamp));
  const auto got = waitForSamples(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(static_cast<int64_t>(got[0].first), repairAt);
  EXPECT_EQ(static_cast<int64_t>(got[1].first), sent[0].sentWallMs);
  EXPECT_EQ(listener->repliesToRepairs(), 1u);
  EXPECT_EQ(listener->repliesAccepted(), 1u);
}

// The sender remembers its last kStampsKept stamps, each once; older ones are forgotten, so the
// table stays bounded whatever the viewer answers.
TEST_F(EchoStampTest, RemembersItsLastStampsEachOnce) {
  listener->stop();
  const std::vector<Stamped> sent = sendUntilStamped(UdpSender::kStampsKept + 20);
  ASSERT_EQ(sent.size(), UdpSender::kStampsKept + 20);
  std::vector<uint64_t> distinct;
  for (const Stamped& s : sent) distinct.push_back(s.stamp);
  std::sort(distinct.begin(), distinct.end());
  EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    bool repair = true;
    int64_t sentAt = 0;
    const bool known = i >= 20;
    EXPECT_EQ(sender->takeEchoedStamp(sent[i].stamp, &repair, &sentAt), known);
    if (!known) continue;
    EXPECT_FALSE(repair);
    EXPECT_EQ(sentAt, sent[i].sentWallMs);
    EXPECT_FALSE(sender->takeEchoedStamp(sent[i].stamp)) << "taken twice";
  }
}

}  // namespace
}  // namespace quendix::host
