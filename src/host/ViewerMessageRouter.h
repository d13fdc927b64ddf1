#pragma once
// The dispatch of the host's protocol: every message a viewer sends on its data channels, taken
// to the host objects, the viewer's repair service and its input injection.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "channels/ClipboardHost.h"
#include "host/HostInput.h"
#include "host/FeedbackReader.h"
#include "host_send/RepairService.h"

namespace quendix::net {
class WebRtcPeer;
}  // namespace quendix::net

namespace quendix::host {

class CaptureApi;
class HostServer;

// One admitted viewer's ends on the host that its messages reach. Whoever admitted the viewer
// owns it and keeps it alive while one of its messages is routed.
struct RoutedViewer {
  std::shared_ptr<net::WebRtcPeer> peer;
  std::unique_ptr<HostInput> input;
  std::unique_ptr<RepairService> repair;
  std::unique_ptr<channels::ClipboardHost> clipboard;
  uint64_t inputRefused = 0;
  // The rate limit of the lines this viewer's messages cause: true when a line of `kind` may be
  // written now; `suffix` then tells how many were held back.
  std::function<bool(const std::string& kind, std::string& suffix)> allowLog;
};

// Routes a viewer's messages: further displays, audio, resolution, cursor shapes, the clipboard,
// UDP route learning, RTT, probes, feedback, NACKs (the main display's through the viewer's
// repair service, under the capture registry's and target's locks), keyframes, screen switches
// and, last, input through the viewer's HostInput. One thread at a time (the owner's worker).
class ViewerMessageRouter {
 public:
  // The viewer admitted as `sid` at `generation`; null once it left or was admitted again.
  using FindViewer = std::function<RoutedViewer*(const std::string& sid, uint64_t generation)>;

  // `display`: the X display whose cursor sources the first "viewer-capabilities" opens.
  ViewerMessageRouter(HostServer& server, CaptureApi& capture, std::string display,
                      FindViewer findViewer);
  ViewerMessageRouter(const ViewerMessageRouter&) = delete;
  ViewerMessageRouter& operator=(const ViewerMessageRouter&) = delete;

  // One whole message of the viewer, already held to a bounded depth.
  void onViewerMessage(const std::string& sid, uint64_t generation, const nlohmann::json& message);
  // "congestion-feedback" read straight from its text.
  void onFeedbackFields(const std::string& sid, uint64_t generation, const FeedbackFields& fields);

  // The viewer's input events: the first of its messages to go when its share of a queue is full.
  [[nodiscard]] static bool isInputEvent(const std::string& type);

 private:
  void routeInput(const std::string& sid, RoutedViewer& viewer, const nlohmann::json& message);
  void routeNack(const std::string& sid, RoutedViewer& viewer, const nlohmann::json& message);
  void requestKeyframe(const std::string& sid, RoutedViewer& viewer, const std::string& reason);
  void switchScreen(const std::string& sid, RoutedViewer& viewer, const nlohmann::json& message);

  HostServer& server_;
  CaptureApi& capture_;
  const std::string display_;
  const FindViewer findViewer_;
};

}  // namespace quendix::host
