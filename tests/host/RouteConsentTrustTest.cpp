// The direct route under a viewer that can forge its source: a claimed route carries nothing
// until the nonce sent *to* it comes back, a datagram merely claiming to come from it proves
// nothing, and a route whose nonces stop coming back is dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "host_send/UdpSender.h"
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

// Everything `socket` received within `ms`: the count of route checks and of anything else.
struct Received {
  int checks = 0, other = 0;
  std::optional<net::RouteCheckNonce> lastNonce;
};
Received drain(UdpSocket& socket, int ms) {
  Received r;
  std::array<uint8_t, 2048> buffer{};
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (!socket.waitReadable(std::chrono::milliseconds(10))) continue;
    const auto got = socket.recvFrom(buffer);
    if (got.status != UdpSocket::RecvStatus::kOk) continue;
    if (auto nonce = net::parseRouteCheck(buffer.data(), got.size)) {
      ++r.checks;
      r.lastNonce = nonce;
    } else {
      ++r.other;
    }
  }
  return r;
}

json answer(const net::RouteCheckNonce& nonce) { return testing::routeCheckAnswer(nonce); }

// A streaming session on the real clock with short checks: a nonce every 100 ms while the route
// is used, dropped after 600 ms without one back.
class RouteConsentTrust : public ::testing::Test {
 protected:
  RouteConsentTrust() { capture.displays = {{0, 1280, 720, 0, 0, true, ""}}; }
  ~RouteConsentTrust() override { server.reset(); }

  HostServer& make(int32_t lapseMs = kLapseMs) {
    discovery.result.ok = true;
    discovery.result.ip = "203.0.113.7";
    discovery.result.port = 40001;
    HostServerOptions o;
    o.env = &env;
    o.discovery = &discovery;
    o.timings.probeInitialIdrGuardMs = 0;
    o.timings.routeCheckSpacingMs = 50;
    o.timings.routeConsentIntervalMs = 100;
    o.timings.routeConsentLapseMs = lapseMs;
    server = std::make_unique<HostServer>(capture, std::move(o));
    server->lifecycleOptions.startWorkers = false;
    peer = std::make_shared<FakePeer>();
    EXPECT_TRUE(server->createSession("s1", peer, {}, "viewer-s1"));
    server->startStreaming("s1", false);
    target = capture.target(1, "s1");
    EXPECT_NE(target, nullptr);
    return *server;
  }
  SocketAddress hostAddress() const {
    return *SocketAddress::parse("127.0.0.1", static_cast<uint16_t>(target->port));
  }
  json claim(const UdpSocket& socket) const {
    return {{"address", "127.0.0.1"}, {"port", socket.localAddress()->port}, {"localAddress", ""}};
  }

  static constexpr int32_t kLapseMs = 600;
  platform::FakeEnv env;
  FakeCapture capture;
  FakeDiscovery discovery;
  std::unique_ptr<HostServer> server;
  std::shared_ptr<FakePeer> peer;
  FakeCapture::Target* target = nullptr;
};

// A viewer claims a third party's address and forges a hole punch from it: the third party gets
// the checks and nothing else, and the route is never used.
TEST_F(RouteConsentTrust, AThirdPartyThatNeverAnswersGetsNoStream) {
  LogCapture log;
  HostServer& s = make();
  auto victim = loopbackSocket();
  ASSERT_TRUE(s.onUdpEndpointAck("s1", claim(*victim)));
  const uint8_t punch[] = {'Q', 'X', 'H', 'P'};
  victim->sendTo(hostAddress(), punch);  // what a forged source looks like to the host
  // The forger guesses at nonces and replays a stale answer: none is taken.
  EXPECT_FALSE(s.onUdpRouteCheck("s1", answer(net::RouteCheckNonce{})));
  EXPECT_FALSE(s.onUdpRouteCheck("s1", {{"type", "udp-route-check"}, {"nonce", "zz"}}));
  EXPECT_FALSE(s.onUdpRouteCheck("s1", {{"type", "udp-route-check"}, {"nonce", 7}}));
  const Received r = drain(*victim, 500);
  EXPECT_GT(r.checks, 0);
  EXPECT_EQ(r.other, 0);
  EXPECT_FALSE(target->sender->peerKnown());
  EXPECT_FALSE(log.has("Route ready [s1]"));
}

