// The host's relay hellos against a loopback stand-in relay: the relay's acknowledgement ends
// the binding hellos at once; answers that are not the relay's own for this allocation do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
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
using namespace std::chrono_literals;

// Sixteen token bytes in hex, where byte i is i * 0x11 (00, 11, 22 up to ff). ack() builds the
// same bytes by that formula, so a change here must be made there too.
constexpr const char* kTokenHex = "00112233445566778899aabbccddeeff";

class HostRelayTrustTest : public ::testing::Test {
 protected:
  HostRelayTrustTest() {
    capture.displays = {{0, 1920, 1080, 0, 0, true, ""}};
    discovery.result.ok = false;
    discovery.result.error = "none";
    discovery.local = "";
    relay = platform::UdpSocket::open();
    // Port 0 lets the system pick a free port. It is read back into relayPort, which offer() names
    // as the relay's.
    EXPECT_TRUE(relay->bind(*platform::SocketAddress::parse("127.0.0.1", 0)));
    relayPort = relay->localAddress()->port;
    HostServerOptions o;
    o.discovery = &discovery;
    o.timings.endpointResends = 0;
    server = std::make_unique<HostServer>(capture, std::move(o));
    // The allocation request goes nowhere. The tests still call requestRelay, because the server
    // refuses an offer it has not asked for, and then hand in the offer themselves.
    server->sendRelayControl = [](const json&) {};
    peer = std::make_shared<FakePeer>();
    EXPECT_TRUE(server->createSession("s1", peer, {}, "viewer"));
    server->startStreaming("s1", false);
  }
  ~HostRelayTrustTest() override { server.reset(); }

  json offer() const {
    return {{"type", "udp-relay-offer"},   {"viewerId", "s1"},
            {"allocationId", "42"},        {"transportEpoch", 3},
            {"relayAddress", "127.0.0.1"}, {"relayPort", relayPort},
            {"hostTokenHex", kTokenHex},   {"keepaliveIntervalMs", 12000}};
  }
  // Hellos reaching the stand-in relay within `span`; `from` is where the last came from.
  int hellosWithin(std::chrono::milliseconds span, platform::SocketAddress& from) {
    // Reads for the whole span and does not stop at the first hello, so the count shows how fast
    // they come. Timeouts, failed reads and datagrams that do not decode are passed over. With no
    // hello `from` stays as it was.
    int count = 0;
    std::array<uint8_t, 64> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits in short slices, so a silent socket overruns the deadline by about 20 ms at most.
      if (!relay->waitReadable(20ms)) continue;
      const auto got = relay->recvFrom(buffer);
      if (got.status != platform::UdpSocket::RecvStatus::kOk) continue;
      const auto packet = net::RelayControlPacket::decode({buffer.data(), got.size});
      if (packet && packet->kind == net::RelayControlPacket::Kind::kHello) {
        from = got.from;
        ++count;
      }
    }
    return count;
  }
  // The one acknowledgement that fits offer(): host role, epoch 3, allocation 42 and its token.
  // Tests that need an unfit answer start from this and change a single field.
  net::RelayControlPacket ack() const {
    net::RelayControlPacket a;
    a.kind = net::RelayControlPacket::Kind::kAck;
    a.role = net::RelayControlPacket::kRoleHost;
    a.epoch = 3;
    a.allocationId = 42;
    for (size_t i = 0; i < a.token.size(); ++i) a.token[i] = static_cast<uint8_t>(i * 0x11);
    return a;
  }
  // Takes the server to the point where it sends binding hellos: request, offer, first hello seen.
  // `host` receives the address the hello came from, which is where the relay's answers have to
  // go. It returns void because the ASSERT macros need that, hence the out parameter.
  void bindRelay(platform::SocketAddress& host) {
    server->requestRelay("s1", "test");
    ASSERT_TRUE(server->onUdpRelayOffer(offer()));
    ASSERT_GE(hellosWithin(300ms, host), 1);
  }

  FakeCapture capture;
  FakeDiscovery discovery;
  std::shared_ptr<platform::UdpSocket> relay;
  uint16_t relayPort = 0;
  std::unique_ptr<HostServer> server;
  std::shared_ptr<FakePeer> peer;
};

TEST_F(HostRelayTrustTest, TheRelaysAcknowledgementEndsTheBindingHellos) {
  LogCapture log;
  platform::SocketAddress host;
  bindRelay(host);
  const auto bytes = ack().encode();
  ASSERT_EQ(relay->sendTo(host, bytes), platform::UdpSocket::SendStatus::kOk);
  // Counting starts only once the host has logged the ack; hellos sent before that would be
  // counted against it.
  ASSERT_TRUE(eventually([&] { return log.has("UDP-RELAY host ack sid=s1 alloc=42"); }));
  // At most one hello that was on its way; the next is the keepalive, 12 s on.
  platform::SocketAddress from;
  // With binding hellos 200 ms apart, 1200 ms would bring about six, so a limit of one tells a
  // stopped series from a running one.
  EXPECT_LE(hellosWithin(1200ms, from), 1);
  server.reset();
}

