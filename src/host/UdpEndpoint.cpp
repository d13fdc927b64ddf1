#include <array>
#include <vector>

#include "foundation/Logger.h"
#include "host/HostServer.h"
#include "host/SecondaryDisplayTarget.h"
#include "net/HostHello.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "Capture";
// Hellos on a new direct route: the first before any video, the rest against loss.
constexpr int32_t kHostHellos = 10;
constexpr int64_t kHostHelloIntervalMs = 200;

// Unicast IPv4: not 0.0.0.0/8, not multicast or reserved (224/3), not broadcast.
bool unicastIPv4(const platform::SocketAddress& a) {
  const uint32_t first = a.ip >> 24;
  return a.port != 0 && first != 0 && first < 224;
}

std::optional<platform::SocketAddress> routeFrom(const nlohmann::json& ack, const char* addressKey,
                                                 const char* portKey) {
  auto a = ack.find(addressKey);
  auto p = ack.find(portKey);
  if (a == ack.end() || p == ack.end() || !a->is_string() || !p->is_number_integer()) return {};
  const int64_t port = p->get<int64_t>();
  if (port <= 0 || port > 65535) return {};
  auto parsed = platform::SocketAddress::parse(a->get<std::string>(), static_cast<uint16_t>(port));
  if (!parsed || !unicastIPv4(*parsed)) return {};
  return parsed;
}

}  // namespace

void HostServer::startUdpEndpointThread(const std::string& sid) {
  spawn([this, sid] { udpEndpointThread(sid); });
}

void HostServer::udpEndpointThread(const std::string& sid) {
  const HostTimings& t = options_.timings;
  int32_t captureId = -1;
  for (int32_t i = 0; i < t.targetWaitTries; ++i) {
    {
      SessionLock lock(sessionsMutex_);
      HostSession* s = findLocked(sid);
      if (!s) return;
      captureId = s->primaryCaptureId;
    }
    if (captureId >= 0) break;
    if (!sleepMs(t.targetWaitStepMs)) return;
  }
  if (captureId < 0) return;
  uint16_t localPort = 0;
  net::StunResult result;
  {
    TargetLease lease(*this, sid, captureId);
    if (!lease) return;
    std::shared_ptr<platform::UdpSocket> socket = capture_.CaptureGetTargetSocket(captureId, sid);
    if (!socket || !socket->isOpen()) return;
    const auto local = socket->localAddress();
    localPort = local ? local->port : 0;
    if (options_.discovery) {
      result = options_.discovery->stun(*socket, t.stunTimeoutMs);
    } else {
      result.error = "no STUN server configured";
    }
  }
  if (result.ok) {
    QLOG(1, kTag, "STUN: %s:%u", result.ip.c_str(), static_cast<unsigned>(result.port));
  } else {
    result.ip.clear();
    result.port = 0;
    QLOG(1, kTag, "STUN failed: %s", result.error.c_str());
  }
  const std::string localAddress =
      options_.discovery ? options_.discovery->preferredLocalIPv4() : std::string();
  // Either endpoint alone is worth announcing: the viewer skips an empty one. With neither,
  // the relay's endpoint is announced once the signaling server offers one.
  const bool nothingKnown = localAddress.empty() && !result.ok;

  // A fresh secret per announcement; it travels only over the encrypted data channel.
  const std::string helloSecret = net::newHostHelloSecretHex();
  if (helloSecret.empty()) {
    QLOG(1, kTag, "No random source: UDP hellos off for [%s]", sid.c_str());
  }
  nlohmann::json message;
  uint32_t epoch = 0;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    if (s->primaryCaptureId != captureId) {
      QLOG(1, kTag,
           "[STUN %s]: session primaryCaptureId changed during STUN (was %d, now %d) — "
           "discarding stale result",
           sid.c_str(), captureId, s->primaryCaptureId);
      return;
    }
    s->localPort = localPort;
    s->publicAddress = result.ip;
    s->publicPort = result.port;
    s->stun = true;
    s->endpointAcked = false;
    s->udpHelloSecretHex = helloSecret;
    s->viewerLocalPort = 0;
    if (!s->peer || !s->streaming) return;
    if (nothingKnown) {
      s->relayAnnouncePending = true;
    } else {
      epoch = s->transportEpoch;
      message = {{"type", "udp-endpoint"}, {"localAddress", localAddress},
                 {"localPort", localPort}, {"address", result.ip},
                 {"port", result.port},    {"transportEpoch", epoch}};
      if (!helloSecret.empty()) message["helloSecret"] = helloSecret;
    }
  }
  if (nothingKnown) {
    QLOG(1, kTag, "No endpoint of our own for [%s]: asking for a relay", sid.c_str());
    requestRelay(sid, "no-endpoint");
    return;
  }
  announceEndpoint(sid, captureId, message, epoch);
}

