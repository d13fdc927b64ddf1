#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "net/WebRtcPeer.h"

namespace quendix::channels {
class FileChannel;
}

namespace quendix::viewer {

// The peer events a viewer session listens to (the answerer's side of net::WebRtcPeer).
// Called one at a time on the peer's own thread; an empty one is not called.
struct ViewerPeerEvents {
  using JsonSlot = std::function<void(const nlohmann::json&)>;
  using BytesSlot = std::function<void(std::span<const uint8_t>)>;

  std::function<void()> onInputOpen;
  std::function<void()> onInputClosed;
  JsonSlot onInputMessage;
  std::function<void()> onFileOpen;
  JsonSlot onFileMessage;
  BytesSlot onFileData;
  std::function<void()> onControlOpen;
  JsonSlot onControlMessage;
  std::function<void()> onClipboardOpen;
  JsonSlot onClipboardMessage;
  JsonSlot onCursorShapeMessage;
  BytesSlot onCursorShapeData;
  std::function<void(const std::string& candidateJson)> onIceCandidate;
  std::function<void(const std::string& state)> onConnectionState;
  std::function<void(const std::string& sdp)> onLocalSdp;
};

// What a viewer session uses of its WebRTC peer. The real one is a net::WebRtcPeer answering
// the host's offer; tests put a recording one in its place. Sends may come from any thread and
// are dropped when their channel is not open.
class ViewerPeerLink {
 public:
  virtual ~ViewerPeerLink() = default;

  // Before createPeerConnection(), which takes its copy of them.
  virtual void setEvents(ViewerPeerEvents events) = 0;
  [[nodiscard]] virtual bool createPeerConnection() = 0;
  // Applies the remote offer; the answer comes through onLocalSdp.
  virtual void handleOffer(const std::string& sdp) = 0;
  virtual void addRemoteCandidate(const std::string& candidate, const std::string& mid) = 0;
  // The "input" channel.
  virtual void sendInput(const nlohmann::json& message) = 0;
  // "control-recovery", falling back to "input".
  virtual void sendControl(const nlohmann::json& message) = 0;
  // The "clipboard" channel; false when it is not open.
  [[nodiscard]] virtual bool sendClipboard(const nlohmann::json&) { return false; }
  // Before setEvents(): the "file-transfer" channel for the session's file-transfer client
  // (null: the peer has none, every transfer is refused as not connected).
  [[nodiscard]] virtual std::shared_ptr<channels::FileChannel> makeFileChannel() { return nullptr; }
  // No event is delivered afterwards, except one already running. Harmless when repeated.
  virtual void close() = 0;
};

// The link over a real net::WebRtcPeer (answerer) with the given configuration.
[[nodiscard]] std::unique_ptr<ViewerPeerLink> createWebRtcPeerLink(net::WebRtcPeerConfig config);

}  // namespace quendix::viewer
