// The cursor-shape channel of a real WebRTC peer. A file of its own: the fuzz build leaves the
// peer out, and this adapter with it.
#include "host/HostCursor.h"
#include "host/HostServer.h"
#include "net/WebRtcPeer.h"

namespace quendix::host {
namespace {

class WebRtcCursorShapeLink final : public CursorShapeLink {
 public:
  explicit WebRtcCursorShapeLink(std::shared_ptr<net::WebRtcPeer> peer) : peer_(std::move(peer)) {}
  bool sendCursorShape(const nlohmann::json& message) override {
    auto peer = peer_.lock();
    return peer && peer->sendCursorShape(message);
  }
  bool sendCursorShapeBinary(const uint8_t* data, size_t size) override {
    auto peer = peer_.lock();
    return peer && peer->sendCursorShapeBinary(data, size);
  }

 private:
  std::weak_ptr<net::WebRtcPeer> peer_;
};

}  // namespace

std::shared_ptr<CursorShapeLink> createWebRtcCursorShapeLink(
    std::shared_ptr<net::WebRtcPeer> peer) {
  if (!peer) return nullptr;
  return std::make_shared<WebRtcCursorShapeLink>(std::move(peer));
}

std::shared_ptr<CursorShapeLink> HostServer::cursorShapeLinkFor(
    std::shared_ptr<net::WebRtcPeer> peer) {
  return createWebRtcCursorShapeLink(std::move(peer));
}

}  // namespace quendix::host
