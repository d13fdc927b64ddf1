#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "host/HostServer.h"
#include "host/SecondaryDisplayTarget.h"
#include "host_send/UdpSender.h"
#include "net/HostHello.h"
#include "net/UdpMessages.h"
#include "platform/HmacSha256.h"
#include "platform/NetworkAdapters.h"
#include "platform/SecureRandom.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "Capture";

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
    s->relayAnnounced = false;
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

bool HostServer::isOwnAddress(uint32_t ip) {
  if ((ip >> 24) == 127) return true;
  std::vector<uint32_t> own;
  if (ownAddresses) {
    own = ownAddresses();
  } else if (auto adapters = platform::NetworkAdapters::create()) {
    for (const auto& a : adapters->list()) own.insert(own.end(), a.ipv4.begin(), a.ipv4.end());
  }
  if (std::find(own.begin(), own.end(), ip) != own.end()) return true;
  SessionLock lock(sessionsMutex_);
  for (const auto& [id, s] : sessions_) {
    const auto pub = platform::SocketAddress::parse(s->publicAddress, 1);
    if (pub && pub->ip == ip) return true;
  }
  return false;
}

bool HostServer::onUdpEndpointAck(const std::string& sid, const nlohmann::json& ack, bool relay) {
  std::vector<platform::SocketAddress> claims;
  for (const auto& keys : {std::array<const char*, 2>{"address", "port"},
                           std::array<const char*, 2>{"localAddress", "localPort"}}) {
    if (auto r = routeFrom(ack, keys[0], keys[1])) claims.push_back(*r);
  }
  // Checks aimed at this host itself (its loopback services, its own ports) are no one's route
  // but a viewer's on this machine.
  if (!relay && !claims.empty() && viewerOnThisMachine && !viewerOnThisMachine(sid)) {
    const size_t named = claims.size();
    std::erase_if(claims, [&](const platform::SocketAddress& c) { return isOwnAddress(c.ip); });
    if (claims.size() != named) {
      if (std::string held; viewerLineAllowed(sid, "udp-endpoint-ack-own", held)) {
        QLOG(1, kTag,
             "udp-endpoint-ack [%s] names this host's own address from elsewhere — not "
             "checked%s",
             sid.c_str(), held.c_str());
      }
    }
  }
  bool ready = false;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return false;
    if (auto e = ack.find("transportEpoch"); e != ack.end()) {
      if (!e->is_number_integer() || e->get<int64_t>() != static_cast<int64_t>(s->transportEpoch)) {
        if (std::string held; viewerLineAllowed(sid, "udp-endpoint-ack", held)) {
          QLOG(1, kTag, "udp-endpoint-ack [%s] for another transportEpoch — ignored%s", sid.c_str(),
               held.c_str());
        }
        return false;
      }
    }
    if (claims.empty()) {
      if (std::string held; viewerLineAllowed(sid, "udp-endpoint-ack", held)) {
        QLOG(1, kTag, "udp-endpoint-ack [%s] names no unicast IPv4 route — ignored%s", sid.c_str(),
             held.c_str());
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
    } else if (s->relayAnnounced) {
      // The viewer was told the relay is our endpoint and takes the stream from there only:
      // its own address may answer a nonce, yet what we aimed at it would be dropped as a
      // stranger's. The relay route follows once the viewer is bound.
      return true;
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

namespace {

// Nonces kept per session: the claimed routes' and those of the route in use that may still
// come back before its consent lapses (an answer crosses the same queue as the video, and the
// data channel's own retransmissions, so it can take many seconds on a congested path).
constexpr size_t kMaxRouteNonces = 32;

std::optional<net::RouteCheckNonce> newRouteNonce() {
  net::RouteCheckNonce nonce{};
  if (!platform::secureRandom(nonce.data(), nonce.size())) return std::nullopt;
  return nonce;
}

void keepRouteNonce(HostSession& s, const platform::SocketAddress& route,
                    const net::RouteCheckNonce& nonce, int64_t nowMs, int64_t keepMs) {
  std::erase_if(s.routeNonces, [&](const auto& r) { return nowMs - r.sentMs > keepMs; });
  if (s.routeNonces.size() >= kMaxRouteNonces) s.routeNonces.erase(s.routeNonces.begin());
  s.routeNonces.push_back({route, nonce, nowMs});
}

// What becomes of one more check to a claimed route. A refusal is told once (per route, or once
// for every route past the session's count), so that a viewer naming routes again and again
// cannot make the host write a line per check.
enum class RouteCheck { kSend, kUnansweredNow, kTooManyNow, kRefused };

// Counts one more check to `route` unless it has gone unanswered too often or the session
// counts too many addresses already.
RouteCheck takeRouteCheck(HostSession& s, const platform::SocketAddress& route) {
  auto it = std::find_if(s.unansweredChecks.begin(), s.unansweredChecks.end(),
                         [&](const auto& e) { return e.first == route; });
  if (it == s.unansweredChecks.end()) {
    if (s.unansweredChecks.size() >= HostServer::kMaxCheckedRoutes) {
      return std::exchange(s.tooManyRoutesTold, true) ? RouteCheck::kRefused
                                                      : RouteCheck::kTooManyNow;
    }
    s.unansweredChecks.emplace_back(route, 0);
    it = std::prev(s.unansweredChecks.end());
  }
  // One past the limit: the refusal was told.
  if (it->second > HostServer::kMaxUnansweredRouteChecks) return RouteCheck::kRefused;
  ++it->second;
  return it->second > HostServer::kMaxUnansweredRouteChecks ? RouteCheck::kUnansweredNow
                                                            : RouteCheck::kSend;
}

}  // namespace

// Sends a fresh nonce to every claimed route until one comes back over the data channel: only
// then is video or a probe aimed at that address. A datagram that merely claims to come from a
// route proves nothing, as its source may be forged.
void HostServer::routeVerifyThread(const std::string& sid) {
  int32_t captureId = -1;
  std::vector<HostSession::RouteNonce> checks;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    captureId = s->primaryCaptureId;
    s->routeNonces.clear();
    for (const auto& route : s->claimedRoutes) {
      const auto nonce = newRouteNonce();
      if (!nonce) {
        QLOG(1, kTag, "Route [%s]: no random source — route not checked", sid.c_str());
        return;
      }
      keepRouteNonce(*s, route, *nonce, nowMs(), options_.timings.routeVerifyMs);
      checks.push_back({route, *nonce});
    }
  }
  const int64_t deadline = nowMs() + options_.timings.routeVerifyMs;
  const int64_t spacingMs = std::max<int32_t>(options_.timings.routeCheckSpacingMs, 1);
  std::array<uint8_t, 2048> buffer{};
  auto nextCheck = std::chrono::steady_clock::time_point{};
  while (nowMs() < deadline) {
    if (!alive()) return;
    {
      SessionLock lock(sessionsMutex_);
      HostSession* s = findLocked(sid);
      if (!s || s->routeReady || s->primaryCaptureId != captureId || !s->streaming ||
          s->claimedRoutes.empty()) {
        return;
      }
    }
    TargetLease lease(*this, sid, captureId);
    if (!lease) return;
    std::shared_ptr<platform::UdpSocket> socket = capture_.CaptureGetTargetSocket(captureId, sid);
    if (!socket || !socket->isOpen()) return;
    if (std::chrono::steady_clock::now() >= nextCheck) {
      std::vector<const HostSession::RouteNonce*> due;
      {
        SessionLock lock(sessionsMutex_);
        HostSession* s = findLocked(sid);
        if (!s) return;
        for (const auto& check : checks) {
          const RouteCheck taken = takeRouteCheck(*s, check.route);
          if (taken == RouteCheck::kSend) {
            due.push_back(&check);
          } else if (taken != RouteCheck::kRefused) {
            QLOG(1, kTag, "Route [%s]: %s:%u left unchecked: %s", sid.c_str(),
                 check.route.ipText().c_str(), static_cast<unsigned>(check.route.port),
                 taken == RouteCheck::kUnansweredNow ? "it never answered"
                                                     : "too many routes named");
          }
        }
      }
      for (const auto* check : due) {
        (void)socket->sendTo(check->route, net::buildRouteCheck(check->nonce));
      }
      nextCheck = std::chrono::steady_clock::now() + std::chrono::milliseconds(spacingMs);
    }
    // The socket is drained meanwhile (the viewer's hole punches prove nothing; relay answers
    // are handed over), in real time like the wait for an answer.
    if (!socket->waitReadable(std::chrono::milliseconds(std::min<int64_t>(spacingMs, 50))))
      continue;
    const auto got = socket->recvFrom(buffer);
    if (got.status == platform::UdpSocket::RecvStatus::kOk ||
        got.status == platform::UdpSocket::RecvStatus::kTruncated) {
      (void)onRelayControlDatagram(sid, std::span<const uint8_t>(buffer.data(), got.size),
                                   got.from);
    }
  }
  bool unverified = false;
  {
    SessionLock lock(sessionsMutex_);
    if (HostSession* s = findLocked(sid); s && !s->routeReady && !s->claimedRoutes.empty()) {
      QLOG(1, kTag, "Route [%s]: the claimed route never answered its check — not used",
           sid.c_str());
      s->claimedRoutes.clear();
      s->routeNonces.clear();
      unverified = true;
    }
  }
  // The direct path does not carry: the relay is the way left.
  if (unverified) requestRelay(sid, "route-unverified");
}

bool HostServer::onUdpRouteCheck(const std::string& sid, const nlohmann::json& message) {
  const auto text = message.find("nonce");
  const auto nonce = text != message.end() && text->is_string()
                         ? net::routeCheckNonceFromHex(text->get_ref<const std::string&>())
                         : std::nullopt;
  if (!nonce) return false;
  platform::SocketAddress proven;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return false;
    const auto it = std::find_if(s->routeNonces.begin(), s->routeNonces.end(), [&](const auto& r) {
      return platform::equalConstantTime(r.nonce.data(), nonce->data(), nonce->size());
    });
    if (it == s->routeNonces.end()) return false;
    // The address answers: it may be checked again.
    std::erase_if(s->unansweredChecks, [&](const auto& e) { return e.first == it->route; });
    if (s->routeReady) {
      // Consent for the route in use: only its own nonces renew it.
      const auto route = platform::SocketAddress::parse(s->viewerUdpAddress, s->viewerUdpPort);
      if (s->relayRoute || !route || !(it->route == *route)) return false;
      s->routeConsentUntilMs = nowMs() + options_.timings.routeConsentLapseMs;
      // Used up: a replayed answer must not keep an address the viewer left fed.
      s->routeNonces.erase(it);
      return true;
    }
    proven = it->route;
  }
  routeProven(sid, proven);
  return true;
}

void HostServer::routeProven(const std::string& sid, const platform::SocketAddress& from) {
  if (udpSourceAllowed && !udpSourceAllowed(sid, from)) {
    SessionLock lock(sessionsMutex_);
    if (HostSession* s = findLocked(sid); s && !s->routeReady) {
      QLOG(1, kTag, "Route [%s]: %s may not reach this host — not used", sid.c_str(),
           from.ipText().c_str());
      s->claimedRoutes.clear();
      s->routeNonces.clear();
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
    s->routeConsentUntilMs = nowMs() + options_.timings.routeConsentLapseMs;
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
  bool direct = false;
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
    direct = !s->relayRoute;
    if (s->primaryCaptureId >= 0) {
      capture_.CaptureSetUdpTargetAddress(s->primaryCaptureId, sid, s->viewerUdpAddress,
                                          s->viewerUdpPort);
    }
    aimFurtherDisplays(capture_, s->secondaryTargets, s->viewerUdpAddress, s->viewerUdpPort);
    s->congCtrl.advanceStartupState(StartupState::RouteReady);
  }
  (void)helloSent;
  if (direct) spawn([this, sid, epoch] { routeConsentThread(sid, epoch); });
  startRttEcho(sid);
  startProbe(sid, 0);
}

}  // namespace quendix::host

namespace quendix::host {

bool HostServer::realSleepMs(int64_t ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (!alive()) return false;
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
}

// While the direct route is used: a fresh nonce every interval (the viewer sends it back over
// the data channel) and a host hello with a rising counter, so that a NAT that moves the target
// socket's mapping is learnt at any time. A route whose nonces stop coming back is dropped, and
// the relay is asked for: an address that no longer answers must not keep receiving video.
void HostServer::routeConsentThread(const std::string& sid, uint32_t epoch) {
  const HostTimings& t = options_.timings;
  for (;;) {
    // Real time: the consent is about the network, and a test's instant sleeps must not
    // make it lapse.
    if (!realSleepMs(t.routeConsentIntervalMs)) return;
    bool lapsed = false;
    {
      SessionLock lock(sessionsMutex_);
      HostSession* s = findLocked(sid);
      if (!s || !s->routeReady || s->relayRoute || s->transportEpoch != epoch) return;
      const auto route = platform::SocketAddress::parse(s->viewerUdpAddress, s->viewerUdpPort);
      if (!route) return;
      if (nowMs() > s->routeConsentUntilMs) {
        QLOG(1, kTag, "Route [%s]: %s:%u stopped answering its checks — no longer used",
             sid.c_str(), s->viewerUdpAddress.c_str(), static_cast<unsigned>(s->viewerUdpPort));
        if (s->primaryCaptureId >= 0) {
          if (auto sender = capture_.CaptureGetTargetSender(s->primaryCaptureId, sid)) {
            sender->clearPeer();
          }
        }
        for (auto& target : s->secondaryTargets) {
          if (auto sender = capture_.CaptureGetTargetSender(target.captureId, target.targetId)) {
            sender->clearPeer();
          }
        }
        s->routeReady = false;
        s->routeReadyMs = 0;
        s->viewerUdpAddress.clear();
        s->viewerUdpPort = 0;
        s->routeNonces.clear();
        lapsed = true;
      } else if (const auto nonce = newRouteNonce()) {
        keepRouteNonce(*s, *route, *nonce, nowMs(), options_.timings.routeConsentLapseMs);
        if (s->primaryCaptureId >= 0) {
          auto socket = capture_.CaptureGetTargetSocket(s->primaryCaptureId, sid);
          if (socket && socket->isOpen())
            (void)socket->sendTo(*route, net::buildRouteCheck(*nonce));
        }
        (void)sendHostHelloLocked(capture_, sid, *s);
      }
    }
    if (lapsed) {
      requestRelay(sid, "route-consent-lapsed");
      return;
    }
  }
}

}  // namespace quendix::host
