/*
 * Drives a UdpRelayClient through relay offers, hellos, acks, newer offers and stops, and judges
 * it by its return values, its log lines and the packets that reach a loopback socket. offer() and
 * control() build a matching offer and control packet, so a test changes just the field it is
 * about. Hellos need both an offer and an attached socket, in either order; tests without a socket
 * feed packets in by hand and start no thread. Where hellos do run, a sleeper passed to the client
 * usually replaces the real pauses, and BlockingResolver holds a lookup open until the test
 * releases it. Resolvers, logs and gates are declared before the client that uses them, so they
 * outlive it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "net/UdpRelayClient.h"
#include "net/UdpTestSupport.h"
#include "platform/fake/FakeClock.h"

namespace quendix::net {
namespace {

using nlohmann::json;
using platform::SocketAddress;
using platform::UdpSocket;

// The hex form of the bytes token() builds; the two must change together, or acks made by
// control() no longer match the offer.
constexpr const char* kTokenHex = "00112233445566778899aabbccddeeff";

// The allocation id is a string here, while ParseAllocationId covers the numeric form. Tests that
// receive hellos pass the port their relay socket was given.
json offer(uint16_t port = 40000) {
  return json{{"type", "udp-relay-offer"},   {"allocationId", "42"},
              {"transportEpoch", 7},         {"relayAddress", "127.0.0.1"},
              {"relayPort", port},           {"viewerTokenHex", kTokenHex},
              {"keepaliveIntervalMs", 2000}, {"expiresAtMs", 1767225600000LL}};
}

RelayControlPacket::Token token() {
  // Byte i is i * 0x11, so 0x00, 0x11, 0x22 and so on; the sixteenth is 15 * 0x11 = 0xff, the
  // largest that still fits a byte.
  RelayControlPacket::Token t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i * 0x11);
  return t;
}

// The defaults answer offer(): allocation 42, epoch 7, the same token, and role 2, the one the
// client accepts. Changing one argument gives a packet that is wrong in just that respect.
std::array<uint8_t, 40> control(RelayControlPacket::Kind kind, uint8_t role = 2,
                                uint64_t alloc = 42, uint32_t epoch = 7, uint32_t status = 0) {
  RelayControlPacket p;
  p.kind = kind;
  p.role = role;
  p.allocationId = alloc;
  p.epoch = epoch;
  p.token = token();
  p.status = status;
  return p.encode();
}

// An id may come as a string or as a number, and zero is refused in both forms. The upper edge is
// UINT64_MAX: 18446744073709551615 passes and one more fails instead of wrapping to 0. A string is
// read up to its first non-digit, so "12abc" gives 12, while "abc" has no leading digits and
// fails.
TEST(UdpRelayClientTest, ParseAllocationId) {
  struct Case {
    json value;
    bool ok;
    uint64_t id;
  };
  const std::vector<Case> cases = {
      {"42", true, 42},
      {42, true, 42},
      {"18446744073709551615", true, UINT64_MAX},
      {UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"0", false, 0},
      {0, false, 0},
      {-5, false, 0},
      {1.5, false, 0},
      {true, false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"12abc", true, 12},
      {nullptr, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    uint64_t id = 0;
    EXPECT_EQ(parseAllocationId(json{{"allocationId", c.value}}, id), c.ok);
    // The id is compared only after a success; the 0 in the failing rows says nothing about what a
    // failed parse leaves behind.
    if (c.ok) {
      EXPECT_EQ(id, c.id);
    }
  }
  uint64_t id = 0;
  // A missing key and a message that is not an object must both come back as false, not as an
  // exception from the JSON library.
  EXPECT_FALSE(parseAllocationId(json{{"other", 1}}, id));
  EXPECT_FALSE(parseAllocationId(json::array(), id));
}

// Each row changes at most one field of a valid offer and names a piece of the log line it must
// cause. Token length and port are tried on both sides of their limits: 31 and 33 digits fail
// around the valid 32, and port 65535 passes where 65536 fails.
TEST(UdpRelayClientTest, OfferValidationTable) {
  testing::LogCapture log;
  testing::FakeResolver resolver;
  // 10.0.0.5. The name is known to the resolver, so a lookup made on the offer's thread would
  // succeed and leave the relayHost line that the end of the loop rules out.
  resolver.names["relay.test"] = 0x0A000005;
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool accepted;
    // Must match exactly one captured line. The port rows end in a space so that the whole number
    // is compared: 65536 has to be logged as it came, not cut to 16 bits, which would show 0.
    const char* logPart;
    // Read only for accepted offers. An interval of 500 is raised to 1000, and a missing one
    // becomes 12000.
    int32_t keepaliveMs;
  };
  const std::vector<Case> cases = {
      {"valid", [](json&) {}, true,
       "UDP-RELAY viewer offer accepted alloc=42 epoch=7 "
       "relay=127.0.0.1:40000 keepaliveMs=2000",
       2000},
      {"upper-case token",
       [](json& o) { o["viewerTokenHex"] = "00112233445566778899AABBCCDDEEFF"; }, true,
       "offer accepted", 2000},
      {"token 31", [](json& o) { o["viewerTokenHex"] = std::string(kTokenHex).substr(1); }, false,
       "UDP-RELAY viewer offer ignored: invalid fields alloc=42 epoch=7 relay=127.0.0.1:40000 "
       "tokenLen=31",
       0},
      {"token 33", [](json& o) { o["viewerTokenHex"] = std::string(kTokenHex) + "0"; }, false,
       "tokenLen=33", 0},
      {"token not hex", [](json& o) { o["viewerTokenHex"] = "g0112233445566778899aabbccddeeff"; },
       false, "invalid fields", 0},
      {"port 0", [](json& o) { o["relayPort"] = 0; }, false, "relay=127.0.0.1:0 ", 0},
      {"port 65536", [](json& o) { o["relayPort"] = 65536; }, false, "relay=127.0.0.1:65536 ", 0},
      {"port 65535", [](json& o) { o["relayPort"] = 65535; }, true, "offer accepted", 2000},
      {"epoch 0", [](json& o) { o["transportEpoch"] = 0; }, false,
       "invalid fields alloc=42 epoch=0", 0},
      {"epoch missing", [](json& o) { o.erase("transportEpoch"); }, false, "invalid fields", 0},
      {"address empty", [](json& o) { o["relayAddress"] = ""; }, false, "invalid fields", 0},
      {"address a number", [](json& o) { o["relayAddress"] = 5; }, false, "invalid fields", 0},
      {"keepalive 500 raised", [](json& o) { o["keepaliveIntervalMs"] = 500; }, true,
       "keepaliveMs=1000", 1000},
      {"keepalive missing", [](json& o) { o.erase("keepaliveIntervalMs"); }, true,
       "keepaliveMs=12000", 12000},
      {"address literal resolved at once", [](json&) {}, true,
       "UDP-RELAY viewer relay-resolved alloc=42 relayHost=127.0.0.1 relayIp=127.0.0.1:40000",
       2000},
      // A name is looked up later, on the hello thread (RelayNameIsLookedUpOnTheHelloThread).
      {"name kept for the hello thread", [](json& o) { o["relayAddress"] = "relay.test"; }, true,
       "UDP-RELAY viewer offer accepted alloc=42 epoch=7 relay=relay.test:40000", 2000},
      {"bad allocation id", [](json& o) { o["allocationId"] = 0; }, false,
       "UDP-RELAY viewer offer ignored: bad allocationId", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture serves all rows, and the count below must be 1 for this row alone.
    log.clear();
    // A new client for each row, so that no offer accepted earlier can influence the next one.
    UdpRelayClient client(resolver);
    json o = offer();
    c.change(o);
    EXPECT_EQ(client.onUdpRelayOffer(o), c.accepted);
    EXPECT_EQ(log.count(c.logPart), 1);
    if (c.accepted) {
      EXPECT_EQ(client.keepaliveMs(), c.keepaliveMs);
    }
    // No socket, no thread: a name is not looked up on the offer's thread.
    EXPECT_EQ(log.count("relayHost=relay.test"), 0);
  }
}

// A resolver that blocks until released and notes the thread that asked. A lookup may outlive
// the client that started it: the resolver goes only once its lookups have returned.
class BlockingResolver final : public platform::Resolver {
 public:
  // Lets waiting lookups go and stays until the last has left, since a lookup still inside uses
  // this object's mutex and condition variable. The resolver therefore has to be declared before
  // the client whose threads call it.
  ~BlockingResolver() override {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return inside_ == 0; });
  }
  // Notes the calling thread before blocking, so waitForCalls() can report a lookup that is still
  // stuck. The wait ends at release() or after five seconds, whichever comes first.
  std::vector<SocketAddress> resolveIPv4(const std::string& host, uint16_t port) const override {
    std::unique_lock lock(mutex_);
    ++inside_;
    callers_.push_back(std::this_thread::get_id());
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return released_; });
    // Counted down under the lock and then announced, because the destructor waits for this count
    // to reach zero.
    --inside_;
    changed_.notify_all();
    // Only this name resolves, to loopback with the port asked for; an empty list stands for a
    // failed lookup.
    if (host == "relay.test") return {SocketAddress{testing::kLoopback, port}};
    return {};
  }
  // Lasting: nothing sets released_ back, so lookups made after this call pass straight through.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Returns a copy of the callers seen so far. After five seconds it may hold fewer than n, so
  // tests check its size before they go on.
  std::vector<std::thread::id> waitForCalls(size_t n) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return callers_.size() >= n; });
    return callers_;
  }

 private:
  // Mutable, like most members here, because resolveIPv4() is const in the interface but has to
  // lock, count and record.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::thread::id> callers_;
  mutable int inside_ = 0;
  bool released_ = false;
};

// Declared early because the next test needs it before its definition below.
std::vector<std::array<uint8_t, 40>> receiveAll(UdpSocket& socket, std::chrono::milliseconds wait);

// The lookup blocks; the offer arrives on the signaling io thread, which must not wait for it.
TEST(UdpRelayClientTest, RelayNameIsLookedUpOnTheHelloThread) {
  testing::LogCapture log;
  BlockingResolver resolver;
  auto relaySocket = UdpSocket::open();
  // Port 0 lets the system pick a free port; the real one is read back and put into the offer, so
  // the hellos arrive at this socket.
  ASSERT_TRUE(relaySocket->bind(SocketAddress{testing::kLoopback, 0}));
  const uint16_t relayPort = relaySocket->localAddress()->port;
  const SocketAddress relay{testing::kLoopback, relayPort};
  std::shared_ptr<UdpSocket> viewer = UdpSocket::open();
  ASSERT_TRUE(viewer->bind(SocketAddress{testing::kLoopback, 0}));
  // Does not pause at all, so the hellos follow one another at once; false tells the hello thread
  // that it was asked to stop.
  UdpRelayClient client(resolver, [](std::stop_token token, std::chrono::milliseconds) {
    return !token.stop_requested();
  });
  client.attachSocket(viewer);

  json named = offer(relayPort);
  named["relayAddress"] = "relay.test";
  ASSERT_TRUE(client.onUdpRelayOffer(named));  // returns while the lookup is still blocked
  const auto callers = resolver.waitForCalls(1);
  ASSERT_EQ(callers.size(), 1u);
  EXPECT_NE(callers[0], std::this_thread::get_id());
  EXPECT_FALSE(client.isFromRelay(relay));  // not known before the lookup
  resolver.release();
  // Several hellos may arrive, as nothing pauses between them, so only the first is compared.
  // Reading on until the socket falls quiet also empties it for the check further down that the
  // unresolved name sent nothing.
  const auto hellos = receiveAll(*relaySocket, std::chrono::seconds(2));
  ASSERT_FALSE(hellos.empty());
  EXPECT_EQ(hellos[0], control(RelayControlPacket::Kind::kHello));
  EXPECT_TRUE(client.isFromRelay(relay));
  EXPECT_EQ(log.count("UDP-RELAY viewer relay-resolved alloc=42 relayHost=relay.test relayIp=" +
                      relay.ipText() + ":" + std::to_string(relayPort)),
            1);
  client.stopUdpReceiver();

  // A name that does not resolve withdraws the offer: no hello, nothing taken for the relay.
  json unknown = offer(relayPort);
  unknown["relayAddress"] = "nowhere.test";
  unknown["allocationId"] = "43";
  ASSERT_TRUE(client.onUdpRelayOffer(unknown));
  client.attachSocket(viewer);
  // The refusal is logged by the hello thread some time after attachSocket() returns, so the log
  // is polled, for 400 * 5 ms = 2 s at most.
  for (int i = 0; i < 400 && log.count("relayAddress unresolved") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(log.count("UDP-RELAY viewer offer ignored: relayAddress unresolved (nowhere.test)"),
            1);
  EXPECT_TRUE(receiveAll(*relaySocket, std::chrono::milliseconds(100)).empty());
  // The first offer had made this same address the relay; the withdrawn one must not leave it
  // recognised.
  EXPECT_FALSE(client.isFromRelay(relay));
  client.stopUdpReceiver();
}

// Forged control packets from anyone write their line at most once a second, with a count.
TEST(UdpRelayClientTest, IgnoredControlLinesAreRateLimited) {
  testing::LogCapture log;
  testing::FakeResolver resolver;
  platform::FakeClock clock;
  // No socket is attached, so no hello thread uses the sleeper; it is passed to reach the clock
  // parameter, which the log limit runs on.
  UdpRelayClient client(resolver, sleepUnlessStopped, clock);
  ASSERT_TRUE(client.onUdpRelayOffer(offer()));
  const SocketAddress from{0x0A000009, 5000};
  // Allocation 41 against the offer's 42. Both packets are acks, so the final check also shows
  // that neither kind binds the client.
  auto stale = control(RelayControlPacket::Kind::kAck, 2, 41);
  auto wrongRole = control(RelayControlPacket::Kind::kAck, 1);
  // A round takes 500 * 1 ms plus 500 ms, one second of fake time. In the first round packet 1 of
  // each kind is logged and the other 499 are held back. The first packet of the second round
  // comes 1000 ms after that line, so it is logged with suppressed=499. That makes two lines per
  // kind, one of them with a count.
  for (int second = 0; second < 2; ++second) {
    for (int n = 0; n < 500; ++n) {
      EXPECT_TRUE(client.handleRelayControlPacket(stale.data(), stale.size(), from));
      EXPECT_TRUE(client.handleRelayControlPacket(wrongRole.data(), wrongRole.size(), from));
      clock.advanceMs(1);
    }
    clock.advanceMs(500);
  }
  EXPECT_EQ(log.count("control ignored: stale/mismatch type=2 alloc=41 epoch=7 from=10.0.0.9:5000"),
            2);
  EXPECT_EQ(log.count("from=10.0.0.9:5000 suppressed=499"), 1);
  EXPECT_EQ(log.count("UDP-RELAY viewer control ignored: wrong role=1"), 2);
  EXPECT_EQ(log.count("wrong role=1 suppressed=499"), 1);
  EXPECT_FALSE(client.isBound());
}

// No socket is attached, so no hello thread runs and the packets are handed in directly. A true
// result from handleRelayControlPacket() means only that the packet was taken as relay control and
// must not be routed on; whether it was accepted shows in isBound(), the log and the messages
// sent.
TEST(UdpRelayClientTest, RecognitionAndOneRelayBoundPerOffer) {
  testing::LogCapture log;
  testing::FakeResolver resolver;
  UdpRelayClient client(resolver);
  std::vector<std::string> sent;
  client.setRelayControlSender([&](const json& j) { sent.push_back(j.dump()); });
  const SocketAddress relay{testing::kLoopback, 40000};
  using Kind = RelayControlPacket::Kind;

  // Before any offer: recognised, consumed, stale.
  auto ack = control(Kind::kAck, 2, 42, 7, 5);
  EXPECT_TRUE(client.handleRelayControlPacket(ack.data(), ack.size(), relay));
  EXPECT_EQ(log.count("UDP-RELAY viewer control ignored: stale/mismatch type=2 alloc=42 epoch=7 "
                      "from=127.0.0.1:40000"),
            1);
  ASSERT_TRUE(client.onUdpRelayOffer(offer()));  // no socket: no thread
  EXPECT_TRUE(client.isFromRelay(relay));
  EXPECT_FALSE(client.isFromRelay(SocketAddress{testing::kLoopback, 40001}));

  // Not relay packets: the loop routes them on.
  std::vector<uint8_t> longer(ack.begin(), ack.end());
  // Recognition needs exactly 40 bytes: the same ack is passed on when it is one byte longer or
  // one byte shorter.
  longer.push_back(0);
  EXPECT_FALSE(client.handleRelayControlPacket(longer.data(), 41, relay));
  EXPECT_FALSE(client.handleRelayControlPacket(ack.data(), 39, relay));
  auto mixed = ack;
  // Byte 5 carries the kind, and it has to agree with the letter in the packet's opening bytes; a
  // contradiction makes it no relay packet at all.
  mixed[5] = 3;  // letter "A" with the error kind
  EXPECT_FALSE(client.handleRelayControlPacket(mixed.data(), mixed.size(), relay));

  auto wrongRole = control(Kind::kAck, 1);
  EXPECT_TRUE(client.handleRelayControlPacket(wrongRole.data(), wrongRole.size(), relay));
  EXPECT_EQ(log.count("UDP-RELAY viewer control ignored: wrong role=1"), 1);
  // Right allocation and token, but epoch 8 instead of 7.
  auto otherEpoch = control(Kind::kAck, 2, 42, 8);
  EXPECT_TRUE(client.handleRelayControlPacket(otherEpoch.data(), otherEpoch.size(), relay));
  auto forged = ack;
  // A single flipped bit in the token has to be enough to refuse the ack.
  forged[35] ^= 1;  // last token byte
  EXPECT_TRUE(client.handleRelayControlPacket(forged.data(), forged.size(), relay));
  // Checked after the wrong role, the wrong epoch and the wrong token together: none of them may
  // bind or send a message.
  EXPECT_FALSE(client.isBound());
  EXPECT_TRUE(sent.empty());

  // An error with matching fields is logged with its status but leaves the binding as it was.
  auto error = control(Kind::kError, 2, 42, 7, 9);
  EXPECT_TRUE(client.handleRelayControlPacket(error.data(), error.size(), relay));
  EXPECT_EQ(log.count("UDP-RELAY viewer error alloc=42 epoch=7 status=9 from=127.0.0.1:40000"), 1);
  EXPECT_FALSE(client.isBound());
  auto hello = control(Kind::kHello);
  // Cleared first, because the check is that a hello, which is the client's own kind of packet, is
  // taken without writing any line.
  log.clear();
  EXPECT_TRUE(client.handleRelayControlPacket(hello.data(), hello.size(), relay));
  EXPECT_TRUE(log.lines().empty());

  EXPECT_TRUE(client.handleRelayControlPacket(ack.data(), ack.size(), relay));
  // The repeated ack is logged again, hence the count of 2, but the bound message goes out only
  // for the first.
  EXPECT_TRUE(client.handleRelayControlPacket(ack.data(), ack.size(), relay));
  EXPECT_TRUE(client.isBound());
  EXPECT_EQ(log.count("UDP-RELAY viewer ack alloc=42 epoch=7 status=5 from=127.0.0.1:40000"), 2);
  ASSERT_EQ(sent.size(), 1u);
  // The JSON library keeps object keys in alphabetical order, so the text can be compared whole.
  // The allocation id is sent as a string.
  EXPECT_EQ(sent[0],
            R"({"ackStatus":5,"allocationId":"42","transportEpoch":7,"type":"udp-relay-bound"})");

  // A restarted receiver binds and reports again; a new offer too.
  client.stopUdpReceiver();
  // The stop clears the binding but keeps the offer, so the same ack is valid again and causes a
  // second message.
  EXPECT_FALSE(client.isBound());
  EXPECT_TRUE(client.handleRelayControlPacket(ack.data(), ack.size(), relay));
  EXPECT_EQ(sent.size(), 2u);
}

// A gate the hello thread waits on in place of its pauses, so the test decides when the next
// hello may go.
class GateSleeper {
 public:
  // The returned function holds a pointer to this gate, so the gate must outlive the client. It
  // returns false when the stop token ended the wait, which lets a stop get through a gate nobody
  // releases.
  StopSleeper sleeper() {
    return [this](std::stop_token token, std::chrono::milliseconds d) {
      std::unique_lock lock(mutex_);
      // Recorded and announced before waiting, so that a test can see the pause has begun and what
      // length was asked for.
      requested_.push_back(d.count());
      changed_.notify_all();
      // The pause's ordinal, counted from 1. Pause 2 waits until released_ is at least 2, so one
      // release ends one pause, and a release given before its pause begins is not lost.
      const size_t mine = requested_.size();
      changed_.wait(lock, token, [&] { return released_ >= mine; });
      return !token.stop_requested();
    };
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  // When pause n has begun, the step before it is finished. Tests rely on this to know that a
  // hello has been sent.
  bool waitForPauses(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return requested_.size() >= n; });
  }
  std::vector<int64_t> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  std::mutex mutex_;
  // The _any variant is needed because only it has a wait that takes a stop token.
  std::condition_variable_any changed_;
  // Only ever grows; its size doubles as the number of the latest pause.
  std::vector<int64_t> requested_;
  size_t released_ = 0;
};

std::vector<std::array<uint8_t, 40>> receiveAll(UdpSocket& socket, std::chrono::milliseconds wait) {
  std::vector<std::array<uint8_t, 40>> out;
  // Larger than a 40-byte packet, so that an oversized one shows in the size check instead of
  // being cut to fit.
  std::array<uint8_t, 64> buffer{};
  while (socket.waitReadable(wait)) {
    auto got = socket.recvFrom(buffer);
    if (got.status != UdpSocket::RecvStatus::kOk) continue;
    EXPECT_EQ(got.size, 40u);
    std::array<uint8_t, 40> packet{};
    std::copy_n(buffer.begin(), 40, packet.begin());
    out.push_back(packet);
    // The caller's wait covers only the time to the first packet; after that, 50 ms of silence
    // ends the collection.
    wait = std::chrono::milliseconds(50);
  }
  return out;
}

// Steps the hello thread through its pauses one at a time: hello, pause 1, ack, pause 2 for the
// keepalive, keepalive hello, pause 3. After each waitForPauses() the thread stands still, so what
// the relay socket holds is settled.
TEST(UdpRelayClientTest, HellosOnLoopbackStopAtTheAckThenKeepalive) {
  testing::LogCapture log;
  testing::FakeResolver resolver;
  auto relaySocket = UdpSocket::open();
  ASSERT_TRUE(relaySocket->bind(SocketAddress{testing::kLoopback, 0}));
  const uint16_t relayPort = relaySocket->localAddress()->port;
  std::shared_ptr<UdpSocket> viewer = UdpSocket::open();
  ASSERT_TRUE(viewer->bind(SocketAddress{testing::kLoopback, 0}));

  GateSleeper gate;
  UdpRelayClient client(resolver, gate.sleeper());
  ASSERT_TRUE(client.onUdpRelayOffer(offer(relayPort)));
  EXPECT_EQ(log.count("hello sent"), 0);  // no socket yet: no thread
  client.attachSocket(viewer);

  ASSERT_TRUE(gate.waitForPauses(1));
  auto hellos = receiveAll(*relaySocket, std::chrono::seconds(2));
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0], control(RelayControlPacket::Kind::kHello));
  EXPECT_EQ(log.count("UDP-RELAY viewer hello sent alloc=42 epoch=7 attempt=1"), 1);

  // The ack arrives between two hellos: no further hello, the keepalive pause comes next.
  auto ack = control(RelayControlPacket::Kind::kAck);
  // The ack is handed in from the test's thread while the hello thread stands in pause 1, so it is
  // in place before that thread decides on another hello.
  ASSERT_TRUE(client.handleRelayControlPacket(ack.data(), ack.size(),
                                              SocketAddress{testing::kLoopback, relayPort}));
  gate.release();
  ASSERT_TRUE(gate.waitForPauses(2));
  // 200 ms is the pause after a hello, 2000 ms the offer's keepaliveIntervalMs. A second 200 here
  // would mean the ack had not ended the hellos.
  EXPECT_EQ(gate.requested(), (std::vector<int64_t>{200, 2000}));
  EXPECT_TRUE(receiveAll(*relaySocket, std::chrono::milliseconds(50)).empty());
  // Ends the keepalive pause; the thread must send one hello before it can reach pause 3.
  gate.release();
  ASSERT_TRUE(gate.waitForPauses(3));
  hellos = receiveAll(*relaySocket, std::chrono::seconds(2));
  ASSERT_EQ(hellos.size(), 1u);  // the keepalive hello
  EXPECT_EQ(hellos[0], control(RelayControlPacket::Kind::kHello));
  client.stopUdpReceiver();  // joins the thread waiting in its keepalive pause
  EXPECT_EQ(log.count("bind timeout"), 0);
}

// A relay that names hello version 2 gets hellos with a rising counter under a MAC, never the
// token; only its own signed answer (from its address, under the token) binds the viewer.
TEST(UdpRelayClientTest, SignedHellosWhenTheRelayAsksForThem) {
  testing::FakeResolver resolver;
  auto relaySocket = UdpSocket::open();
  ASSERT_TRUE(relaySocket->bind(SocketAddress{testing::kLoopback, 0}));
  const uint16_t relayPort = relaySocket->localAddress()->port;
  const SocketAddress relay{testing::kLoopback, relayPort};
  std::shared_ptr<UdpSocket> viewer = UdpSocket::open();
  ASSERT_TRUE(viewer->bind(SocketAddress{testing::kLoopback, 0}));
  GateSleeper gate;
  UdpRelayClient client(resolver, gate.sleeper());
  json signedOffer = offer(relayPort);
  // The only difference from a plain offer; it switches the client to signed hellos.
  signedOffer["relayHelloVersion"] = 2;
  ASSERT_TRUE(client.onUdpRelayOffer(signedOffer));
  client.attachSocket(viewer);

  std::vector<RelayControlPacket> hellos;
  const RelayControlPacket::Token secret = token();
  // Pause n begins after hello n, so each round finds one new packet; the release then lets the
  // next go out.
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(gate.waitForPauses(n));
    for (const auto& bytes : receiveAll(*relaySocket, std::chrono::seconds(2))) {
      // Looks for the token's bytes at any position in the packet; reaching the end means they are
      // not in it.
      EXPECT_EQ(std::search(bytes.begin(), bytes.end(), secret.begin(), secret.end()),
                bytes.end()) << "the token went out in clear";
      hellos.push_back(*RelayControlPacket::decode(bytes));
    }
    gate.release();
  }
  ASSERT_EQ(hellos.size(), 3u);
  for (size_t i = 0; i < hellos.size(); ++i) {
    EXPECT_EQ(hellos[i].version, RelayControlPacket::kVersionAuthenticated);
    // The counter starts at 1 and rises by one per hello, so the three carry 1, 2 and 3.
    EXPECT_EQ(hellos[i].counter, i + 1);
    EXPECT_TRUE(hellos[i].verify(token()));
  }

  // Built from the last hello, so it carries counter 3; it is signed again once the kind has
  // changed.
  RelayControlPacket ack = hellos.back();
  ack.kind = RelayControlPacket::Kind::kAck;
  ack.sign(token());
  RelayControlPacket badMac = ack;
  badMac.mac[0] ^= 1;
  // Its MAC is valid, as verified above, so only its kind can keep it from binding the client.
  RelayControlPacket reflected = hellos.back();  // the viewer's own hello sent back
  for (const auto& forged : {badMac.encode(), reflected.encode()}) {
    EXPECT_TRUE(client.handleRelayControlPacket(forged.data(), forged.size(), relay));
  }
  const auto good = ack.encode();
  // The valid ack, first from a neighbouring port: it is consumed but must not bind. The same
  // bytes from the relay's own address bind right after, so the refused try has not used the ack
  // up.
  EXPECT_TRUE(client.handleRelayControlPacket(good.data(), good.size(),
                                              SocketAddress{testing::kLoopback, static_cast<uint16_t>(relayPort + 1)}));
  EXPECT_FALSE(client.isBound());
  EXPECT_TRUE(client.handleRelayControlPacket(good.data(), good.size(), relay));
  EXPECT_TRUE(client.isBound());
  client.stopUdpReceiver();
}

// No ack is ever delivered, so the client runs through all its attempts. The sleeper does not
// wait, which spares the test thirty real pauses.
TEST(UdpRelayClientTest, ThirtyHellosThenBindTimeout) {
  testing::LogCapture log;
  testing::FakeResolver resolver;
  auto relaySocket = UdpSocket::open();
  ASSERT_TRUE(relaySocket->bind(SocketAddress{testing::kLoopback, 0}));
  const uint16_t relayPort = relaySocket->localAddress()->port;
  std::shared_ptr<UdpSocket> viewer = UdpSocket::open();
  ASSERT_TRUE(viewer->bind(SocketAddress{testing::kLoopback, 0}));
  std::atomic<int> pauses{0};
  UdpRelayClient client(resolver, [&](std::stop_token token, std::chrono::milliseconds) {
    ++pauses;
    return !token.stop_requested();
  });
  ASSERT_TRUE(client.onUdpRelayOffer(offer(relayPort)));
  client.attachSocket(viewer);
  // All thirty are out once the timeout is logged; only then are they counted (a busy machine
  // may leave longer gaps between them than a receive loop waits for).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The deadline only keeps the test from hanging if the timeout line never comes.
  while (log.count("bind timeout") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Nobody reads while the hellos go out; they wait in the relay socket's receive buffer until
  // here.
  const auto hellos = receiveAll(*relaySocket, std::chrono::seconds(2));
  EXPECT_EQ(hellos.size(), 30u);
  // Attempts count from 1, so attempt 30 is the last one.
  EXPECT_EQ(log.count("UDP-RELAY viewer hello sent alloc=42 epoch=7 attempt=30"), 1);
  EXPECT_EQ(log.count("UDP-RELAY viewer bind timeout alloc=42 epoch=7"), 1);

  client.stopUdpReceiver();
}

TEST(UdpRelayClientTest, NewerOfferCancelsTheRunningHellos) {
  testing::LogCapture log;
  testing::FakeResolver resolver;
  std::shared_ptr<UdpSocket> viewer = UdpSocket::open();
  ASSERT_TRUE(viewer->bind(SocketAddress{testing::kLoopback, 0}));
  UdpRelayClient client(resolver);  // real 200 ms pauses, interrupted by the newer offer
  // Attached before any offer, so each offer below starts its hellos at once.
  client.attachSocket(viewer);
  // No ack is handed in for either offer, so neither can bind.
  json second = offer(9);
  second["allocationId"] = "43";
  ASSERT_TRUE(client.onUdpRelayOffer(second));
  json third = offer(9);
  third["allocationId"] = "44";
  ASSERT_TRUE(client.onUdpRelayOffer(third));
  // The earlier thread is not waited for; it notices the newer offer at its next step.
  for (int i = 0; i < 400 && log.count("bind cancelled") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(log.count("UDP-RELAY viewer bind cancelled by newer offer alloc=43 epoch=7"), 1);
  client.stopUdpReceiver();
  // Thirty pauses of 200 ms would take about six seconds, and the test does not wait that long:
  // hellos cut short by the stop are logged as a bind timeout as well. The stop has to be finished
  // before the line is counted.
  EXPECT_EQ(log.count("UDP-RELAY viewer bind timeout alloc=44 epoch=7"), 1);
}

// A second offer while the first one's lookup is stuck: the signaling thread does not wait for
// the stuck thread, the new offer's hellos go out at once, and the old lookup, when it returns,
// changes nothing.
TEST(UdpRelayClientTest, NewerOfferDoesNotWaitForAStuckLookup) {
  testing::LogCapture log;
  BlockingResolver resolver;
  auto relaySocket = UdpSocket::open();
  ASSERT_TRUE(relaySocket->bind(SocketAddress{testing::kLoopback, 0}));
  const uint16_t relayPort = relaySocket->localAddress()->port;
  const SocketAddress relay{testing::kLoopback, relayPort};
  std::shared_ptr<UdpSocket> viewer = UdpSocket::open();
  ASSERT_TRUE(viewer->bind(SocketAddress{testing::kLoopback, 0}));
  GateSleeper gate;
  UdpRelayClient client(resolver, gate.sleeper());
  client.attachSocket(viewer);

  json named = offer(relayPort);
  named["relayAddress"] = "relay.test";
  ASSERT_TRUE(client.onUdpRelayOffer(named));
  ASSERT_EQ(resolver.waitForCalls(1).size(), 1u);  // the first hello thread is in its lookup

  // A literal address needs no lookup, so this offer can send its hellos while the resolver is
  // still blocked.
  json literal = offer(relayPort);
  literal["allocationId"] = "43";
  auto second = std::async(std::launch::async, [&] { return client.onUdpRelayOffer(literal); });
  // An offer that waited for the lookup would wait until the release below.
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the offer waited for the earlier lookup";
  EXPECT_TRUE(second.get());
  // The first thread is in its lookup and has not reached a pause, so this one belongs to offer
  // 43.
  ASSERT_TRUE(gate.waitForPauses(1));
  const auto hellos = receiveAll(*relaySocket, std::chrono::seconds(2));
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0], control(RelayControlPacket::Kind::kHello, 2, 43));
  EXPECT_TRUE(client.isFromRelay(relay));

  resolver.release();  // the stale lookup returns; its offer is gone
  client.stopUdpReceiver();  // joins the current and the set-aside thread
  // The late answer may neither be logged as resolved nor withdraw an offer, and offer 42 must not
  // have sent a single hello.
  EXPECT_EQ(log.count("relayHost=relay.test"), 0);
  EXPECT_EQ(log.count("offer ignored"), 0);
  EXPECT_EQ(log.count("UDP-RELAY viewer hello sent alloc=42"), 0);
  EXPECT_EQ(log.count("UDP-RELAY viewer hello sent alloc=43 epoch=7 attempt=1"), 1);
  EXPECT_TRUE(client.isFromRelay(relay));
}

// The session ends while the relay's name is still being looked up (its name servers do not
// answer): the stop, on the GUI thread, does not wait for the lookup, and the lookup's late
// answer changes nothing.
TEST(UdpRelayClientTest, StopDoesNotWaitForARelayLookup) {
  testing::LogCapture log;
  // Declared before the client and so destroyed after it; its destructor waits for a lookup that
  // outlived the client.
  BlockingResolver resolver;
  auto relaySocket = UdpSocket::open();
  ASSERT_TRUE(relaySocket->bind(SocketAddress{testing::kLoopback, 0}));
  const uint16_t relayPort = relaySocket->localAddress()->port;
  std::shared_ptr<UdpSocket> viewer = UdpSocket::open();
  ASSERT_TRUE(viewer->bind(SocketAddress{testing::kLoopback, 0}));
  // Without pauses, a hello sent after the late lookup would go out immediately and be seen by the
  // check below.
  UdpRelayClient client(resolver, [](std::stop_token token, std::chrono::milliseconds) {
    return !token.stop_requested();
  });
  client.attachSocket(viewer);
  json named = offer(relayPort);
  named["relayAddress"] = "relay.test";
  ASSERT_TRUE(client.onUdpRelayOffer(named));
  ASSERT_EQ(resolver.waitForCalls(1).size(), 1u);  // the lookup is under way and stuck

  auto stopped = std::async(std::launch::async, [&] { client.stopUdpReceiver(); });
  // A stop that waited for the lookup would wait until the release below.
  const bool prompt = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  resolver.release();  // lets a stop that waits for the lookup end, whatever the verdict
  stopped.wait();
  EXPECT_TRUE(prompt) << "the stop waited for the lookup";
  // Leaves the released lookup 200 ms to return and do harm; a hello now would mean that the ended
  // session had carried on.
  EXPECT_TRUE(receiveAll(*relaySocket, std::chrono::milliseconds(200)).empty());
  EXPECT_EQ(log.count("relayHost=relay.test"), 0);
  EXPECT_FALSE(client.isBound());
}

}  // namespace
}  // namespace quendix::net
