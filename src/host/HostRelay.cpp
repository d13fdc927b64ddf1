// The host's side of the signaling server's UDP relay: the allocation request, the binding of
// the viewer target's socket with host hellos, the announcement of the relay as the host's
// endpoint when it has none of its own, and the relay route once the viewer is bound too.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>

#include "foundation/Logger.h"
#include "host/HostServer.h"
#include "net/RelayControlPacket.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "Capture";

// Hellos 200 ms apart while binding (at most about 6 s, as the viewer does) until the relay
// acknowledges one, then one per keepalive.
constexpr int32_t kRelayHelloTries = 30;
constexpr int32_t kRelayHelloSpacingMs = 200;
constexpr int32_t kRelayDefaultKeepaliveMs = 12000;
constexpr int32_t kRelayMinKeepaliveMs = 1000;
constexpr int32_t kRelayMaxKeepaliveMs = 60000;

// Counters of signed hellos: the relay re-binds a side only for a counter above the last it
// accepted, so one process-wide sequence serves every allocation and never goes back, also when
// a session's hello thread starts again.
std::atomic<uint32_t> gRelayHelloCounter{0};

uint64_t allocationIdOf(const nlohmann::json& m) {
  auto it = m.find("allocationId");
  if (it == m.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (!it->is_string()) return 0;
  const auto& text = it->get_ref<const std::string&>();
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size() ? value : 0;
}

std::string textOf(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool tokenFromHex(const std::string& hex, net::RelayControlPacket::Token& token) {
  if (hex.size() != token.size() * 2) return false;
  for (size_t i = 0; i < token.size(); ++i) {
    uint8_t byte = 0;
    auto [ptr, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, byte, 16);
    if (ec != std::errc() || ptr != hex.data() + 2 * i + 2) return false;
    token[i] = byte;
  }
  return true;
}

}  // namespace

void HostServer::requestRelay(const std::string& sid, const char* reason) {
  if (!sendRelayControl) return;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s || s->relayRequested || s->routeReady || !s->streaming) return;
    s->relayRequested = true;
  }
  QLOG(1, kTag, "UDP-RELAY request sid=%s reason=%s", sid.c_str(), reason);
  sendRelayControl({{"type", "relay-allocate"}, {"targetViewerId", sid}, {"sessionId", sid}});
}

bool HostServer::onUdpRelayOffer(const nlohmann::json& offer) {
  const std::string sid = textOf(offer, "viewerId");
  const uint64_t allocationId = allocationIdOf(offer);
  const std::string address = textOf(offer, "relayAddress");
  auto portIt = offer.find("relayPort");
  auto epochIt = offer.find("transportEpoch");
  net::RelayControlPacket::Token token{};
  const bool tokenOk = tokenFromHex(textOf(offer, "hostTokenHex"), token);
  const int64_t port =
      portIt != offer.end() && portIt->is_number_integer() ? portIt->get<int64_t>() : 0;
  const int64_t epoch =
      epochIt != offer.end() && epochIt->is_number_integer() ? epochIt->get<int64_t>() : -1;
  // The relay is named by an IPv4 address: the target socket sends without a resolver.
  auto endpoint = port > 0 && port <= 65535
                      ? platform::SocketAddress::parse(address, static_cast<uint16_t>(port))
                      : std::nullopt;
  if (allocationId == 0 || !tokenOk || !endpoint || endpoint->ip == 0 || epoch < 0 ||
      epoch > UINT32_MAX) {
    QLOG(1, kTag, "UDP-RELAY offer for [%s] refused: alloc=%llu relay=%s:%lld token=%s",
         sid.substr(0, 64).c_str(), static_cast<unsigned long long>(allocationId),
         address.substr(0, 64).c_str(), static_cast<long long>(port), tokenOk ? "ok" : "bad");
    return false;
  }
  // A relay that names no hello version takes only the token in clear.
  bool signedHellos = false;
  if (auto v = offer.find("relayHelloVersion"); v != offer.end() && v->is_number_integer()) {
    signedHellos = v->get<int64_t>() >= net::RelayControlPacket::kVersionAuthenticated;
  }
  int32_t keepalive = kRelayDefaultKeepaliveMs;
  if (auto k = offer.find("keepaliveIntervalMs"); k != offer.end() && k->is_number_integer()) {
    keepalive = static_cast<int32_t>(
        std::clamp<int64_t>(k->get<int64_t>(), kRelayMinKeepaliveMs, kRelayMaxKeepaliveMs));
  }
  bool announce = false;
  int32_t captureId = -1;
  nlohmann::json message;
  uint32_t transportEpoch = 0;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s || !s->relayRequested) {
      QLOG(1, kTag, "UDP-RELAY offer for [%s] not asked for — ignored", sid.substr(0, 64).c_str());
      return false;
    }
    s->relayAllocationId = allocationId;
    s->relayEpoch = static_cast<uint32_t>(epoch);
    s->relayHostToken = token;
    s->relayEndpoint = *endpoint;
    s->relayKeepaliveMs = keepalive;
    s->relayViewerBound = false;
    s->relayHostBound = false;
    s->relayNonceKnown = false;
    QLOG(1, kTag, "UDP-RELAY offer sid=%s alloc=%llu epoch=%u relay=%s:%u keepaliveMs=%d",
         sid.c_str(), static_cast<unsigned long long>(allocationId), s->relayEpoch,
         endpoint->ipText().c_str(), static_cast<unsigned>(endpoint->port), keepalive);
    if (s->relayAnnouncePending && s->peer && s->streaming) {
      s->relayAnnouncePending = false;
      s->relayAnnounced = true;
      announce = true;
      captureId = s->primaryCaptureId;
      transportEpoch = s->transportEpoch;
      s->endpointAcked = false;
      message = {{"type", "udp-endpoint"},    {"localAddress", ""},
                 {"localPort", s->localPort}, {"address", endpoint->ipText()},
                 {"port", endpoint->port},    {"transportEpoch", transportEpoch}};
    }
  }
  spawn([this, sid, allocationId, signedHellos] {
    relayHelloThread(sid, allocationId, signedHellos);
  });
  if (announce) {
    spawn([this, sid, captureId, message, transportEpoch] {
      announceEndpoint(sid, captureId, message, transportEpoch);
    });
  }
  return true;
}