TEST_F(HostRelayTrustTest, AnswersThatAreNotTheRelaysForThisAllocationLeaveTheHellosGoing) {
  platform::SocketAddress host;
  bindRelay(host);
  // This socket sends a fully correct ack, so its source port is the only thing that sets it apart
  // from the relay.
  auto stranger = platform::UdpSocket::open();
  ASSERT_TRUE(stranger->bind(*platform::SocketAddress::parse("127.0.0.1", 0)));
  struct Case {
    const char* name;
    net::RelayControlPacket packet;
    bool fromStranger;
  };
  std::vector<Case> cases;
  cases.push_back({"from another socket", ack(), true});
  auto wrongToken = ack();
  // Flips one bit (0x55 becomes 0x54), so a token that is nearly right must also be refused.
  wrongToken.token[5] ^= 1;
  cases.push_back({"wrong token", wrongToken, false});
  auto wrongAlloc = ack();
  wrongAlloc.allocationId = 41;
  cases.push_back({"another allocation", wrongAlloc, false});
  auto wrongEpoch = ack();
  wrongEpoch.epoch = 2;
  cases.push_back({"another epoch", wrongEpoch, false});
  auto viewerRole = ack();
  viewerRole.role = net::RelayControlPacket::kRoleViewer;
  cases.push_back({"the viewer's role", viewerRole, false});
  auto error = ack();
  error.kind = net::RelayControlPacket::Kind::kError;
  cases.push_back({"an error", error, false});
  // The answers go out together and the hellos are counted once afterwards: if a single one were
  // accepted, the hellos would stop and the count would fall short.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.packet.encode();
    auto& sender = c.fromStranger ? *stranger : *relay;
    ASSERT_EQ(sender.sendTo(host, bytes), platform::UdpSocket::SendStatus::kOk);
  }
  platform::SocketAddress from;
  // About five hellos are due in a second; asking for three leaves room for a slow machine.
  EXPECT_GE(hellosWithin(1000ms, from), 3) << "binding hellos still every 200 ms";
  // Starts as true, so the test also fails if the session is missing and the callback does not
  // run.
  bool bound = true;
  server->withSession("s1", [&](HostSession& s) { bound = s.relayHostBound; });
  EXPECT_FALSE(bound);
  server.reset();
}

// A relay that names hello version 2: the host's hellos carry a rising counter under a MAC of
// its token, never the token, and the relay's signed answer binds the host's side.
TEST_F(HostRelayTrustTest, SignedHellosWhenTheRelayAsksForThem) {
  // bindRelay is not used here, since the offer must carry the extra version field.
  server->requestRelay("s1", "test");
  json signedOffer = offer();
  signedOffer["relayHelloVersion"] = 2;
  ASSERT_TRUE(server->onUdpRelayOffer(signedOffer));
  const auto token = ack().token;
  std::vector<net::RelayControlPacket> hellos;
  platform::SocketAddress host;
  std::array<uint8_t, 64> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (hellos.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    if (!relay->waitReadable(50ms)) continue;
    const auto got = relay->recvFrom(buffer);
    if (got.status != platform::UdpSocket::RecvStatus::kOk) continue;
    // std::search gives back the end of the range when nothing is found. The range ends at
    // got.size, so bytes left in the buffer by an earlier datagram are not searched.
    EXPECT_EQ(std::search(buffer.begin(), buffer.begin() + got.size, token.begin(), token.end()),
              buffer.begin() + got.size) << "the token went out in clear";
    if (const auto packet = net::RelayControlPacket::decode({buffer.data(), got.size})) {
      hellos.push_back(*packet);
      host = got.from;
    }
  }
  ASSERT_EQ(hellos.size(), 3u);
  for (size_t i = 0; i < hellos.size(); ++i) {
    EXPECT_EQ(hellos[i].version, net::RelayControlPacket::kVersionAuthenticated);
    EXPECT_TRUE(hellos[i].verify(token));
    if (i > 0) {
      EXPECT_GT(hellos[i].counter, hellos[i - 1].counter);
    }
  }
  // Turns the newest hello into the answer, keeping its version, counter, epoch and allocation. It
  // is signed last, once the kind has been changed.
  auto signedAck = hellos.back();
  signedAck.kind = net::RelayControlPacket::Kind::kAck;
  signedAck.sign(token);
  ASSERT_EQ(relay->sendTo(host, signedAck.encode()), platform::UdpSocket::SendStatus::kOk);
  ASSERT_TRUE(eventually([&] {
    bool bound = false;
    server->withSession("s1", [&](HostSession& s) { bound = s.relayHostBound; });
    return bound;
  }));
  server.reset();
}

// A flood of requests that each cause a line on the host: a few a second get through, and the
// next line after the pause says how many were held back.
TEST_F(HostRelayTrustTest, LinesAViewersRequestsCauseAreRateLimited) {
  LogCapture log;
  constexpr int kFlood = 2000;
  for (int i = 0; i < kFlood; ++i) server->startMultiMonitor("s1");
  const int lines = log.count("Multi-monitor: only 1 display(s), nothing to do");
  EXPECT_GE(lines, 1);
  // The bound is well above one because the flood itself takes time, and the limiter may let
  // further lines through meanwhile.
  EXPECT_LE(lines, 20) << "the flood's lines were not rate-limited";
  // The fixture passes no clock in its options, so this has to be a real wait.
  std::this_thread::sleep_for(1100ms);
  server->startMultiMonitor("s1");
  EXPECT_TRUE(log.has("nothing to do suppressed=")) << "the held-back count is reported";
  server.reset();
}

}  // namespace
}  // namespace quendix::host
