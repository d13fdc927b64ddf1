// The signaling side of the UDP relay: allocation on the host's request, the offers to both
// sides, and the binding, activation and release reports.
#include <algorithm>
#include <charconv>
#include <chrono>

#include "ServerLog.h"
#include "SignalServer.h"
#include "foundation/Numeric.h"

namespace quendix::signal {

namespace {

using nlohmann::json;

std::string tokenHex(const RelayServer::Token& token) { return hexEncode(token); }

// "allocationId" as decimal text or an unsigned number; 0 when absent or malformed.
// Relay allocations naming one viewer session (the oldest goes first), and per host session.
constexpr size_t kMaxAllocationsPerViewer = 4;
constexpr size_t kMaxAllocationsPerHost = 64;
// Longest "viewer-transport-route" text kept and logged.
constexpr size_t kMaxRouteText = 64;

uint64_t allocationIdOf(const json& message) {
  auto it = message.find("allocationId");
  if (it == message.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (!it->is_string()) return 0;
  const std::string& text = it->get_ref<const std::string&>();
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size() ? value : 0;
}

std::string textOf(const json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void SignalServer::relayControl(ConnectionId id, const std::string& type, json& message) {
  Session* from = sessionOf(id);
  Room* room = from ? roomOf(*from) : nullptr;
  if (!room) return sendError(id, "not-in-room", "Join or create a room first");

  if (type == "relay-allocate" || type == "viewer-transport-route") {
    if (!from->host) return sendError(id, "not-a-host", "Only a host may send " + type);
    std::string target = textOf(message, "targetViewerId");
    if (target.empty()) target = textOf(message, "sessionId");
    auto viewer = sessions_.find(target);
    if (!room->viewers.count(target) || viewer == sessions_.end()) {
      return sendError(id, "viewer-not-found", "No viewer " + target.substr(0, 64));
    }
    if (type == "viewer-transport-route") {
      // A route is a short word or two; what a host sends beyond that is not kept or logged.
      std::string route = textOf(message, "route");
      if (route.size() > kMaxRouteText) route = route.substr(0, kMaxRouteText) + "...";
      viewer->second.route = std::move(route);
      static LogLimit lastLog;
      SLOG_LIMITED(lastLog, 1, "viewer %s route=%s", target.c_str(), viewer->second.route.c_str());
      return;
    }
    if (relay_.countOf(from->id) >= kMaxAllocationsPerHost) {
      return sendError(id, "relay-limit", "Too many relay allocations for this host");
    }
    // A host that allocates again for the same viewer moves on; its oldest one goes.
    while (relay_.countOf(target) >= kMaxAllocationsPerViewer) relay_.releaseOldest(target);
    auto allocation = relay_.allocate(from->id, target);
    if (!allocation) return sendError(id, "server-error", "No random source");
    const std::string address =
        options_.relayAddress.empty() ? relay_.addressText() : options_.relayAddress;
    const int64_t expiresAtMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            (std::chrono::system_clock::now() + options_.relayLifetime).time_since_epoch())
            .count();
    // Each keepalive renews the side's consent: at most the relay's longest, so that an
    // address that stopped answering soon stops receiving.
    const int keepaliveMs = std::min(options_.relayKeepaliveMs, RelayServer::kMaxKeepaliveMs);
    json offer = {
        {"type", "udp-relay-offer"},           {"allocationId", std::to_string(allocation->id)},
        {"transportEpoch", allocation->epoch}, {"relayAddress", address},
        {"relayPort", relay_.port()},          {"keepaliveIntervalMs", keepaliveMs},
        {"expiresAtMs", expiresAtMs},          {"relayHelloVersion", RelayServer::kHelloVersion}};
    json toViewer = offer;
    toViewer["viewerTokenHex"] = tokenHex(allocation->viewerToken);
    sendTo(viewer->second.connection, toViewer);
    json toHost = offer;
    toHost["viewerId"] = target;
    toHost["hostTokenHex"] = tokenHex(allocation->hostToken);
    return sendTo(id, toHost);
  }

  RelayServer::Allocation* allocation = relay_.find(allocationIdOf(message));
  if (!allocation ||
      (allocation->hostSessionId != from->id && allocation->viewerSessionId != from->id)) {
    return sendError(id, "allocation-not-found", "No relay allocation of this session");
  }
  if (type == "udp-relay-bound") {
    if (from->host) return;
    const std::string hostSessionId = allocation->hostSessionId;
    message["viewerId"] = allocation->viewerSessionId;  // forwarded in place, never copied
    sendToSession(hostSessionId, message);
  } else if (type == "udp-relay-activate") {
    allocation->active = true;
    SLOG(1, "RELAY activated alloc=%llu", static_cast<unsigned long long>(allocation->id));
  } else {
    relay_.release(allocation->id);
  }
}

}  // namespace quendix::signal
