#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/WebRtcTransport.h"

namespace quendix::net {

class WebRtcPeerCore;

struct WebRtcPeerConfig {
  // "host:port". The stack takes one STUN server, so only the first is used; the second is
  // kept for a stack that takes two.
  std::vector<std::string> stunServers = {"stun.l.google.com:19302", "stun1.l.google.com:19302"};
  // Non-empty: the only addresses offered as host candidates (tests add 127.0.0.1, which the
  // stack never offers by itself).
  std::vector<std::string> localAddresses;
  // Empty: the GStreamer stack. Tests may put a scripted stack here.
  std::function<std::unique_ptr<WebRtcTransport>(const WebRtcTransportConfig&,
                                                 WebRtcTransportEvents)>
      transportFactory;
};

// One WebRTC connection with the six data channels that carry everything between host and
// viewer except the UDP media: "input", "encoded-video", "file-transfer", "control-recovery",
// "cursor-shape" and "clipboard". The offerer (host side) creates them; the answerer (viewer)
// takes them as announced.
//
// Slots are called one at a time on the peer's own event thread, never under the peer's lock,
// so a slot may call the peer (even destroy it). The stack reaches only the peer's shared
// state through weak references: after close() no slot is called again, except one that was
// already running.
class WebRtcPeer {
 public:
  using JsonSlot = std::function<void(const nlohmann::json&)>;
  using BytesSlot = std::function<void(std::span<const uint8_t>)>;

  explicit WebRtcPeer(bool isOfferer, WebRtcPeerConfig config = {});
  // close(); the stack is shut down in the background.
  ~WebRtcPeer();
  WebRtcPeer(const WebRtcPeer&) = delete;
  WebRtcPeer& operator=(const WebRtcPeer&) = delete;

  // Slots, set by the owner before createPeerConnection(), which takes its copy of them. An
  // empty slot is not called.
  std::function<void()> onInputOpen;
  std::function<void()> onInputClosed;
  JsonSlot onInputMessage;
  // Sees each whole text of the "input" channel before it is parsed; true when it took the
  // message, which then skips the parse and onInputMessage. For frequent messages that the
  // owner reads without a JSON tree.
  std::function<bool(std::string_view text)> onInputText;
  std::function<void()> onVideoOpen;
  BytesSlot onVideoData;
  std::function<void()> onFileOpen;
  JsonSlot onFileMessage;
  BytesSlot onFileData;
  std::function<void()> onControlOpen;
  JsonSlot onControlMessage;
  std::function<void()> onClipboardOpen;
  JsonSlot onClipboardMessage;
  std::function<void()> onCursorShapeOpen;
  JsonSlot onCursorShapeMessage;
  BytesSlot onCursorShapeData;
  std::function<void(const std::string& candidateJson)> onIceCandidate;
  std::function<void(const std::string& state)> onConnectionState;
  std::function<void(const std::string& sdp)> onLocalSdp;

  // Builds the connection; the offerer creates the six channels and its offer (onLocalSdp).
  // Once; the result is false (with a log line) when the stack is unavailable.
  [[nodiscard]] bool createPeerConnection();
  // Answerer: applies the remote offer; the answer comes through onLocalSdp. Returns "".
  std::string handleOffer(const std::string& sdp);
  // Offerer: applies the remote answer.
  void handleAnswer(const std::string& sdp);
  // Both texts as received; a candidate the stack refuses is logged and ignored.
  void addRemoteCandidate(const std::string& candidate, const std::string& mid);

  // Sends serialise compactly with sorted keys. A send on a channel that is missing or not
  // open, or that the stack refuses, is dropped; none throws. Any thread; serialised.
  void sendInput(const nlohmann::json& message);
  // "control-recovery", falling back to "input" when only that one is open.
  void sendControl(const nlohmann::json& message);
  void sendFile(const nlohmann::json& message);
  [[nodiscard]] bool sendClipboard(const nlohmann::json& message);
  [[nodiscard]] bool sendCursorShape(const nlohmann::json& message);
  [[nodiscard]] bool sendCursorShapeBinary(const uint8_t* data, size_t size);
  void sendFileBinary(const uint8_t* data, size_t size);
  // Bytes queued on "file-transfer" and not yet sent; 0 without that channel.
  [[nodiscard]] uint64_t fileBufferedAmount() const;
  // Waits until at most `mark` bytes are queued on "file-transfer" or `timeout` passes; woken
  // by the channel's buffered-amount-low event. True when the amount is at most `mark`.
  [[nodiscard]] bool waitFileBufferedAtMost(uint64_t mark, std::chrono::milliseconds timeout) const;

  // The remote end of the candidate pair ICE selected, as this side observes it; empty before
  // one is selected, after close() or when the stack cannot tell. Any thread.
  [[nodiscard]] std::optional<WebRtcSelectedPath> selectedPath() const;

  // Detaches the slots and hands the connection to the background closer. Does not wait;
  // harmless when repeated.
  void close();

  // Waits until every connection closed so far has been shut down (tests, process exit).
  [[nodiscard]] static bool waitForClosedPeers(std::chrono::milliseconds timeout);
  // Connections closed so far or later stop waiting for the remote side's goodbye by
  // `deadline`, so that a stopping process is not held by a vanished peer. Closes run side by
  // side: together they take about as long as the slowest. Not undone.
  static void hurryClosing(std::chrono::steady_clock::time_point deadline);

 private:
  bool isOfferer_;
  WebRtcPeerConfig config_;
  std::shared_ptr<WebRtcPeerCore> core_;
};

// Drops the "b=AS", "b=CT" and "b=TIAS" lines and ends every line with CR LF.
[[nodiscard]] std::string stripSdpBandwidth(std::string_view sdp);
// {"candidate":"a=candidate:...","sdpMid":mid}, compact; "a=" is added when missing.
[[nodiscard]] std::string candidateJson(std::string_view candidate, std::string_view mid);

}  // namespace quendix::net
