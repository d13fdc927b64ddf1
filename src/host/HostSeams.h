#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host_capture/CaptureTypes.h"
#include "host_send/ApplyDecision.h"
#include "net/StunClient.h"
#include "platform/UdpSocket.h"

namespace quendix::host {

class SenderQueue;
class UdpSender;

// What the display registry asks of a new capture. The callbacks run on capture threads,
// after the capture's own locks are released.
struct CaptureStartRequest {
  int32_t display = 0;
  int32_t left = 0;
  int32_t top = 0;
  bool managedBootstrap = false;
  uint32_t managedEpoch = 0;
  uint32_t bitrateBps = 0;
  int32_t fps = 30;
  float crf = 0;
  std::string rateControl = "crf";
  std::string preset = "veryfast";
  std::string tune = "zerolatency";
  std::function<void(uint32_t epoch)> onBootstrapReady;
  std::function<void(const std::string& targetSid, uint32_t bytes, const std::string& reason)>
      onKeyframeSent;
  std::function<void(FrameData&&)> onFrameData;  // pointer reports (HostServer::onCaptureFrameData)
};

// The host objects' view of the capture registry and its viewer targets. The real one forwards
// to the flat capture interface; tests put a fake in its place. Every method may be called from
// any thread and takes the registry's own locks; none is called with the sessions lock held
// unless its comment allows it.
class CaptureApi {
 public:
  virtual ~CaptureApi() = default;
  virtual std::vector<DisplayInfo> CaptureListDisplays() = 0;
  // The new capture's id, or -1. Blocks until the capture thread is ready or has failed.
  virtual int32_t CaptureStart(const CaptureStartRequest& request) = 0;
  virtual void CaptureStop(int32_t captureId) = 0;
  // The target's local UDP port, or 0 or below on failure.
  virtual int32_t CaptureAddUdpTarget(int32_t captureId, const std::string& sid, int32_t vbvKbits,
                                      uint32_t bitrateBps, int32_t fps, int32_t crf) = 0;
  virtual void CaptureRemoveUdpTarget(int32_t captureId, const std::string& sid) = 0;
  // May be called with the sessions lock held.
  virtual bool CaptureSetUdpTargetAddress(int32_t captureId, const std::string& sid,
                                          const std::string& address, uint16_t port) = 0;
  // May be called with the sessions lock held.
  virtual void CaptureRequestKeyframe(int32_t captureId, const std::string& sid,
                                      const std::string& reason) = 0;
  virtual void CaptureSetBootstrapPending(int32_t captureId, uint32_t epoch) = 0;
  virtual bool CaptureStartRecording(int32_t captureId, const std::string& path) = 0;
  // Shared handles: a target removed meanwhile leaves them valid (sends then go nowhere harmful).
  virtual std::shared_ptr<platform::UdpSocket> CaptureGetTargetSocket(int32_t captureId,
                                                                      const std::string& sid) = 0;
  virtual std::shared_ptr<UdpSender> CaptureGetSharedSender(int32_t captureId) = 0;
  virtual std::shared_ptr<UdpSender> CaptureGetTargetSender(int32_t captureId,
                                                            const std::string& sid) = 0;
  virtual std::shared_ptr<SenderQueue> CaptureGetTargetQueue(int32_t captureId,
                                                             const std::string& sid) = 0;
  // Writes a governor decision into the target's pending sender policy and rate fields; the
  // next encode pass moves them into the target's sender. May be called with the sessions lock
  // held.
  virtual void CaptureSetPendingPolicy(int32_t captureId, const std::string& sid,
                                       const ApplyDecision& decision) = 0;
};

// What a host session uses of its WebRTC peer (the offerer's side of net::WebRtcPeer). Sends
// may come from any thread, with the sessions lock held, and are dropped when the channel is
// not open.
class HostPeerLink {
 public:
  virtual ~HostPeerLink() = default;
  virtual void sendInput(const nlohmann::json& message) = 0;
  // "control-recovery", falling back to "input".
  virtual void sendControl(const nlohmann::json& message) = 0;
  virtual void close() = 0;
};

// What the host agent uses of its signaling client (the host role of net::SignalingClient).
class HostSignalingLink {
 public:
  virtual ~HostSignalingLink() = default;
  virtual bool isConnected() const = 0;
  virtual std::string roomCode() const = 0;
  virtual void approveConnection(const std::string& requestId) = 0;
  virtual void rejectConnection(const std::string& requestId) = 0;
  virtual void queryPresence(const std::vector<std::string>& codes) = 0;
  virtual void updateLanguage(const std::string& language) = 0;
  virtual void updatePassword(const std::string& passwordHash) = 0;
  virtual void sendRelayControl(const nlohmann::json& message) = 0;
  virtual void disconnect() = 0;
};

// How the endpoint announcement learns the host's addresses.
class EndpointDiscovery {
 public:
  virtual ~EndpointDiscovery() = default;
  // One STUN Binding request on `socket` (non-blocking; waits with poll), at most `timeoutMs`.
  virtual net::StunResult stun(platform::UdpSocket& socket, int timeoutMs) = 0;
  // The host's preferred local IPv4 address, "" when there is none.
  virtual std::string preferredLocalIPv4() = 0;
};

// The real discovery: `stunHost`:19302 through the system resolver, and the host's adapters.
std::unique_ptr<EndpointDiscovery> createSystemEndpointDiscovery(std::string stunHost);

}  // namespace quendix::host

namespace quendix::net {
class SignalingClient;
class WebRtcPeer;
}  // namespace quendix::net

namespace quendix::host {
// The links over the real peer (offerer) and the host-role signaling client.
std::unique_ptr<HostPeerLink> createWebRtcHostPeerLink(std::shared_ptr<net::WebRtcPeer> peer);
std::unique_ptr<HostSignalingLink> createSignalingHostLink(
    std::shared_ptr<net::SignalingClient> client);
}  // namespace quendix::host

namespace quendix::host {
// The capture interface over the process-wide flat capture functions. Their sender, queue and
// socket handles are plain pointers valid until the target is removed: the shared handles given
// out here do not own them, so callers fetch them again after every wait.
std::unique_ptr<CaptureApi> createFlatCaptureApi();
}  // namespace quendix::host
