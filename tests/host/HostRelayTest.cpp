// The host's side of the UDP relay against a fake capture and peer, with a loopback socket
// standing in for the relay: the allocation request, the host hellos from the target socket,
// the relay announced as the endpoint, and the relay route once the viewer is bound.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "net/RelayControlPacket.h"

namespace quendix::host {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::FakeCapture;
using testing::FakeDiscovery;
using testing::FakePeer;
using testing::LogCapture;

constexpr const char* kTokenHex = "00112233445566778899aabbccddeeff";

class HostRelayTest : public ::testing::Test {
 protected:
  HostRelayTest() {
    capture.displays = {{0, 1920, 1080, 0, 0, true, ""}};
    discovery.result.ok = false;  // no STUN and no local address: nothing of our own
    discovery.result.error = "none";
    discovery.local = "";
    relay = platform::UdpSocket::open();
    EXPECT_TRUE(relay->bind(*platform::SocketAddress::parse("127.0.0.1", 0)));
    relayPort = relay->localAddress()->port;
    HostServerOptions o;
    o.discovery = &discovery;
    o.timings.endpointResends = 0;
    server = std::make_unique<HostServer>(capture, std::move(o));
    server->sendRelayControl = [this](const json& m) {
      std::lock_guard lock(mutex);
      requests.push_back(m);
    };
    peer = std::make_shared<FakePeer>();
    EXPECT_TRUE(server->createSession("s1", peer, {}, "viewer"));
    server->startStreaming("s1", false);
  }
  ~HostRelayTest() override { server.reset(); }

  size_t requestCount() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
  json offer() const {
    return {{"type", "udp-relay-offer"},   {"viewerId", "s1"},
            {"allocationId", "42"},        {"transportEpoch", 3},
            {"relayAddress", "127.0.0.1"}, {"relayPort", relayPort},
            {"hostTokenHex", kTokenHex},   {"keepaliveIntervalMs", 12000}};
  }
  // The next relay control datagram that reaches the stand-in relay.
  std::optional<net::RelayControlPacket> nextHello(platform::SocketAddress& from) {
    std::array<uint8_t, 64> buffer{};
    for (int i = 0; i < 100; ++i) {
      if (!relay->waitReadable(std::chrono::milliseconds(100))) continue;
      const auto got = relay->recvFrom(buffer);
      if (got.status != platform::UdpSocket::RecvStatus::kOk) continue;
      from = got.from;
      return net::RelayControlPacket::decode({buffer.data(), got.size});
    }
    return std::nullopt;
  }

