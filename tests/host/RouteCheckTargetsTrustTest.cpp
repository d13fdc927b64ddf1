// Where the host sends route checks when a viewer names its route: never to this host itself
// (loopback, its own addresses) for a viewer elsewhere, and only a few times to an address that
// never answers, however often the viewer names it again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "net/UdpMessages.h"
#include "platform/Env.h"

namespace quendix::host {
namespace {

using nlohmann::json;
using platform::SocketAddress;
using platform::UdpSocket;
using testing::eventually;
using testing::FakeCapture;
using testing::FakeDiscovery;
using testing::FakePeer;
using testing::LogCapture;

std::shared_ptr<UdpSocket> loopbackSocket() {
  auto socket = UdpSocket::open();
  EXPECT_TRUE(socket->bind(*SocketAddress::parse("127.0.0.1", 0)));
  return socket;
}

// Route checks that reached `socket` within `ms`.
int checksWithin(UdpSocket& socket, int ms) {
  int checks = 0;
  std::array<uint8_t, 2048> buffer{};
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (!socket.waitReadable(std::chrono::milliseconds(10))) continue;
    const auto got = socket.recvFrom(buffer);
    if (got.status == UdpSocket::RecvStatus::kOk && net::parseRouteCheck(buffer.data(), got.size)) {
      ++checks;
    }
  }
  return checks;
}

class RouteCheckTargets : public ::testing::Test {
 protected:
  RouteCheckTargets() { capture.displays = {{0, 1280, 720, 0, 0, true, ""}}; }
  ~RouteCheckTargets() override { server.reset(); }

  HostServer& make(int32_t verifyMs) {
    discovery.result.ok = true;
    discovery.result.ip = "203.0.113.7";
    discovery.result.port = 40001;
    HostServerOptions o;
    o.env = &env;
    o.discovery = &discovery;
    o.timings.probeInitialIdrGuardMs = 0;
    o.timings.routeCheckSpacingMs = 20;
    o.timings.routeVerifyMs = verifyMs;
    server = std::make_unique<HostServer>(capture, std::move(o));
    server->lifecycleOptions.startWorkers = false;
    // This host's own interface: 198.51.100.4.
    server->ownAddresses = [] { return std::vector<uint32_t>{0xC6336404}; };
    peer = std::make_shared<FakePeer>();
    EXPECT_TRUE(server->createSession("s1", peer, {}, "viewer-s1"));
    server->startStreaming("s1", false);
    EXPECT_NE(capture.target(1, "s1"), nullptr);
    return *server;
  }
  static json claim(const std::string& address, uint16_t port) {
    return {{"address", address}, {"port", port}};
  }

  platform::FakeEnv env;
  FakeCapture capture;
  FakeDiscovery discovery;
  std::unique_ptr<HostServer> server;
  std::shared_ptr<FakePeer> peer;
};

// A viewer elsewhere that names the host's loopback, its own interface or its public address
// gets nothing checked there; a viewer on this machine still may use loopback.
TEST_F(RouteCheckTargets, AViewerElsewhereGetsNoCheckAimedAtThisHost) {
  LogCapture log;
  HostServer& s = make(2000);
  bool local = false;
  s.viewerOnThisMachine = [&](const std::string& sid) {
    EXPECT_EQ(sid, "s1");
    return local;
  };
  EXPECT_TRUE(s.isOwnAddress(0x7F000001));
  EXPECT_TRUE(s.isOwnAddress(0x7F123456));
  EXPECT_TRUE(s.isOwnAddress(0xC6336404));
  EXPECT_FALSE(s.isOwnAddress(0xC6336405));
  auto service = loopbackSocket();  // a service on the host's loopback
  const uint16_t port = service->localAddress()->port;
  for (const char* own : {"127.0.0.1", "198.51.100.4"}) {
    SCOPED_TRACE(own);
    EXPECT_FALSE(s.onUdpEndpointAck("s1", claim(own, port)));
  }
  EXPECT_EQ(checksWithin(*service, 300), 0);
  EXPECT_TRUE(log.has("names this host's own address from elsewhere"));

  local = true;
  EXPECT_TRUE(s.onUdpEndpointAck("s1", claim("127.0.0.1", port)));
  EXPECT_GT(checksWithin(*service, 300), 0) << "a viewer on this machine may use loopback";
}

// A third party the viewer names again and again hears a few checks, not one every spacing for
// as long as the viewer keeps naming it.
TEST_F(RouteCheckTargets, AnAddressThatNeverAnswersIsCheckedAFewTimesOnly) {
  LogCapture log;
  HostServer& s = make(300);
  auto victim = loopbackSocket();
  const uint16_t port = victim->localAddress()->port;
  int checks = 0;
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(s.onUdpEndpointAck("s1", claim("127.0.0.1", port)));
    ASSERT_TRUE(eventually(
        [&] { return log.count("the claimed route never answered its check") >= round; }));
    checks += checksWithin(*victim, 50);
  }
  EXPECT_LE(checks, HostServer::kMaxUnansweredRouteChecks);
  EXPECT_GT(checks, 0);
}

// A viewer that keeps naming routes that never answer (or more routes than the session counts)
// gets one line per route, not one per check it is refused: a flood of acks writes a bounded log.
TEST_F(RouteCheckTargets, ARouteLeftUncheckedIsLoggedOnce) {
  LogCapture log;
  HostServer& s = make(300);
  std::vector<std::shared_ptr<UdpSocket>> silent;
  for (size_t i = 0; i < HostServer::kMaxCheckedRoutes + 4; ++i) silent.push_back(loopbackSocket());
  auto port = [&](size_t i) { return silent[i]->localAddress()->port; };
  // The same two routes three times over, then two new ones a round until the session counts
  // as many as it keeps, then two rounds more.
  std::vector<std::pair<size_t, size_t>> rounds(3, {0, 1});
  for (size_t i = 2; i + 1 < silent.size(); i += 2) rounds.emplace_back(i, i + 1);
  int ended = 0;
  for (const auto& [pub, local] : rounds) {
    SCOPED_TRACE(::testing::Message() << "round " << ended + 1);
    json ack = claim("127.0.0.1", port(pub));
    ack["localAddress"] = "127.0.0.1";
    ack["localPort"] = port(local);
    ASSERT_TRUE(s.onUdpEndpointAck("s1", ack));
    ++ended;
    ASSERT_TRUE(eventually(
        [&] { return log.count("the claimed route never answered its check") >= ended; }));
  }
  // A route named once may end its round before its checks run out: at most one line each.
  for (size_t i = 0; i < silent.size(); ++i) {
    SCOPED_TRACE(i);
    const int lines = log.count("127.0.0.1:" + std::to_string(port(i)) + " left unchecked");
    EXPECT_LE(lines, 1);
    if (i < 2) {
      EXPECT_EQ(lines, 1) << "named three times";
    }
  }
  EXPECT_EQ(log.count("left unchecked: too many routes named"), 1) << log.matching("Route [");
}

}  // namespace
}  // namespace quendix::host
