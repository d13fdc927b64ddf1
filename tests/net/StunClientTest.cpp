/*
 * Runs stunQuery() against scripted responders on loopback and checks the address, port or error
 * it returns. Replies are built from the inside out: addressValue() makes a value, attr() wraps it
 * with type, length and padding, and response() puts the 20-byte header in front. FakeStunServer
 * answers a single request from its own thread, with an optional datagram from another address
 * first. Its request log has no lock, so a test joins the thread before reading it. The last test
 * writes its own responder because it needs two replies from the same socket.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "net/StunClient.h"
#include "net/UdpTestSupport.h"

namespace quendix::net {
namespace {

using platform::SocketAddress;
using platform::UdpSocket;
using Bytes = std::vector<uint8_t>;

// The fixed magic cookie of STUN, which also serves as the mask for XOR-MAPPED-ADDRESS.
constexpr uint32_t kCookie = 0x2112A442;

// STUN is big-endian, so the high byte goes first: 0x2112 becomes 21 12.
void put16(Bytes& b, uint16_t v) {
  b.push_back(v >> 8);
  b.push_back(v & 0xFF);
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

// An attribute with its value padded to 4 bytes.
Bytes attr(uint16_t type, const Bytes& value, std::optional<uint16_t> claimedLength = {}) {
  Bytes b;
  put16(b, type);
  // The length field counts the value without its padding: a 5-byte value says 5 but takes up 8
  // bytes. claimedLength replaces the true size, so a case can send a length that does not fit.
  put16(b, claimedLength.value_or(static_cast<uint16_t>(value.size())));
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}
Bytes addressValue(uint8_t family, uint16_t port, uint32_t ip, bool xored) {
  Bytes v{0, family};
  put16(v, xored ? port ^ (kCookie >> 16) : port);
  put32(v, xored ? ip ^ kCookie : ip);
  return v;
}
// txid must point to at least 12 readable bytes. lengthDelta changes only the length in the
// header, not the bytes sent: a 12-byte body with a delta of 64 claims 76.
Bytes response(uint16_t type, const uint8_t* txid, const std::vector<Bytes>& attrs,
               int lengthDelta = 0) {
  Bytes body;
  for (const auto& a : attrs) body.insert(body.end(), a.begin(), a.end());
  Bytes b;
  put16(b, type);
  put16(b, static_cast<uint16_t>(body.size() + lengthDelta));
  put32(b, kCookie);
  b.insert(b.end(), txid, txid + 12);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A STUN server on loopback: answers the first request with `answer(request)` (nothing when
// empty), optionally preceded by a datagram from another loopback sender.
class FakeStunServer {
 public:
  using Answer = std::function<Bytes(const Bytes& request, const SocketAddress& from)>;
  FakeStunServer(Answer answer, Answer foreign = {})
      : socket_(UdpSocket::open()), foreignSocket_(UdpSocket::open()) {
    EXPECT_TRUE(socket_->bind(SocketAddress{testing::kLoopback, 0}));
    // Bound to the next loopback address, so the foreign sender differs from the server in its IP
    // and not just in its port.
    EXPECT_TRUE(foreignSocket_->bind(SocketAddress{testing::kLoopback + 1, 0}));
    port_ = socket_->localAddress()->port;
    // The two callables are copied into the thread, but whatever they capture by reference must
    // outlive it.
    thread_ = std::jthread([this, answer, foreign](std::stop_token token) {
      std::array<uint8_t, 1500> buffer{};
      while (!token.stop_requested()) {
        if (!socket_->waitReadable(std::chrono::milliseconds(20))) continue;
        auto got = socket_->recvFrom(buffer);
        if (got.status != UdpSocket::RecvStatus::kOk) continue;
        Bytes request(buffer.begin(), buffer.begin() + got.size);
        // Logged before the reply is sent and without a lock, so reading requests_ is in order
        // only after join().
        requests_.push_back(request);
        if (foreign) {
          Bytes f = foreign(request, got.from);
          (void)foreignSocket_->sendTo(got.from, f);
          // The pause lets the foreign datagram arrive ahead of the real answer, which is the
          // order the test is about.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Bytes reply = answer(request, got.from);
        if (!reply.empty()) (void)socket_->sendTo(got.from, reply);
        // One request is enough: the thread ends here, and that is what lets join() return.
        return;
      }
    });
  }
  uint16_t port() const { return port_; }
  // Does not ask the thread to stop, so call it only after a query has sent its request; with none
  // it would wait forever.
  void join() { thread_.join(); }
  std::vector<Bytes> requests_;

 private:
  std::unique_ptr<UdpSocket> socket_;
  std::unique_ptr<UdpSocket> foreignSocket_;
  uint16_t port_ = 0;
  // Declared last, so that its destructor stops and joins the thread while the sockets still
  // exist.
  std::jthread thread_;
};

std::unique_ptr<UdpSocket> clientSocket() {
  auto socket = UdpSocket::open();
  EXPECT_TRUE(socket->bind(SocketAddress{testing::kLoopback, 0}));
  return socket;
}

const uint32_t kMapped = 0xC6336407;  // 198.51.100.7

TEST(StunClientTest, RequestIsBindingWithCookieAndRandomId) {
  FakeStunServer server([](const Bytes&, const SocketAddress&) { return Bytes{}; });
  auto socket = clientSocket();
  testing::FakeResolver resolver;
  (void)stunQuery(*socket, resolver, "127.0.0.1", server.port(), std::chrono::milliseconds(100));
  server.join();
  ASSERT_EQ(server.requests_.size(), 1u);
  const Bytes& r = server.requests_[0];
  // A bare header: 2 bytes of type, 2 of length, 4 of cookie and 12 of transaction id, with no
  // attributes. That is why the length field below must be 0.
  ASSERT_EQ(r.size(), 20u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 8),
            (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_NE(Bytes(r.begin() + 8, r.end()), Bytes(12, 0));
}

TEST(StunClientTest, EdgeTableAgainstLoopbackResponder) {
  const std::string kTimeout = "STUN response timeout or too short";
  const std::string noAddress = "No XOR-MAPPED-ADDRESS or MAPPED-ADDRESS in STUN response";
  struct Case {
    const char* name;
    FakeStunServer::Answer answer;
    bool ok;
    std::string ip;
    uint16_t port;
    std::string error;
  };
  // The transaction id starts at byte 8, after type, length and cookie. The pointer leads into the
  // request and is good only as long as the request is.
  auto tx = [](const Bytes& request) { return request.data() + 8; };
  const std::vector<Case> cases = {
      {"xor-mapped",
       [&](const Bytes& q, const SocketAddress&) {
         return response(0x0101, tx(q), {attr(0x0020, addressValue(1, 40000, kMapped, true))});
       },
       true, "198.51.100.7", 40000, ""},
      {"mapped before xor-mapped wins",
       [&](const Bytes& q, const SocketAddress&) {
         return response(0x0101, tx(q),
                         {attr(0x0001, addressValue(1, 1111, 0x0A000001, false)),
                          attr(0x0020, addressValue(1, 40000, kMapped, true))});
       },
       true, "10.0.0.1", 1111, ""},
      {"ipv6 xor-mapped skipped for a later ipv4 mapped",
       [&](const Bytes& q, const SocketAddress&) {
         // Family 2 is IPv6: 4 bytes of family and port, then 16 of address, 20 in all. The parser
         // has to step over it and carry on to the IPv4 attribute.
         Bytes v6{0, 2, 0, 1};
         v6.resize(20, 0xAB);
         return response(0x0101, tx(q),
                         {attr(0x0020, v6), attr(0x0001, addressValue(1, 2222, kMapped, false))});
       },
       true, "198.51.100.7", 2222, ""},
      {"unknown attribute with padding walked over",
       [&](const Bytes& q, const SocketAddress&) {
         // Five bytes are followed by three of padding. A parser that moved on by 5 and not 8
         // would look for the next attribute in the wrong place.
         return response(0x0101, tx(q),
                         {attr(0x8022, Bytes{'a', 'b', 'c', 'd', 'e'}),
                          attr(0x0020, addressValue(1, 3333, kMapped, true))});
       },
       true, "198.51.100.7", 3333, ""},
      {"no attributes",
       [&](const Bytes& q, const SocketAddress&) { return response(0x0101, tx(q), {}); }, false, "",
       0, noAddress},
      {"first attribute longer than the message",
       [&](const Bytes& q, const SocketAddress&) {
         // Claims 200 bytes where only 8 follow, so the value must not be read even though its
         // start looks valid.
         return response(0x0101, tx(q), {attr(0x0020, addressValue(1, 1, kMapped, true), 200)});
       },
       false, "", 0, noAddress},
      {"message length beyond the datagram: received bytes parsed",
       [&](const Bytes& q, const SocketAddress&) {
         // Here the header's length is wrong, 76 for a 12-byte body, but the attribute fits in
         // what was received and still counts.
         return response(0x0101, tx(q), {attr(0x0020, addressValue(1, 4444, kMapped, true))}, 64);
       },
       true, "198.51.100.7", 4444, ""},
      {"short mapped value skipped",
       [&](const Bytes& q, const SocketAddress&) {
         // The value ends after the port, with no room for an address.
         return response(0x0101, tx(q), {attr(0x0001, Bytes{0, 1, 0, 5})});
       },
       false, "", 0, noAddress},
      {"error response type",
       [&](const Bytes& q, const SocketAddress&) { return response(0x0111, tx(q), {}); }, false, "",
       0, "Unexpected STUN response type"},
      {"transaction id mismatch",
       [&](const Bytes& q, const SocketAddress&) {
         Bytes other(q.begin() + 8, q.end());
         // One changed byte is enough to make this the answer to some other request.
         other[0] ^= 0xFF;
         return response(0x0101, other.data(), {attr(0x0020, addressValue(1, 1, kMapped, true))});
       },
       false, "", 0, "STUN transaction ID mismatch"},
      {"too short from the server",
       [&](const Bytes&, const SocketAddress&) { return Bytes(12, 1); }, false, "", 0,
       "STUN response timeout or too short"},
      {"no answer", [&](const Bytes&, const SocketAddress&) { return Bytes{}; }, false, "", 0,
       "STUN response timeout or too short"},
  };
  testing::FakeResolver resolver;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStunServer server(c.answer);
    auto socket = clientSocket();
    // A reply to another transaction is skipped: the query waits out its time and then says so.
    const bool waitsOut = c.error == kTimeout || c.error == "STUN transaction ID mismatch";
    const StunResult r = stunQuery(*socket, resolver, "127.0.0.1", server.port(),
                                   std::chrono::milliseconds(waitsOut ? 300 : 5000));
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.ip, c.ip);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.error, c.error);
    server.join();
  }
}

// A datagram from anyone but the server is ignored, even one that would parse: the wait goes
// on and the server's answer counts.
TEST(StunClientTest, ForeignSenderIgnoredAndUnresolvableHost) {
  auto tx = [](const Bytes& q) { return q.data() + 8; };
  testing::FakeResolver resolver;
  {
    // This name is not in the resolver, so the query fails at the lookup and needs no server.
    auto socket = clientSocket();
    const StunResult r =
        stunQuery(*socket, resolver, "stun.unknown", 19302, std::chrono::seconds(2));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Failed to resolve STUN server: stun.unknown");
  }
  resolver.names["stun.test"] = testing::kLoopback;
  // The foreign datagram carries the right transaction id, so only its sender gives it away. In
  // the first round 5555 must win over the earlier 6666; in the second the query must time out
  // with port 0.
  for (bool serverAnswers : {true, false}) {
    SCOPED_TRACE(serverAnswers ? "server answers after the foreign datagram" : "only foreign");
    FakeStunServer server(
        [&](const Bytes& q, const SocketAddress&) {
          return serverAnswers
                     ? response(0x0101, tx(q), {attr(0x0020, addressValue(1, 5555, kMapped, true))})
                     : Bytes{};
        },
        [&](const Bytes& q, const SocketAddress&) {
          return response(0x0101, tx(q), {attr(0x0020, addressValue(1, 6666, 0x01020304, true))});
        });
    auto socket = clientSocket();
    const StunResult r = stunQuery(*socket, resolver, "stun.test", server.port(),
                                   std::chrono::milliseconds(serverAnswers ? 5000 : 400));
    EXPECT_EQ(r.ok, serverAnswers);
    EXPECT_EQ(r.port, serverAnswers ? 5555 : 0);
    EXPECT_EQ(r.error, serverAnswers ? "" : "STUN response timeout or too short");
    server.join();
  }
}

// The server's socket answers another transaction first (a retry's answer, or a guess sent
// with its address): skipped, and the answer to this request that follows still counts.
TEST(StunClientTest, ReplyWithAnotherTransactionIdIsSkipped) {
  auto server = UdpSocket::open();
  ASSERT_TRUE(server->bind(SocketAddress{testing::kLoopback, 0}));
  const uint16_t port = server->localAddress()->port;
  // Declared after the server socket it refers to, so it is joined before that socket is
  // destroyed.
  std::jthread responder([&](std::stop_token token) {
    std::array<uint8_t, 1500> buffer{};
    while (!token.stop_requested()) {
      if (!server->waitReadable(std::chrono::milliseconds(20))) continue;
      auto got = server->recvFrom(buffer);
      if (got.status != UdpSocket::RecvStatus::kOk) continue;
      Bytes other(buffer.begin() + 8, buffer.begin() + 20);
      // Flips a single bit in the last byte of the id, so a comparison that stopped short of all
      // 12 bytes would take this reply.
      other[11] ^= 0x01;
      (void)server->sendTo(got.from, response(0x0101, other.data(),
                                              {attr(0x0020, addressValue(1, 1, 0x01020304, true))}));
      // Keeps the two replies in order, so the query meets the wrong one first.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)server->sendTo(got.from, response(0x0101, buffer.data() + 8,
                                              {attr(0x0020, addressValue(1, 7777, kMapped, true))}));
      return;
    }
  });
  auto socket = clientSocket();
  testing::FakeResolver resolver;
  const StunResult r =
      stunQuery(*socket, resolver, "127.0.0.1", port, std::chrono::milliseconds(5000));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.ip, "198.51.100.7");
  // Port 7777 comes from the second reply; accepting the first would have given port 1.
  EXPECT_EQ(r.port, 7777);
}

}  // namespace
}  // namespace quendix::net
