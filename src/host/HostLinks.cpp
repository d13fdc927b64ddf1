/*
 * Adapts the net and platform classes to the host's EndpointDiscovery, HostPeerLink and
 * HostSignalingLink interfaces, so code that holds such a link needs no concrete class. The
 * adapters keep nothing but a STUN host name or a shared pointer, and the two links pass each call
 * on unchanged. The classes sit in an unnamed namespace, so the factory functions at the end are
 * the way to get one.
 */
#include "host/HostSeams.h"
#include "net/LocalAddress.h"
#include "net/SignalingClient.h"
#include "net/WebRtcPeer.h"
#include "platform/NetworkAdapters.h"
#include "platform/Resolver.h"

namespace quendix::host {

namespace {

class SystemEndpointDiscovery final : public EndpointDiscovery {
 public:
  explicit SystemEndpointDiscovery(std::string host) : host_(std::move(host)) {}
  // STUN reports the public mapping of the socket that sends the query, so the caller has to pass
  // the very socket it will use for traffic.
  net::StunResult stun(platform::UdpSocket& socket, int timeoutMs) override {
    return net::stunQuery(socket, platform::systemResolver(), host_, net::kStunDefaultPort,
                          std::chrono::milliseconds(timeoutMs));
  }
  // Queries the adapters afresh on each call, so a changed network is seen. If no adapter source
  // can be created the result is an empty string, which callers must not take for an address.
  std::string preferredLocalIPv4() override {
    auto adapters = platform::NetworkAdapters::create();
    return adapters ? net::preferredLocalIPv4(*adapters) : std::string();
  }

 private:
  std::string host_;
};

class WebRtcHostPeerLink final : public HostPeerLink {
 public:
  explicit WebRtcHostPeerLink(std::shared_ptr<net::WebRtcPeer> peer) : peer_(std::move(peer)) {}
  void sendInput(const nlohmann::json& message) override { peer_->sendInput(message); }
  void sendControl(const nlohmann::json& message) override { peer_->sendControl(message); }
  void close() override { peer_->close(); }

 private:
  // Shared with other holders, so close() closes the peer for them too. Calls dereference it
  // unchecked, so it must not be null.
  std::shared_ptr<net::WebRtcPeer> peer_;
};

class SignalingHostLink final : public HostSignalingLink {
 public:
  explicit SignalingHostLink(std::shared_ptr<net::SignalingClient> client)
      : client_(std::move(client)) {}
  bool isConnected() const override { return client_->isConnected(); }
  std::string roomCode() const override { return client_->roomCode(); }
  void approveConnection(const std::string& id) override { client_->approveConnection(id); }
  void rejectConnection(const std::string& id) override { client_->rejectConnection(id); }
  void queryPresence(const std::vector<std::string>& codes) override {
    client_->queryPresence(codes);
  }
  void updateLanguage(const std::string& language) override { client_->updateLanguage(language); }
  void updatePassword(const std::string& hash) override { client_->updatePassword(hash); }
  void sendRelayControl(const nlohmann::json& message) override {
    client_->sendRelayControl(message);
  }
  void disconnect() override { client_->disconnect(); }

 private:
  std::shared_ptr<net::SignalingClient> client_;
};

}  // namespace

std::unique_ptr<EndpointDiscovery> createSystemEndpointDiscovery(std::string stunHost) {
  return std::make_unique<SystemEndpointDiscovery>(std::move(stunHost));
}

std::unique_ptr<HostPeerLink> createWebRtcHostPeerLink(std::shared_ptr<net::WebRtcPeer> peer) {
  return std::make_unique<WebRtcHostPeerLink>(std::move(peer));
}

std::unique_ptr<HostSignalingLink> createSignalingHostLink(
    std::shared_ptr<net::SignalingClient> client) {
  return std::make_unique<SignalingHostLink>(std::move(client));
}

}  // namespace quendix::host