void HostServer::announceEndpoint(const std::string& sid, int32_t captureId,
                                  const nlohmann::json& message, uint32_t epoch) {
  const HostTimings& t = options_.timings;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s || s->primaryCaptureId != captureId || s->transportEpoch != epoch || !s->peer ||
        !s->streaming) {
      return;
    }
    s->peer->sendInput(message);
    QLOG(1, kTag, "Sent udp-endpoint [%s]: local=%s:%u pub=%s:%u transportEpoch=%u", sid.c_str(),
         message.value("localAddress", "").c_str(), message.value("localPort", 0u),
         message.value("address", "").c_str(), message.value("port", 0u), epoch);
  }
  // The input channel drops what it cannot deliver: repeat until the viewer acknowledges.
  for (int32_t i = 0; i < t.endpointResends; ++i) {
    if (!sleepMs(t.endpointResendMs)) return;
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s || s->endpointAcked || s->primaryCaptureId != captureId || s->transportEpoch != epoch ||
        !s->peer || !s->streaming) {
      return;
    }
    s->peer->sendInput(message);
    QLOG(1, kTag, "Resent udp-endpoint [%s] transportEpoch=%u (no ack, try %d)", sid.c_str(), epoch,
         i + 1);
  }
}

bool HostServer::onUdpEndpointAck(const std::string& sid, const nlohmann::json& ack, bool relay) {
  std::vector<platform::SocketAddress> claims;
  for (const auto& keys : {std::array<const char*, 2>{"address", "port"},
                           std::array<const char*, 2>{"localAddress", "localPort"}}) {
    if (auto r = routeFrom(ack, keys[0], keys[1])) claims.push_back(*r);
  }
  bool ready = false;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return false;
    if (auto e = ack.find("transportEpoch"); e != ack.end()) {
      if (!e->is_number_integer() || e->get<int64_t>() != static_cast<int64_t>(s->transportEpoch)) {
        if (std::string held; viewerLineAllowed(sid, "udp-endpoint-ack", held)) {
          QLOG(1, kTag, "udp-endpoint-ack [%s] for another transportEpoch — ignored%s", sid.c_str(), held.c_str());
        }
        return false;
      }
    }
    if (claims.empty()) {
      if (std::string held; viewerLineAllowed(sid, "udp-endpoint-ack", held)) {
        QLOG(1, kTag, "udp-endpoint-ack [%s] names no unicast IPv4 route — ignored%s", sid.c_str(), held.c_str());
      }
      return false;
    }
    s->endpointAcked = true;
    // The viewer's socket port, which its hellos' MAC covers (the route may show another).
    if (auto p = ack.find("localPort"); p != ack.end() && p->is_number_integer()) {
      const int64_t port = p->get<int64_t>();
      s->viewerLocalPort = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
    }
    if (s->routeReady) return true;
    if (relay) {
      // The relay's address: the server vouches for it.
      s->viewerUdpAddress = claims.front().ipText();
      s->viewerUdpPort = claims.front().port;
      s->relayRoute = true;
      ready = true;
    } else {
      const bool verifying = !s->claimedRoutes.empty();
      s->claimedRoutes = claims;
      if (verifying) return true;
    }
  }
  if (ready) {
    onRouteReady(sid);
  } else {
    spawn([this, sid] { routeVerifyThread(sid); });
  }
  return true;
}

// Reads the target socket until a datagram from a claimed route arrives (the viewer's hole
// punches): only then is video or a probe aimed at that address.
void HostServer::routeVerifyThread(const std::string& sid) {
  int32_t captureId = -1;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    captureId = s->primaryCaptureId;
  }
  TargetLease lease(*this, sid, captureId);
  if (!lease) return;
  std::shared_ptr<platform::UdpSocket> socket = capture_.CaptureGetTargetSocket(captureId, sid);
  const int64_t deadline = nowMs() + options_.timings.routeVerifyMs;
  std::array<uint8_t, 2048> buffer{};
  while (socket && socket->isOpen() && nowMs() < deadline) {
    if (!alive()) return;
    {
      SessionLock lock(sessionsMutex_);
      HostSession* s = findLocked(sid);
      if (!s || s->routeReady || s->primaryCaptureId != captureId || !s->streaming) return;
    }
    if (!socket->waitReadable(std::chrono::milliseconds(50))) continue;
    const auto got = socket->recvFrom(buffer);
    if (got.status != platform::UdpSocket::RecvStatus::kOk &&
        got.status != platform::UdpSocket::RecvStatus::kTruncated) {
      continue;
    }
    bool claimed = false;
    {
      SessionLock lock(sessionsMutex_);
      HostSession* s = findLocked(sid);
      if (!s) return;
      for (const auto& c : s->claimedRoutes) claimed = claimed || c == got.from;
    }
    if (claimed) {
      routeDatagramSeen(sid, got.from);
      return;
    }
  }
  bool unverified = false;
  {
    SessionLock lock(sessionsMutex_);
    if (HostSession* s = findLocked(sid); s && !s->routeReady) {
      QLOG(1, kTag, "Route [%s]: no datagram from the claimed route — not used", sid.c_str());
      s->claimedRoutes.clear();
      unverified = true;
    }
  }
  // The direct path does not carry: the relay is the way left.
  if (unverified) requestRelay(sid, "route-unverified");
}

