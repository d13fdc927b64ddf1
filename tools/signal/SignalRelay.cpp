// The signaling side of the UDP relay: allocation on the host's request, the offers to both
// sides, and the binding, activation and release reports.
#include <charconv>
#include <chrono>

#include "ServerLog.h"
#include "SignalServer.h"

namespace quendix::signal {

namespace {

using nlohmann::json;

std::string tokenHex(const RelayServer::Token& token) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : token) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// "allocationId" as decimal text or an unsigned number; 0 when absent or malformed.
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

}  // namespace

void SignalServer::relayControl(ConnectionId id, const std::string& type, const json& message) {
  Session* from = sessionOf(id);
  Room* room = from ? roomOf(*from) : nullptr;
  if (!room) return sendError(id, "not-in-room", "Join or create a room first");

  if (type == "relay-allocate" || type == "viewer-transport-route") {
    if (!from->host) return sendError(id, "not-a-host", "Only a host may send " + type);
    std::string target = message.value("targetViewerId", std::string());
    if (target.empty()) target = message.value("sessionId", std::string());
    auto viewer = sessions_.find(target);
    if (!room->viewers.count(target) || viewer == sessions_.end()) {
      return sendError(id, "viewer-not-found", "No viewer " + target);
    }
    if (type == "viewer-transport-route") {
      viewer->second.route = message.value("route", std::string());
      SLOG(1, "viewer %s route=%s", target.c_str(), viewer->second.route.c_str());
      return;
    }
    auto allocation = relay_.allocate(from->id, target);
    if (!allocation) return sendError(id, "server-error", "No random source");
    const std::string address =
        options_.relayAddress.empty() ? relay_.addressText() : options_.relayAddress;
    const int64_t expiresAtMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            (std::chrono::system_clock::now() + options_.relayLifetime).time_since_epoch())
            .count();
    json offer = {
        {"type", "udp-relay-offer"},           {"allocationId", std::to_string(allocation->id)},
        {"transportEpoch", allocation->epoch}, {"relayAddress", address},
        {"relayPort", relay_.port()},          {"keepaliveIntervalMs", options_.relayKeepaliveMs},
        {"expiresAtMs", expiresAtMs}};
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
    json toHost = message;
    toHost["viewerId"] = allocation->viewerSessionId;
    if (!from->host) sendToSession(allocation->hostSessionId, toHost);
  } else if (type == "udp-relay-activate") {
    allocation->active = true;
    SLOG(1, "RELAY activated alloc=%llu", static_cast<unsigned long long>(allocation->id));
  } else {
    relay_.release(allocation->id);
  }
}

}  // namespace quendix::signal
