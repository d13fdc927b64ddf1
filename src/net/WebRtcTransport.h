#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendix::net {

// The seam between WebRtcPeer (channel routing, slots, log lines) and the stack that carries
// the data channels, so that the stack can be swapped without touching the peer's behaviour.

enum class WebRtcRole { kOfferer, kAnswerer };
enum class WebRtcSdpType { kOffer, kAnswer };
enum class WebRtcGatheringState { kNew, kGathering, kComplete };
enum class WebRtcConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
enum class WebRtcPayload { kText, kBinary };

// A channel handle, unique within one transport; never reused.
using WebRtcChannelId = uint32_t;

struct WebRtcChannelInit {
  bool ordered = true;
  int maxRetransmits = -1;  // -1: fully reliable
};

struct WebRtcTransportConfig {
  WebRtcRole role = WebRtcRole::kAnswerer;
  std::string stunServer;                   // "host:port"; empty: none
  std::vector<std::string> localAddresses;  // non-empty: only these host candidates
};

// Events run one at a time, in order, on the transport's own event thread, never on a stack
// thread and never inline in a transport call.
struct WebRtcTransportEvents {
  std::function<void(WebRtcSdpType, const std::string& sdp)> localDescription;
  // `candidate` begins "candidate:"; `mid` is the media id of its m-line.
  std::function<void(const std::string& candidate, const std::string& mid)> localCandidate;
  std::function<void(WebRtcGatheringState)> gatheringState;
  std::function<void(WebRtcConnectionState)> connectionState;
  // Answerer: a channel announced by the remote side. Events of that channel follow.
  std::function<void(WebRtcChannelId, const std::string& label)> channelAnnounced;
  std::function<void(WebRtcChannelId)> channelOpen;  // once per channel
  std::function<void(WebRtcChannelId)> channelClosed;
  std::function<void(WebRtcChannelId, WebRtcPayload, std::string data)> message;
  // The channel's queued bytes fell to its low threshold (kBufferedAmountLowThreshold).
  std::function<void(WebRtcChannelId)> bufferedAmountLow;
};

// The candidate pair ICE selected: the remote end as the stack saw it, and whether either end
// is a relay (then the remote address is the relay's, not the peer's).
struct WebRtcSelectedPath {
  std::string remoteAddress;  // textual IPv4 or IPv6
  uint16_t remotePort = 0;
  bool relayed = false;
};

// Every channel reports bufferedAmountLow when its queue drains to this many bytes.
inline constexpr uint64_t kBufferedAmountLowThreshold = 262144;

class WebRtcTransport {
 public:
  virtual ~WebRtcTransport() = default;

  // Offerer: creates a channel before createOffer. Empty on failure.
  [[nodiscard]] virtual std::optional<WebRtcChannelId> createChannel(
      const std::string& label, const WebRtcChannelInit& init) = 0;
  // Offerer: produces the local offer (localDescription), then gathers.
  [[nodiscard]] virtual bool createOffer() = 0;
  // Answerer: applies the remote offer and produces the local answer (localDescription).
  [[nodiscard]] virtual bool applyRemoteOffer(const std::string& sdp) = 0;
  // Offerer: applies the remote answer.
  [[nodiscard]] virtual bool applyRemoteAnswer(const std::string& sdp) = 0;
  // Accepts the candidate with or without "a="; on failure `error` says why.
  [[nodiscard]] virtual bool addRemoteCandidate(const std::string& candidate,
                                                const std::string& mid, std::string& error) = 0;
  // Sends one whole message; false (with a log line) when the stack refuses it. Any thread.
  [[nodiscard]] virtual bool sendText(WebRtcChannelId id, const std::string& text) = 0;
  [[nodiscard]] virtual bool sendBinary(WebRtcChannelId id, const std::byte* data, size_t size) = 0;
  // Bytes accepted for `id` but not yet handed to the network; 0 for an unknown channel.
  [[nodiscard]] virtual uint64_t bufferedAmount(WebRtcChannelId id) = 0;
  // Drops a channel the owner does not want; no further events for it.
  virtual void releaseChannel(WebRtcChannelId id) = 0;
  // The selected candidate pair; empty until ICE has selected one, or when the stack cannot say.
  [[nodiscard]] virtual std::optional<WebRtcSelectedPath> selectedPath() { return std::nullopt; }
  // Stops events, closes the channels and the connection. Blocks until the stack has let go;
  // never call it on the event thread or a stack thread. Harmless when repeated.
  virtual void shutdown() = 0;
};

// The GStreamer webrtcbin stack. Empty (with a log line) when GStreamer or one of its plugins
// is missing or the pipeline does not start.
[[nodiscard]] std::unique_ptr<WebRtcTransport> createGstWebRtcTransport(
    const WebRtcTransportConfig& config, WebRtcTransportEvents events);

}  // namespace quendix::net