  FakeCapture capture;
  FakeDiscovery discovery;
  std::shared_ptr<platform::UdpSocket> relay;
  uint16_t relayPort = 0;
  std::unique_ptr<HostServer> server;
  std::shared_ptr<FakePeer> peer;
  std::mutex mutex;
  std::vector<json> requests;
};

TEST_F(HostRelayTest, WithoutAnEndpointTheRelayIsAskedForBoundAnnouncedAndUsed) {
  LogCapture log;
  server->startUdpEndpointThread("s1");
  ASSERT_TRUE(eventually([&] { return requestCount() == 1; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(requests[0],
              (json{{"type", "relay-allocate"}, {"targetViewerId", "s1"}, {"sessionId", "s1"}}));
  }
  EXPECT_TRUE(peer->ofType("udp-endpoint").empty());  // nothing to announce yet

  ASSERT_TRUE(server->onUdpRelayOffer(offer()));
  platform::SocketAddress from;
  const auto hello = nextHello(from);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->kind, net::RelayControlPacket::Kind::kHello);
  EXPECT_EQ(hello->role, net::RelayControlPacket::kRoleHost);
  EXPECT_EQ(hello->allocationId, 42u);
  EXPECT_EQ(hello->epoch, 3u);
  EXPECT_EQ(hello->token[0], 0x00);
  EXPECT_EQ(hello->token[15], 0xff);
  FakeCapture::Target* target = capture.target(1, "s1");
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(from.port, target->port) << "hellos leave from the video socket";

  // The relay is what the viewer is told, and hellos go on until it is bound.
  ASSERT_TRUE(eventually([&] { return peer->ofType("udp-endpoint").size() == 1; }));
  const json announced = peer->ofType("udp-endpoint")[0];
  EXPECT_EQ(announced["address"], "127.0.0.1");
  EXPECT_EQ(announced["port"], relayPort);
  EXPECT_EQ(announced["localAddress"], "");
  ASSERT_TRUE(nextHello(from).has_value());

  // The viewer's ack names its own address, which the host could reach and which would answer
  // a nonce; but the viewer takes the stream from the announced relay only, so nothing is aimed
  // at that address (the viewer would drop it all as a stranger's).
  auto viewer = platform::UdpSocket::open();
  ASSERT_TRUE(viewer->bind(*platform::SocketAddress::parse("127.0.0.1", 0)));
  ASSERT_TRUE(server->onUdpEndpointAck(
      "s1", {{"address", ""},
             {"port", 0},
             {"localAddress", "127.0.0.1"},
             {"localPort", viewer->localAddress()->port},
             {"transportEpoch", announced["transportEpoch"]}}));
  if (const auto check = testing::awaitRouteCheck(*viewer, std::chrono::milliseconds(1500))) {
    (void)server->onUdpRouteCheck("s1", testing::routeCheckAnswer(*check));
  }

  EXPECT_FALSE(server->onUdpRelayBound({{"viewerId", "s1"}, {"allocationId", "41"}}));
  EXPECT_FALSE(target->sender->peerKnown());
  ASSERT_TRUE(server->onUdpRelayBound({{"viewerId", "s1"}, {"allocationId", "42"}}));
  ASSERT_TRUE(eventually([&] { return target->sender->peerKnown(); }));
  EXPECT_EQ(target->sender->peer()->port, relayPort);
  EXPECT_TRUE(log.has("Route ready [s1]: 127.0.0.1:" + std::to_string(relayPort) + " (relay)"));
  bool relayRoute = false;
  server->withSession("s1", [&](HostSession& s) { relayRoute = s.relayRoute; });
  EXPECT_TRUE(relayRoute);

  // Once per session.
  server->requestRelay("s1", "again");
  EXPECT_EQ(requestCount(), 1u);
  server.reset();
}

TEST_F(HostRelayTest, OffersAndBindingsThatDoNotFitAreRefused) {
  LogCapture log;
  EXPECT_FALSE(server->onUdpRelayOffer(offer())) << "not asked for";
  server->requestRelay("s1", "test");
  ASSERT_EQ(requestCount(), 1u);

  const std::vector<std::pair<const char*, json>> changes = {
      {"unknown viewer", {{"viewerId", "s2"}}},
      {"no allocation", {{"allocationId", "0"}}},
      {"allocation not a number", {{"allocationId", "4x"}}},
      {"short token", {{"hostTokenHex", "0011"}}},
      {"token not hex", {{"hostTokenHex", "zz112233445566778899aabbccddeeff"}}},
      {"relay by name", {{"relayAddress", "relay.example"}}},
      {"relay unspecified", {{"relayAddress", "0.0.0.0"}}},
      {"no port", {{"relayPort", 0}}},
      {"port too large", {{"relayPort", 70000}}},
      {"negative epoch", {{"transportEpoch", -1}}},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    json o = offer();
    o.update(change);
    EXPECT_FALSE(server->onUdpRelayOffer(o));
  }
  EXPECT_FALSE(server->onUdpRelayBound({{"viewerId", "s1"}, {"allocationId", "42"}}))
      << "no offer in force";

  // A direct route that came first stays.
  auto viewer = platform::UdpSocket::open();
  ASSERT_TRUE(viewer->bind(*platform::SocketAddress::parse("127.0.0.1", 0)));
  FakeCapture::Target* target = capture.target(1, "s1");
  ASSERT_NE(target, nullptr);
  ASSERT_TRUE(server->onUdpEndpointAck(
      "s1", {{"address", "127.0.0.1"}, {"port", viewer->localAddress()->port}}));
  const auto check = testing::awaitRouteCheck(*viewer);
  ASSERT_TRUE(check);
  ASSERT_TRUE(server->onUdpRouteCheck("s1", testing::routeCheckAnswer(*check)));
  ASSERT_TRUE(eventually([&] { return target->sender->peerKnown(); }));
  ASSERT_TRUE(server->onUdpRelayOffer(offer()));
  EXPECT_TRUE(server->onUdpRelayBound({{"viewerId", "s1"}, {"allocationId", "42"}}));
  EXPECT_EQ(target->sender->peer()->port, viewer->localAddress()->port);
  server.reset();
}

}  // namespace
}  // namespace quendix::host
