// The real signaling and WebRTC links of a viewer session: thin forwards to the net classes.
#include <utility>

#include "channels/WebRtcFileChannel.h"
#include "viewer/ViewerPeerLink.h"
#include "viewer/ViewerSignalingLink.h"

namespace quendix::viewer {
namespace {

// Adapts the network library's signaling client and WebRTC peer to the two link interfaces a
// viewer session works with. Calls pass straight through to the wrapped object, and peer events
// come back through callbacks that setEvents moves into the peer. The file channel is the one
// piece with state of its own: makeFileChannel has to run before setEvents, which captures the
// channel to mark it open. Callers get the links from the two factory functions at the end and see
// only the interfaces.
class SignalingClientLink final : public ViewerSignalingLink {
 public:
  explicit SignalingClientLink(const std::string& url) : client_(url) {}

  void setProxy(const std::string& host, uint16_t port) override { client_.setProxy(host, port); }
  void on(const std::string& type, net::SignalingHandler handler) override {
    client_.on(type, std::move(handler));
  }
  void connect() override { client_.connect(); }
  void disconnect() override { client_.disconnect(); }
  void joinRoom(const std::string& code, const std::string& viewerName, bool skipApproval,
                const std::string& requestId, const std::string& viewerAvatar,
                const std::string& viewerCode) override {
    client_.joinRoom(code, viewerName, skipApproval, requestId, viewerAvatar, viewerCode);
  }
  void sendAnswer(const std::string& sdp) override { client_.sendAnswer(sdp); }
  void sendIceCandidate(const nlohmann::json& candidate,
                        const std::string& targetViewerId) override {
    client_.sendIceCandidate(candidate, targetViewerId);
  }
  void sendPasswordAttempt(const std::string& passwordHash) override {
    client_.sendPasswordAttempt(passwordHash);
  }
  void sendRelayControl(const nlohmann::json& message) override {
    client_.sendRelayControl(message);
  }

 private:
  net::SignalingClient client_;
};

// Owns the peer through a shared_ptr, unlike the signaling link's plain member, because the file
// channel needs a weak reference to it.
class WebRtcPeerLink final : public ViewerPeerLink {
 public:
  explicit WebRtcPeerLink(net::WebRtcPeerConfig config)
      : peer_(std::make_shared<net::WebRtcPeer>(false, std::move(config))) {}

  // Takes events by value and empties it into the peer, replacing the callbacks set before.
  void setEvents(ViewerPeerEvents events) override {
    peer_->onInputOpen = std::move(events.onInputOpen);
    peer_->onInputClosed = std::move(events.onInputClosed);
    peer_->onInputMessage = std::move(events.onInputMessage);
    // The channel is copied as it is now: if makeFileChannel has not run, it is null and nothing
    // gets marked open. The peer stores this callback and so keeps the channel alive; as the
    // channel refers back only weakly, the two form no ownership cycle.
    peer_->onFileOpen = [channel = fileChannel_, opened = std::move(events.onFileOpen)] {
      // Marked open before the session's handler runs, since that handler tells the transfer
      // client the channel is open and the client may send right away.
      if (channel) channel->markOpen();
      if (opened) opened();
    };
    peer_->onFileMessage = std::move(events.onFileMessage);
    peer_->onFileData = std::move(events.onFileData);
    peer_->onControlOpen = std::move(events.onControlOpen);
    peer_->onControlMessage = std::move(events.onControlMessage);
    peer_->onClipboardOpen = std::move(events.onClipboardOpen);
    peer_->onClipboardMessage = std::move(events.onClipboardMessage);
    peer_->onCursorShapeMessage = std::move(events.onCursorShapeMessage);
    peer_->onCursorShapeData = std::move(events.onCursorShapeData);
    peer_->onIceCandidate = std::move(events.onIceCandidate);
    peer_->onConnectionState = std::move(events.onConnectionState);
    peer_->onLocalSdp = std::move(events.onLocalSdp);
  }
  bool createPeerConnection() override { return peer_->createPeerConnection(); }
  // The result is dropped, as the interface returns nothing; the local description is reported
  // through onLocalSdp.
  void handleOffer(const std::string& sdp) override { (void)peer_->handleOffer(sdp); }
  void addRemoteCandidate(const std::string& candidate, const std::string& mid) override {
    peer_->addRemoteCandidate(candidate, mid);
  }
  void sendInput(const nlohmann::json& message) override { peer_->sendInput(message); }
  void sendControl(const nlohmann::json& message) override { peer_->sendControl(message); }
  // Unlike input and control sends, this one reports its result, which a clipboard send function
  // has to return.
  bool sendClipboard(const nlohmann::json& message) override {
    return peer_->sendClipboard(message);
  }
  void close() override { peer_->close(); }
  // The session holds this link through a pointer to its interface, which gives it no
  // shared-from-this: the channel holds the peer itself weakly, never the link.
  std::shared_ptr<channels::FileChannel> makeFileChannel() override {
    // A second call makes a new channel, but the open callback keeps the one it captured, so
    // setEvents has to follow again.
    fileChannel_ = std::make_shared<channels::WebRtcFileChannel>(peer_);
    return fileChannel_;
  }

 private:
  std::shared_ptr<net::WebRtcPeer> peer_;
  // Null until makeFileChannel is called.
  std::shared_ptr<channels::WebRtcFileChannel> fileChannel_;
};

}  // namespace

// The class is local to this file, so this is how other code obtains one. Connecting is a separate
// step, which leaves room for setProxy and on before it.
std::unique_ptr<ViewerSignalingLink> createSignalingClientLink(const std::string& url) {
  return std::make_unique<SignalingClientLink>(url);
}

std::unique_ptr<ViewerPeerLink> createWebRtcPeerLink(net::WebRtcPeerConfig config) {
  return std::make_unique<WebRtcPeerLink>(std::move(config));
}

}  // namespace quendix::viewer
