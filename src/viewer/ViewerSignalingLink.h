#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "net/SignalingClient.h"

namespace quendix::viewer {

// What a viewer session uses of its signaling connection. The real one is a
// net::SignalingClient; tests put a scripted one in its place. Handlers run on the link's own
// thread, one at a time; every send is dropped while the socket is not open.
class ViewerSignalingLink {
 public:
  virtual ~ViewerSignalingLink() = default;

  // HTTP CONNECT proxy for connect() and every resume.
  virtual void setProxy(const std::string& host, uint16_t port) = 0;
  // Sets the one handler of `type`; call before connect().
  virtual void on(const std::string& type, net::SignalingHandler handler) = 0;
  virtual void connect() = 0;
  // A wanted close ("leave-room" first when in a session); harmless when repeated.
  virtual void disconnect() = 0;

  virtual void joinRoom(const std::string& code, const std::string& viewerName, bool skipApproval,
                        const std::string& requestId, const std::string& viewerAvatar,
                        const std::string& viewerCode) = 0;
  virtual void sendAnswer(const std::string& sdp) = 0;
  virtual void sendIceCandidate(const nlohmann::json& candidate,
                                const std::string& targetViewerId) = 0;
  virtual void sendPasswordAttempt(const std::string& passwordHash) = 0;
  virtual void sendRelayControl(const nlohmann::json& message) = 0;
};

// The link over a real net::SignalingClient for `url`.
[[nodiscard]] std::unique_ptr<ViewerSignalingLink> createSignalingClientLink(
    const std::string& url);

}  // namespace quendix::viewer