void HostServer::relayHelloThread(const std::string& sid, uint64_t allocationId,
                                  bool signedHellos) {
  int32_t sent = 0;
  for (;;) {
    int32_t captureId = -1;
    platform::SocketAddress relay;
    net::RelayControlPacket hello;
    int32_t keepalive = kRelayDefaultKeepaliveMs;
    {
      SessionLock lock(sessionsMutex_);
      HostSession* s = findLocked(sid);
      if (!s || s->relayAllocationId != allocationId || !s->streaming) return;
      captureId = s->primaryCaptureId;
      relay = s->relayEndpoint;
      hello.kind = net::RelayControlPacket::Kind::kHello;
      hello.role = net::RelayControlPacket::kRoleHost;
      hello.epoch = s->relayEpoch;
      hello.allocationId = allocationId;
      if (signedHellos) {
        // The token never leaves: whoever saw it could take the host's side of the relay.
        hello.counter = ++gRelayHelloCounter;
        hello.hasNonce = s->relayNonceKnown;
        hello.nonce = s->relayNonce;
        hello.sign(s->relayHostToken);
      } else {
        hello.token = s->relayHostToken;
      }
      keepalive = s->relayKeepaliveMs;
    }
    {
      // The socket is the target's own, so the relay sees the address the video leaves from;
      // it is taken afresh for each hello because a restarted pipeline has a new one.
      TargetLease lease(*this, sid, captureId);
      if (lease) {
        auto socket = capture_.CaptureGetTargetSocket(captureId, sid);
        if (socket && socket->isOpen()) {
          const auto bytes = hello.bytes();
          (void)socket->sendTo(relay, bytes);
          if (sent == 0) {
            QLOG(1, kTag, "UDP-RELAY host hello sid=%s alloc=%llu to=%s:%u", sid.c_str(),
                 static_cast<unsigned long long>(allocationId), relay.ipText().c_str(),
                 static_cast<unsigned>(relay.port));
          }
          ++sent;
        }
      }
    }
    // Binding hellos go out until the relay acknowledges one (or the tries run out); then one
    // per keepalive.
    for (int64_t waited = 0;;) {
      if (!relayHelloWait(sid, captureId, kRelayHelloSpacingMs)) return;
      waited += kRelayHelloSpacingMs;
      bool bound = false;
      {
        SessionLock lock(sessionsMutex_);
        HostSession* s = findLocked(sid);
        if (!s || s->relayAllocationId != allocationId || !s->streaming) return;
        bound = s->relayHostBound;
      }
      const int64_t due = bound || sent >= kRelayHelloTries ? keepalive : kRelayHelloSpacingMs;
      if (waited >= due) break;
    }
  }
}