// The genuine viewer answers the nonce sent to its address: its route carries the stream, and
// keeps it while it answers the renewed checks; once it stops answering the route is dropped.
TEST_F(RouteConsentTrust, TheGenuineViewerGetsItsStreamWhileItsConsentLasts) {
  LogCapture log;
  HostServer& s = make();
  auto viewer = loopbackSocket();
  auto victim = loopbackSocket();
  ASSERT_TRUE(s.onUdpEndpointAck("s1", {{"address", "127.0.0.1"},
                                         {"port", victim->localAddress()->port},
                                         {"localAddress", "127.0.0.1"},
                                         {"localPort", viewer->localAddress()->port}}));
  // Each claimed route has a nonce of its own: the victim's cannot prove the viewer's route.
  const auto first = testing::awaitRouteCheck(*viewer);
  ASSERT_TRUE(first);
  ASSERT_TRUE(s.onUdpRouteCheck("s1", answer(*first)));
  ASSERT_TRUE(eventually([&] { return target->sender->peerKnown(); }));
  EXPECT_EQ(target->sender->peer()->port, viewer->localAddress()->port);
  EXPECT_TRUE(log.has("Route ready [s1]: 127.0.0.1:" +
                      std::to_string(viewer->localAddress()->port)));

  // Answering every renewed check for well past the lapse keeps the route.
  int answered = 0;
  std::array<uint8_t, 2048> buffer{};
  const auto keepUntil =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * kLapseMs);
  while (std::chrono::steady_clock::now() < keepUntil) {
    if (!viewer->waitReadable(std::chrono::milliseconds(10))) continue;
    const auto got = viewer->recvFrom(buffer);
    if (got.status != UdpSocket::RecvStatus::kOk) continue;
    if (auto nonce = net::parseRouteCheck(buffer.data(), got.size)) {
      EXPECT_TRUE(s.onUdpRouteCheck("s1", answer(*nonce)));
      ++answered;
    }
  }
  EXPECT_GE(answered, 8);
  EXPECT_TRUE(target->sender->peerKnown());
  EXPECT_FALSE(log.has("stopped answering"));

  // Silence: the route is dropped and the relay is the way left.
  ASSERT_TRUE(eventually([&] { return !target->sender->peerKnown(); }));
  EXPECT_TRUE(log.has("Route [s1]: 127.0.0.1:" + std::to_string(viewer->localAddress()->port) +
                      " stopped answering its checks"));
  bool ready = true;
  s.withSession("s1", [&](HostSession& x) { ready = x.routeReady; });
  EXPECT_FALSE(ready);
}

// On a congested path an answer comes back seconds late, after newer checks went out: it still
// renews the consent while the route's consent lasts.
TEST_F(RouteConsentTrust, AnAnswerThatComesBackAfterNewerChecksStillCounts) {
  HostServer& s = make(/*lapseMs=*/10000);
  auto viewer = loopbackSocket();
  ASSERT_TRUE(s.onUdpEndpointAck("s1", {{"address", "127.0.0.1"},
                                         {"port", viewer->localAddress()->port},
                                         {"localAddress", ""}}));
  const auto first = testing::awaitRouteCheck(*viewer);
  ASSERT_TRUE(first);
  ASSERT_TRUE(s.onUdpRouteCheck("s1", answer(*first)));
  ASSERT_TRUE(eventually([&] { return target->sender->peerKnown(); }));

  // Ten renewed checks go unanswered, then the oldest one's answer arrives.
  std::vector<net::RouteCheckNonce> unanswered;
  std::array<uint8_t, 2048> buffer{};
  ASSERT_TRUE(eventually([&] {
    while (viewer->waitReadable(std::chrono::milliseconds(10))) {
      const auto got = viewer->recvFrom(buffer);
      if (got.status != UdpSocket::RecvStatus::kOk) continue;
      if (auto nonce = net::parseRouteCheck(buffer.data(), got.size)) unanswered.push_back(*nonce);
    }
    return unanswered.size() >= 10;
  }));
  EXPECT_TRUE(s.onUdpRouteCheck("s1", answer(unanswered.front())));
  EXPECT_TRUE(s.onUdpRouteCheck("s1", answer(unanswered.back())));
  // Each answer counts once: a viewer that left the address cannot keep it fed by replaying one.
  EXPECT_FALSE(s.onUdpRouteCheck("s1", answer(unanswered.front())));
}

}  // namespace
}  // namespace quendix::host
