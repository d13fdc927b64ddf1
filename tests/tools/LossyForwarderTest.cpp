/*
 * Checks the impairment plan by itself, then the forwarder over real loopback sockets. Test
 * clients send datagrams numbered by an id, EchoTarget records and returns them, and the tests
 * compare ids and counts with what plannedCounts() or a second plan of the same seed predicts.
 * This works because the first client uses stream 0 toward the target and stream 1 back. Counts
 * depend on how many datagrams arrive, not on when, so timing matters only for order and delay.
 * Tests that compare final counts with a plan first wait for the expected datagrams, then stop the
 * forwarder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "tools/LossyForwarder.h"

namespace quendix::testing {
namespace {

using platform::SocketAddress;
using platform::UdpSocket;
using namespace std::chrono_literals;

SocketAddress loopback(uint16_t port = 0) { return *SocketAddress::parse("127.0.0.1", port); }

// The id fills the first four bytes in host byte order, which is enough as sender and reader share
// one process; the rest is padding.
std::vector<uint8_t> encode(uint32_t id) {
  std::vector<uint8_t> b(64, 0xAB);
  std::memcpy(b.data(), &id, sizeof id);
  return b;
}
// Needs at least four readable bytes at p; memcpy avoids any demand on their alignment.
uint32_t decode(const uint8_t* p) {
  uint32_t id = 0;
  std::memcpy(&id, p, sizeof id);
  return id;
}

TEST(ImpairmentPlan, SameSeedAndStreamRepeatTheirDecisions) {
  ImpairmentConfig c;
  c.seed = 42;
  c.lossRate = 0.1;
  c.duplicateRate = 0.1;
  c.reorderRate = 0.1;
  ImpairmentPlan a(c, 0), b(c, 0), otherStream(c, 1);
  ImpairmentConfig c2 = c;
  c2.seed = 43;
  ImpairmentPlan otherSeed(c2, 0);
  int differStream = 0, differSeed = 0;
  for (int i = 0; i < 2000; ++i) {
    const auto x = a.next(), y = b.next(), z = otherStream.next(), w = otherSeed.next();
    ASSERT_EQ(x.drop, y.drop) << i;
    ASSERT_EQ(x.duplicate, y.duplicate) << i;
    ASSERT_EQ(x.reorder, y.reorder) << i;
    // Counts the datagrams whose fate differs in at least one respect. With a loss rate of 0.1,
    // two independent plans disagree on the drop alone in 2 * 0.1 * 0.9 = 18 % of cases, about 360
    // of 2000, so the bound of 100 leaves wide room.
    differStream += x.drop != z.drop || x.duplicate != z.duplicate || x.reorder != z.reorder;
    differSeed += x.drop != w.drop || x.duplicate != w.duplicate || x.reorder != w.reorder;
  }
  EXPECT_GT(differStream, 100);
  EXPECT_GT(differSeed, 100);
}

TEST(ImpairmentPlan, RatesAndBurstLengthsFollowTheConfiguration) {
  struct Case {
    const char* name;
    double loss, enter, exit, dup, reorder;
    double expectLoss;     // long-run share of dropped datagrams
    double expectMeanRun;  // mean length of a run of drops
  };
  // For independent loss p, a run of drops lasts 1/(1-p) on average, about 1.05 at 5 %. The burst
  // case loses everything inside a burst, so its share is 0.0125/0.2625, about 4.8 %, in runs of
  // 4.
  const Case cases[] = {
      {"no impairment", 0, 0, 1, 0, 0, 0, 0},
      {"1 % random", 0.01, 0, 1, 0, 0, 0.01, 1.0 / 0.99},
      {"5 % random", 0.05, 0, 1, 0, 0, 0.05, 1.0 / 0.95},
      {"10 % random, dup, reorder", 0.10, 0, 1, 0.02, 0.03, 0.10, 1.0 / 0.90},
      // Gilbert–Elliott: stationary burst share enter/(enter+exit), runs of 1/exit.
      {"5 % in bursts", 0, 0.0125, 0.25, 0, 0, 0.0125 / 0.2625, 4.0},
  };
  constexpr int kDraws = 400000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ImpairmentConfig c;
    c.seed = 9;
    c.lossRate = k.loss;
    c.burstEnterRate = k.enter;
    c.burstExitRate = k.exit;
    c.duplicateRate = k.dup;
    c.reorderRate = k.reorder;
    // The seed is fixed, so the measured shares are the same on every run and the tolerances
    // cannot fail by chance now and then.
    ImpairmentPlan plan(c, 3);
    int drops = 0, runs = 0, dups = 0, reorders = 0, kept = 0;
    bool previousDropped = false;
    for (int i = 0; i < kDraws; ++i) {
      const auto d = plan.next();
      if (d.drop) {
        ++drops;
        // A run is counted at its first drop, so drops / runs is the mean run length.
        if (!previousDropped) ++runs;
        EXPECT_FALSE(d.duplicate || d.reorder);
      } else {
        ++kept;
        dups += d.duplicate;
        reorders += d.reorder;
      }
      previousDropped = d.drop;
    }
    // The tolerance is a tenth of the expected value; for an expected 0 only the tiny constant
    // remains, so a single drop in 400000 would fail.
    EXPECT_NEAR(static_cast<double>(drops) / kDraws, k.expectLoss, 0.1 * k.expectLoss + 1e-9);
    // Without any drop there is no run, and the division would be 0/0.
    if (runs > 0) {
      EXPECT_NEAR(static_cast<double>(drops) / runs, k.expectMeanRun, 0.1 * k.expectMeanRun);
    }
    // Measured over the kept datagrams, because a dropped one never reports a duplicate or a
    // reordering.
    EXPECT_NEAR(static_cast<double>(dups) / kept, k.dup, 0.1 * k.dup + 1e-9);
    EXPECT_NEAR(static_cast<double>(reorders) / kept, k.reorder, 0.1 * k.reorder + 1e-9);
  }
}

// A target that answers every datagram with the same bytes and records the ids it saw.
class EchoTarget {
 public:
  EchoTarget() : socket_(UdpSocket::open()) {
    // On failure the socket is reset to null: run() then ends at once and address() returns a
    // default address.
    if (!socket_ || !socket_->bind(loopback())) socket_.reset();
    if (socket_) socket_->setReceiveBuffer(4 << 20);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoTarget() {
    // The thread must end before the members go, since run() uses the socket and the vectors.
    // Tests declare the target before the forwarder, so it outlives the forwarder that sends to
    // it.
    stop_ = true;
    thread_.join();
  }
  SocketAddress address() const { return socket_ ? *socket_->localAddress() : SocketAddress{}; }
  std::vector<uint32_t> ids() const {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  std::vector<SocketAddress> senders() const {
    std::lock_guard lock(mutex_);
    return senders_;
  }

 private:
  void run() {
    std::vector<uint8_t> buffer(2048);
    while (!stop_ && socket_) {
      // The short timeout lets the loop see stop_ soon when nothing arrives.
      if (!socket_->waitReadable(10ms)) continue;
      auto r = socket_->recvFrom(buffer);
      if (r.status != UdpSocket::RecvStatus::kOk) continue;
      {
        std::lock_guard lock(mutex_);
        ids_.push_back(decode(buffer.data()));
        // Keeps each sender once, in the order of first contact; behind the forwarder these are
        // the upstream sockets, not the clients.
        if (std::find(senders_.begin(), senders_.end(), r.from) == senders_.end())
          senders_.push_back(r.from);
      }
      // Answers after recording, so once a client holds a reply, ids() and senders() already
      // contain its datagram.
      socket_->sendTo(r.from, std::span<const uint8_t>(buffer.data(), r.size));
    }
  }
  std::unique_ptr<UdpSocket> socket_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<uint32_t> ids_;
  std::vector<SocketAddress> senders_;
  std::thread thread_;
};

struct Client {
  std::unique_ptr<UdpSocket> socket = UdpSocket::open();
  Client() {
    EXPECT_TRUE(socket && socket->bind(loopback()));
    socket->setReceiveBuffer(4 << 20);
  }
  // What arrives until `expected` datagrams have come, then whatever follows within `quiet` of
  // the previous one (what should not be there); `limit` is a ceiling for a datagram that never
  // comes, not a time the expected ones must come within.
  std::vector<uint32_t> drain(size_t expected, std::chrono::milliseconds quiet,
                              std::chrono::milliseconds limit = 60s) {
    std::vector<uint32_t> ids;
    std::vector<uint8_t> buffer(2048);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
      // While datagrams are missing the wait may use all the time left; after that, each wait is
      // at most `quiet`. drain(1, 200ms) thus allows up to 60 s for the first and 200 ms for a
      // surplus one, and drain(0, 200ms) only listens for silence.
      if (!socket->waitReadable(ids.size() < expected ? left : std::min(quiet, left))) break;
      auto r = socket->recvFrom(buffer);
      if (r.status == UdpSocket::RecvStatus::kOk) ids.push_back(decode(buffer.data()));
    }
    return ids;
  }
};

// Tests the condition before the clock, so one that already holds succeeds even with a limit of
// zero.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(LossyForwarder, CountsAndSurvivorsMatchTheSeedsPlanBothWays) {
  ImpairmentConfig c;
  c.seed = 7;
  c.lossRate = 0.05;
  c.burstEnterRate = 0.01;
  c.burstExitRate = 0.25;
  c.duplicateRate = 0.02;
  c.reorderRate = 0.03;
  c.delay = 2ms;
  c.reorderHold = 5ms;
  EchoTarget echo;
  ASSERT_NE(echo.address().port, 0);
  LossyForwarder forwarder(c, echo.address());
  ASSERT_TRUE(forwarder.start(loopback()));
  Client client;

  constexpr uint32_t kCount = 1500;
  for (uint32_t id = 0; id < kCount; ++id) {
    ASSERT_EQ(client.socket->sendTo(forwarder.listenAddress(), encode(id)),
              UdpSocket::SendStatus::kOk);
    // Spreads the datagrams out: one held back for 5 ms can be passed by about 16 later ones at
    // this pace, which the order check below relies on.
    std::this_thread::sleep_for(300us);
  }
  const ImpairmentCounts expectTarget = plannedCounts(c, 0, kCount);
  ASSERT_TRUE(waitFor([&] { return echo.ids().size() >= expectTarget.sent; }, 60s));
  // The target answers every datagram it gets, so the way back receives expectTarget.sent
  // datagrams and stream 1's plan is run over that number.
  const auto back = client.drain(plannedCounts(c, 1, expectTarget.sent).sent, 200ms);
  forwarder.stop();

  EXPECT_EQ(forwarder.towardTarget(), expectTarget);
  // Guards the test itself: a seed whose plan had no burst loss or duplicate would leave those
  // paths untried.
  EXPECT_GT(expectTarget.burstDropped, 0u);
  EXPECT_GT(expectTarget.duplicated, 0u);

  // The exact survivors, duplicates twice, in some order with at least one overtaking.
  std::map<uint32_t, int> expectIds;
  ImpairmentPlan plan(c, 0);
  for (uint32_t id = 0; id < kCount; ++id) {
    const auto d = plan.next();
    // Dropped ids stay out of the map, so an id that arrives against the plan fails the comparison
    // just as a missing one does.
    if (!d.drop) expectIds[id] += d.duplicate ? 2 : 1;
  }
  const auto seen = echo.ids();
  std::map<uint32_t, int> seenIds;
  for (uint32_t id : seen) ++seenIds[id];
  EXPECT_EQ(seenIds, expectIds);
  // Duplicates do not disturb sorted order, so this shows that a later id really came before an
  // earlier one.
  EXPECT_FALSE(std::is_sorted(seen.begin(), seen.end()));

  // The way back runs its own plan over what the target answered.
  const ImpairmentCounts expectBack = plannedCounts(c, 1, seen.size());
  // Which ids are lost on the way back depends on their arrival order at the forwarder, so only
  // the counts are compared here.
  EXPECT_EQ(forwarder.towardClients(), expectBack);
  EXPECT_EQ(back.size(), expectBack.sent);
}

TEST(LossyForwarder, DelayAppliesEachWaySoTheRoundTripIsTwice) {
  ImpairmentConfig c;
  c.delay = 20ms;
  EchoTarget echo;
  LossyForwarder forwarder(c, echo.address());
  ASSERT_TRUE(forwarder.start(loopback()));
  Client client;
  for (uint32_t id = 0; id < 10; ++id) {
    // Taken before sending, so both delays of 20 ms lie inside the measured time. Only the lower
    // bound of 40 ms is checked, since a busy machine can add any amount.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(client.socket->sendTo(forwarder.listenAddress(), encode(id)),
              UdpSocket::SendStatus::kOk);
    ASSERT_TRUE(client.socket->waitReadable(60s)) << id;
    std::vector<uint8_t> buffer(2048);
    auto r = client.socket->recvFrom(buffer);
    ASSERT_EQ(r.status, UdpSocket::RecvStatus::kOk);
    EXPECT_EQ(decode(buffer.data()), id);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 40ms) << id;
  }
}

// In front of a relay every datagram crosses the forwarder twice; with the way toward the
// target left clean, each end-to-end direction is impaired (and delayed) once.
TEST(LossyForwarder, OnlyTheWayBackIsImpairedWhenAskedSo) {
  ImpairmentConfig c;
  c.seed = 3;
  c.lossRate = 0.2;
  c.delay = 20ms;
  c.impairTowardTarget = false;
  EchoTarget echo;
  LossyForwarder forwarder(c, echo.address());
  ASSERT_TRUE(forwarder.start(loopback()));
  Client client;
  constexpr uint32_t kCount = 400;
  for (uint32_t id = 0; id < kCount; ++id) {
    ASSERT_EQ(client.socket->sendTo(forwarder.listenAddress(), encode(id)),
              UdpSocket::SendStatus::kOk);
    std::this_thread::sleep_for(100us);
  }
  // Nothing may be lost on the way to the target, so all 400 ids must show up there.
  ASSERT_TRUE(waitFor([&] { return echo.ids().size() >= kCount; }, 60s));
  const auto back = client.drain(plannedCounts(c, 1, kCount).sent, 200ms);
  forwarder.stop();
  EXPECT_EQ(forwarder.towardTarget().dropped, 0u);
  // The untouched direction is still counted, with sent equal to the number of datagrams received.
  EXPECT_EQ(forwarder.towardTarget().sent, kCount);
  const ImpairmentCounts expectBack = plannedCounts(c, 1, kCount);
  EXPECT_EQ(forwarder.towardClients(), expectBack);
  // A rate of 0.2 over 400 datagrams means about 80 drops, so more than 40 shows that the way back
  // really was impaired.
  EXPECT_GT(expectBack.dropped, 40u);
  EXPECT_EQ(back.size(), expectBack.sent);
}

TEST(LossyForwarder, EachClientGetsItsOwnUpstreamSocketAndOnlyItsOwnReplies) {
  EchoTarget echo;
  // The default configuration has zero rates and no delay, so all 20 datagrams of each client
  // should return.
  LossyForwarder forwarder({}, echo.address());
  ASSERT_TRUE(forwarder.start(loopback()));
  Client a, b;
  for (uint32_t i = 0; i < 20; ++i) {
    a.socket->sendTo(forwarder.listenAddress(), encode(i));
    // The id ranges, 0 to 19 and 1000 to 1019, tell whose datagram a reply belongs to.
    b.socket->sendTo(forwarder.listenAddress(), encode(1000 + i));
  }
  const auto fromA = a.drain(20, 200ms);
  const auto fromB = b.drain(20, 200ms);
  EXPECT_EQ(fromA.size(), 20u);
  EXPECT_EQ(fromB.size(), 20u);
  EXPECT_TRUE(std::all_of(fromA.begin(), fromA.end(), [](uint32_t id) { return id < 1000; }));
  EXPECT_TRUE(std::all_of(fromB.begin(), fromB.end(), [](uint32_t id) { return id >= 1000; }));
  // Two senders at the target show that the clients did not share one upstream socket.
  EXPECT_EQ(echo.senders().size(), 2u);
  EXPECT_EQ(forwarder.clientCount(), 2u);
}

TEST(LossyForwarder, DatagramsFromStrangersOnTheUpstreamSideAreNotForwarded) {
  EchoTarget echo;
  LossyForwarder forwarder({}, echo.address());
  ASSERT_TRUE(forwarder.start(loopback()));
  Client client;
  client.socket->sendTo(forwarder.listenAddress(), encode(1));
  // Waiting for the reply also makes sure that the target has recorded the upstream address read
  // below.
  ASSERT_EQ(client.drain(1, 200ms).size(), 1u);
  // A stranger learns the flow's upstream port and sends to it: the client must not hear it.
  const SocketAddress upstream = echo.senders().at(0);
  Client stranger;
  stranger.socket->sendTo(upstream, encode(99));
  EXPECT_TRUE(client.drain(0, 200ms).empty());
  // Only the echo was counted: the stranger's datagram was turned away before the counts, not
  // dropped by the plan.
  EXPECT_EQ(forwarder.towardClients().received, 1u);
}

}  // namespace
}  // namespace quendix::testing