bool HostServer::relayHelloWait(const std::string& sid, int32_t captureId, int64_t ms) {
  if (options_.sleeper) return sleepMs(ms);
  const int64_t until = nowMs() + ms;
  std::array<uint8_t, 2048> buffer{};
  for (;;) {
    if (!alive()) return false;
    const int64_t left = until - nowMs();
    if (left <= 0) return true;
    bool reads = false;
    {
      SessionLock lock(sessionsMutex_);
      HostSession* s = findLocked(sid);
      // The relay's checks and acknowledgements (their nonces renew the binding) are read here
      // until the RTT echo listener, which hands relay packets over itself, takes the socket.
      reads = s && !s->rttEchoStarted && s->primaryCaptureId == captureId;
    }
    if (!reads) return sleepMs(left);
    TargetLease lease(*this, sid, captureId);
    if (!lease) return sleepMs(left);
    std::shared_ptr<platform::UdpSocket> socket = capture_.CaptureGetTargetSocket(captureId, sid);
    if (!socket || !socket->isOpen()) return sleepMs(left);
    if (!socket->waitReadable(std::chrono::milliseconds(std::min<int64_t>(left, 50)))) continue;
    const auto got = socket->recvFrom(buffer);
    if (got.status != platform::UdpSocket::RecvStatus::kOk &&
        got.status != platform::UdpSocket::RecvStatus::kTruncated) {
      continue;
    }
    // Anything else (the viewer's hole punches) proves nothing: routes are proven by nonces.
    (void)onRelayControlDatagram(sid, std::span<const uint8_t>(buffer.data(), got.size), got.from);
  }
}

bool HostServer::onRelayControlDatagram(const std::string& sid, std::span<const uint8_t> datagram,
                                        const platform::SocketAddress& from) {
  const auto packet = net::RelayControlPacket::decode(datagram);
  if (!packet) return false;
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s) return true;
  // Only the relay's own answer for the current allocation counts: anyone who knows the port
  // could send the rest.
  if ((packet->kind != net::RelayControlPacket::Kind::kAck &&
       packet->kind != net::RelayControlPacket::Kind::kCheck) ||
      packet->role != net::RelayControlPacket::kRoleHost || s->relayAllocationId == 0 ||
      packet->allocationId != s->relayAllocationId || packet->epoch != s->relayEpoch ||
      !packet->provesKey(s->relayHostToken) ||
      !(from == s->relayEndpoint)) {
    return true;
  }
  if (packet->hasNonce) {
    s->relayNonceKnown = true;
    s->relayNonce = packet->nonce;
  }
  if (packet->kind == net::RelayControlPacket::Kind::kCheck) {
    // The relay sent a nonce to the target socket's address: the hello that brings it back
    // binds that address (or keeps it bound).
    if (packet->version != net::RelayControlPacket::kVersionAuthenticated ||
        s->primaryCaptureId < 0) {
      return true;
    }
    auto socket = capture_.CaptureGetTargetSocket(s->primaryCaptureId, sid);
    if (!socket || !socket->isOpen()) return true;
    net::RelayControlPacket hello;
    hello.kind = net::RelayControlPacket::Kind::kHello;
    hello.role = net::RelayControlPacket::kRoleHost;
    hello.epoch = s->relayEpoch;
    hello.allocationId = s->relayAllocationId;
    hello.counter = ++gRelayHelloCounter;
    hello.hasNonce = true;
    hello.nonce = packet->nonce;
    hello.sign(s->relayHostToken);
    (void)socket->sendTo(s->relayEndpoint, hello.bytes());
    return true;
  }
  if (s->relayHostBound) return true;
  s->relayHostBound = true;
  QLOG(1, kTag, "UDP-RELAY host ack sid=%s alloc=%llu epoch=%u status=%u", sid.c_str(),
       static_cast<unsigned long long>(packet->allocationId), packet->epoch, packet->status);
  return true;
}

bool HostServer::onUdpRelayBound(const nlohmann::json& message) {
  const std::string sid = textOf(message, "viewerId");
  const uint64_t allocationId = allocationIdOf(message);
  nlohmann::json route;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s || allocationId == 0 || s->relayAllocationId != allocationId) {
      QLOG(1, kTag, "udp-relay-bound for [%s] names no current allocation — ignored",
           sid.substr(0, 64).c_str());
      return false;
    }
    s->relayViewerBound = true;
    QLOG(1, kTag, "UDP-RELAY viewer bound sid=%s alloc=%llu", sid.c_str(),
         static_cast<unsigned long long>(allocationId));
    if (s->routeReady) return true;  // a direct route came first and stays
    route = {{"address", s->relayEndpoint.ipText()}, {"port", s->relayEndpoint.port}};
  }
  return onUdpEndpointAck(sid, route, true);
}

}  // namespace quendix::host