void HostServer::routeDatagramSeen(const std::string& sid, const platform::SocketAddress& from) {
  if (udpSourceAllowed && !udpSourceAllowed(sid, from)) {
    SessionLock lock(sessionsMutex_);
    if (HostSession* s = findLocked(sid); s && !s->routeReady) {
      QLOG(1, kTag, "Route [%s]: datagrams from %s, which may not reach this host — not used",
           sid.c_str(), from.ipText().c_str());
      s->claimedRoutes.clear();
    }
    return;
  }
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s || s->routeReady) return;
    bool claimed = false;
    for (const auto& c : s->claimedRoutes) claimed = claimed || c == from;
    if (!claimed) return;
    s->viewerUdpAddress = from.ipText();
    s->viewerUdpPort = from.port;
    s->claimedRoutes.clear();
  }
  onRouteReady(sid);
}

namespace {

// One UDP hello from the session's target socket to the viewer's direct route; false when
// there is nothing to prove it with or nowhere to send it. The sessions lock held.
bool sendHostHelloLocked(CaptureApi& capture, const std::string& sid, HostSession& s) {
  if (s.relayRoute || s.primaryCaptureId < 0 || s.viewerLocalPort == 0 || s.localPort == 0) {
    return false;
  }
  const auto secret = net::hostHelloSecretFromHex(s.udpHelloSecretHex);
  const auto route = platform::SocketAddress::parse(s.viewerUdpAddress, s.viewerUdpPort);
  if (!secret || !route) return false;
  std::shared_ptr<platform::UdpSocket> socket =
      capture.CaptureGetTargetSocket(s.primaryCaptureId, sid);
  if (!socket || !socket->isOpen()) return false;
  const auto hello = net::HostHello::encode(*secret, s.transportEpoch, ++s.udpHelloCounter,
                                            s.localPort, s.viewerLocalPort);
  return socket->sendTo(*route, hello) == platform::UdpSocket::SendStatus::kOk;
}

}  // namespace

void HostServer::onRouteReady(const std::string& sid) {
  bool helloSent = false;
  uint32_t epoch = 0;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    s->routeReady = true;
    s->routeReadyMs = nowMs();
    QLOG(1, kTag, "Route ready [%s]: %s:%u%s", sid.c_str(), s->viewerUdpAddress.c_str(),
         static_cast<unsigned>(s->viewerUdpPort), s->relayRoute ? " (relay)" : "");
    // The hello goes ahead of the video, so a viewer that sees our datagrams come from an
    // address we did not announce knows them as ours from the first frame.
    helloSent = sendHostHelloLocked(capture_, sid, *s);
    epoch = s->transportEpoch;
    if (s->primaryCaptureId >= 0) {
      capture_.CaptureSetUdpTargetAddress(s->primaryCaptureId, sid, s->viewerUdpAddress,
                                          s->viewerUdpPort);
    }
    aimFurtherDisplays(capture_, s->secondaryTargets, s->viewerUdpAddress, s->viewerUdpPort);
    s->congCtrl.advanceStartupState(StartupState::RouteReady);
  }
  if (helloSent) {
    spawn([this, sid, epoch] {
      for (int32_t i = 1; i < kHostHellos; ++i) {
        if (!sleepMs(kHostHelloIntervalMs)) return;
        SessionLock lock(sessionsMutex_);
        HostSession* s = findLocked(sid);
        if (!s || !s->routeReady || s->transportEpoch != epoch ||
            !sendHostHelloLocked(capture_, sid, *s)) {
          return;
        }
      }
    });
  }
  startRttEcho(sid);
  startProbe(sid, 0);
}

}  // namespace quendix::host
