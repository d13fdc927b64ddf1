// The relay's bindings against a side that knows its token and can forge its source: a hello
// binds (or moves) a side's address only when it brings back the nonce the relay sent *to* that
// address, and an address keeps receiving only while such hellos keep coming. The relay runs
// in-process on loopback; the third party is 127.0.0.2.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "RelayServer.h"
#include "net/RelayControlPacket.h"

namespace quendix::signal {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using net::RelayControlPacket;
using Datagram = std::vector<uint8_t>;

struct Received {
  std::vector<RelayControlPacket> control;
  int media = 0;
};

class RelayReflection : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(relay_.listen("127.0.0.1", 0, &error)) << error;
    auto allocation = relay_.allocate("host-session", "viewer-session");
    ASSERT_TRUE(allocation);
    allocation_ = *allocation;
    for (auto* s : {&host_, &viewer_, &viewerMoved_}) open(*s, "127.0.0.1");
    open(victim_, "127.0.0.2");
  }
  static void open(udp::socket& socket, const char* address) {
    socket.open(udp::v4());
    socket.bind(udp::endpoint(asio::ip::make_address(address), 0));
    socket.non_blocking(true);
  }
  const RelayServer::Token& tokenOf(uint8_t role) const {
    return role == RelayControlPacket::kRoleHost ? allocation_.hostToken : allocation_.viewerToken;
  }
  // A signed hello of `role` with a new counter, from `from` as the relay sees it.
  void hello(uint8_t role, const udp::endpoint& from,
             std::optional<RelayControlPacket::Nonce> nonce = std::nullopt) {
    RelayControlPacket packet;
    packet.role = role;
    packet.allocationId = allocation_.id;
    packet.epoch = allocation_.epoch;
    packet.counter = ++counter_;
    packet.hasNonce = nonce.has_value();
    if (nonce) packet.nonce = *nonce;
    packet.sign(tokenOf(role));
    relay_.injectDatagram(packet.bytes(), from);
  }
  // What reached `socket` (loopback delivers before the relay's send returns).
  Received take(udp::socket& socket) {
    Received r;
    std::array<uint8_t, 2048> buffer{};
    boost::system::error_code ec;
    for (;;) {
      udp::endpoint from;
      const size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) return r;
      if (auto p = RelayControlPacket::decode(std::span<const uint8_t>(buffer.data(), n))) {
        r.control.push_back(*p);
      } else {
        ++r.media;
      }
    }
  }
  // The client's side of binding: a hello, the relay's check, the hello that brings it back.
  void bind(uint8_t role, udp::socket& socket) {
    const udp::endpoint at = socket.local_endpoint();
    hello(role, at);
    Received first = take(socket);
    ASSERT_EQ(first.control.size(), 1u);
    const RelayControlPacket& check = first.control[0];
    ASSERT_EQ(check.kind, RelayControlPacket::Kind::kCheck);
    ASSERT_TRUE(check.hasNonce);
    ASSERT_TRUE(check.verify(tokenOf(role)));
    hello(role, at, check.nonce);
    Received second = take(socket);
    ASSERT_EQ(second.control.size(), 1u);
    EXPECT_EQ(second.control[0].kind, RelayControlPacket::Kind::kAck);
    ASSERT_TRUE(second.control[0].hasNonce);
    lastNonce_[role] = second.control[0].nonce;
  }
  void media(const udp::socket& from, int count) {
    const Datagram d(200, 0x5A);
    for (int i = 0; i < count; ++i) relay_.injectDatagram(d, from.local_endpoint());
  }

  asio::io_context io_;
  RelayServer relay_{io_};
  RelayServer::Allocation allocation_;
  udp::socket host_{io_}, viewer_{io_}, viewerMoved_{io_}, victim_{io_};
  uint32_t counter_ = 0;
  std::map<uint8_t, RelayControlPacket::Nonce> lastNonce_;
};

constexpr uint8_t kHost = RelayControlPacket::kRoleHost;
constexpr uint8_t kViewer = RelayControlPacket::kRoleViewer;

// One signed hello with the victim's address as its source: the victim gets the relay's check
// (no larger than a hello with a nonce) and none of the host's datagrams; the viewer keeps them.
TEST_F(RelayReflection, AForgedSourceMovesNoBindingAndTheThirdPartyGetsNothing) {
  bind(kHost, host_);
  bind(kViewer, viewer_);
  media(host_, 10);
  EXPECT_EQ(take(viewer_).media, 10);

  hello(kViewer, victim_.local_endpoint());
  // The forger guesses, or replays the nonce the relay sent to the viewer's own address.
  hello(kViewer, victim_.local_endpoint(), RelayControlPacket::Nonce{});
  hello(kViewer, victim_.local_endpoint(), lastNonce_[kViewer]);
  media(host_, 50);
  const Received atVictim = take(victim_);
  EXPECT_EQ(atVictim.media, 0);
  EXPECT_EQ(atVictim.control.size(), 3u);
  for (const auto& c : atVictim.control) {
    EXPECT_EQ(c.kind, RelayControlPacket::Kind::kCheck);
    EXPECT_LE(c.bytes().size(), RelayControlPacket::kSizeWithNonce);
  }
  EXPECT_EQ(take(viewer_).media, 50);
}

// The first binding needs the nonce back as much as a move: a hello alone binds nothing, and a
// clear-token hello, which cannot carry a nonce, binds nothing either.
TEST_F(RelayReflection, NoFirstBindingWithoutTheNonceBack) {
  bind(kHost, host_);
  hello(kViewer, victim_.local_endpoint());
  RelayControlPacket clear;
  clear.role = kViewer;
  clear.allocationId = allocation_.id;
  clear.epoch = allocation_.epoch;
  clear.token = allocation_.viewerToken;
  relay_.injectDatagram(clear.encode(), victim_.local_endpoint());
  media(host_, 20);
  const Received atVictim = take(victim_);
  EXPECT_EQ(atVictim.media, 0);
  EXPECT_EQ(atVictim.control.size(), 1u);  // the signed hello's check; the clear one is refused
}

// A NAT that gives the viewer a new port: the check goes to the new address, which answers, and
// the binding moves there.
TEST_F(RelayReflection, AViewerThatMovesAndAnswersKeepsItsStream) {
  bind(kHost, host_);
  bind(kViewer, viewer_);
  bind(kViewer, viewerMoved_);
  media(host_, 20);
  EXPECT_EQ(take(viewerMoved_).media, 20);
  EXPECT_EQ(take(viewer_).media, 0);
}

// A bound address that stops bringing nonces back stops receiving once its consent lapses; a
// hello that brings the latest nonce back renews it.
TEST_F(RelayReflection, AnAddressStopsReceivingWhenItsConsentLapses) {
  relay_.setConsentLapse(std::chrono::milliseconds(300));
  bind(kHost, host_);
  bind(kViewer, viewer_);
  media(host_, 5);
  EXPECT_EQ(take(viewer_).media, 5);
  const auto silentSince = std::chrono::steady_clock::now();
  int got = 1;
  while (got > 0 && std::chrono::steady_clock::now() - silentSince < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hello(kHost, host_.local_endpoint(), lastNonce_[kHost]);  // the host keeps its own consent
    (void)take(host_);
    media(host_, 1);
    got = take(viewer_).media;
  }
  EXPECT_EQ(got, 0) << "the viewer's address kept receiving without renewing its consent";
  bind(kViewer, viewer_);
  media(host_, 5);
  EXPECT_EQ(take(viewer_).media, 5);
}

}  // namespace
}  // namespace quendix::signal
