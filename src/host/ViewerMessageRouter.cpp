#include "host/ViewerMessageRouter.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "foundation/AppSettings.h"
#include "foundation/Logger.h"
#include "host/HostServer.h"
#include "host/SecondaryDisplayTarget.h"
#include "host/ViewerScreen.h"
#include "host_capture/CaptureInterface.h"
#include "host_capture/CaptureRegistry.h"
#include "host_capture/CaptureSession.h"

namespace quendix::host {

using nlohmann::json;

namespace {

// The host process's lines: a viewer's messages are its business.
constexpr const char* kTag = "Service";

// A member's text, or "" when absent or not a string: everything here comes from outside.
std::string textOf(const json& message, const char* key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Peer-supplied text made safe for a log line: printable ASCII, bounded.
std::string printable(const std::string& text, size_t limit = 64) {
  std::string out;
  for (char c : text) {
    if (out.size() >= limit) break;
    out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  }
  return out;
}

// A keyframe reason from the viewer: letters, digits and '-' only, at most 40 characters.
std::string keyframeReason(const json& message, const char* fallback) {
  std::string reason = textOf(message, "reason");
  if (reason.empty() || reason.size() > 40 ||
      !std::all_of(reason.begin(), reason.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
      })) {
    return fallback;
  }
  return reason;
}

}  // namespace

bool ViewerMessageRouter::isInputEvent(const std::string& type) {
  return type == "mousemove" || type == "mousedown" || type == "mouseup" || type == "scroll" ||
         type == "keydown" || type == "keyup" || type == "text-input" || type == "special-key";
}

ViewerMessageRouter::ViewerMessageRouter(HostServer& server, CaptureApi& capture,
                                         std::string display, FindViewer findViewer)
    : server_(server),
      capture_(capture),
      display_(std::move(display)),
      findViewer_(std::move(findViewer)) {}

void ViewerMessageRouter::onFeedbackFields(const std::string& sid, uint64_t generation,
                                           const FeedbackFields& fields) {
  RoutedViewer* viewer = findViewer_(sid, generation);
  if (!viewer) return;
  server_.noteViewerHeard(sid);
  if (viewer->input) viewer->input->noteHeard();
  server_.onCongestionFeedbackFields(sid, fields);
}

void ViewerMessageRouter::onViewerMessage(const std::string& sid, uint64_t generation,
                                          const json& message) {
  RoutedViewer* viewer = findViewer_(sid, generation);
  if (!viewer || !message.is_object()) return;
  server_.noteViewerHeard(sid);
  if (viewer->input) viewer->input->noteHeard();
  const std::string type = textOf(message, "type");
  HostServer& server = server_;
  // Routes of further features; each block returns when it took the message.
  // --- lifecycle routes

  // --- further display, permission and audio routes
  if (type == "request-multimonitor") {
    if (std::string held; viewer->allowLog(type, held))
      QLOG(1, kTag, "request-multimonitor [%s]%s", sid.c_str(), held.c_str());
    server.startMultiMonitor(sid);
    return;
  }
  if (type == "cancel-multimonitor") {
    if (std::string held; viewer->allowLog(type, held))
      QLOG(1, kTag, "cancel-multimonitor [%s]%s", sid.c_str(), held.c_str());
    server.stopSecondaryTargets(sid);
    return;
  }
  if (type == "request-audio") {
    std::string deviceId;
    if (auto d = message.find("deviceId"); d != message.end() && d->is_string()) {
      deviceId = d->get<std::string>();
    }
    if (std::string held; viewer->allowLog(type, held))
      QLOG(1, kTag, "request-audio [%s]%s", sid.c_str(), held.c_str());
    server.requestAudio(sid, deviceId);
    return;
  }
  if (type == "stop-audio") {
    if (std::string held; viewer->allowLog(type, held))
      QLOG(1, kTag, "stop-audio [%s]%s", sid.c_str(), held.c_str());
    server.stopSessionAudio(sid);
    return;
  }
  // Cadence inputs; the messages go on to their own routes below.
  if (type == "congestion-feedback") server.notePresentationCaps(sid, message);
  if (isInputEvent(type)) {
    int32_t display = -1;
    if (auto d = message.find("displayIndex"); d != message.end() && d->is_number_integer()) {
      const int64_t value = d->get<int64_t>();
      if (value >= 0 && value <= 255) display = static_cast<int32_t>(value);
    }
    const bool pointer = type.rfind("mouse", 0) == 0 || type == "scroll";
    server.noteDisplayActivity(sid, display, pointer);
  }
  if (type == "nack") {
    // A NACK naming one of the session's further displays is answered from that display's
    // target; the others (main display) take the route below.
    if (auto d = message.find("displayIndex");
        d != message.end() && d->is_number_integer() && d->get<int64_t>() >= 0) {
      const auto outcome = server.serveFurtherDisplayNack(sid, *viewer->repair, message);
      if (outcome != RepairService::Outcome::kUnknownDisplay) return;
    }
  }

  // --- cursor, resolution and recording routes
  // resolution
  if (type == "viewer-screen") {
    server.setResolutionPolicy(AppSettings().data.allowRemoteResolutionChange);
    server.onViewerScreen(sid, readViewerScreen(message));
    return;
  }
  if (type == "restore-resolution") {
    server.onRestoreResolution(sid);
    return;
  }

  // cursor shapes
  if (type == "viewer-capabilities") {
    server.openCursorSources(display_);  // once; later calls return at once
    server.onViewerCapabilities(sid, message, HostServer::cursorShapeLinkFor(viewer->peer));
    return;
  }
  if (type == "toggle-cursor") {
    server.onToggleCursor(sid, message);
    return;
  }

  // --- side channel routes
  if (type == "clipboard-sync" || type == "clipboard-state") {
    if (viewer->clipboard) viewer->clipboard->onMessage(message);
    return;
  }

  if (type == "udp-endpoint-ack") {
    std::string held;
    if (!server.onUdpEndpointAck(sid, message) && viewer->allowLog("ack-refused", held)) {
      QLOG(1, kTag, "udp-endpoint-ack [%s] not taken%s", sid.c_str(), held.c_str());
    }
  } else if (type == "udp-route-check") {
    std::string held;
    if (!server.onUdpRouteCheck(sid, message) && viewer->allowLog("route-check-refused", held)) {
      QLOG(1, kTag, "udp-route-check [%s] names no nonce of ours%s", sid.c_str(), held.c_str());
    }
  } else if (type == "udp-viewer-ready") {
    // The route becomes ready only when the nonce sent to it comes back ("udp-route-check");
    // nothing to do until then.
    if (std::string held; viewer->allowLog(type, held))
      QLOG(1, kTag, "udp-viewer-ready [%s]%s", sid.c_str(), held.c_str());
  } else if (type == "rtt-pong") {
    server.onRttPong(sid, message);
  } else if (type == "rtt-ping") {
    server.answerRttPing(sid, message);
  } else if (type == "probe-response" || type == "probe-ack") {
    if (type == "probe-response") server.onProbeResponse(sid, message);
  } else if (type == "congestion-feedback") {
    server.onCongestionFeedback(sid, message);
  } else if (type == "nack") {
    routeNack(sid, *viewer, message);
  } else if (type == "request-keyframe") {
    // A further display's request goes to its own target, not to the main display's.
    const std::string reason = keyframeReason(message, "viewer-request");
    const auto display = message.find("displayIndex");
    if (display == message.end() || !display->is_number_integer() ||
        !requestFurtherDisplayKeyframe(server, capture_, sid, display->get<int64_t>(), reason)) {
      requestKeyframe(sid, *viewer, reason);
    }
  } else if (type == "pipeline-reset") {
    requestKeyframe(sid, *viewer, "pipeline-reset");
  } else if (type == "switch-screen") {
    switchScreen(sid, *viewer, message);
  } else if (type == "block-input" || type == "blank-screen") {
    const auto enable = message.find("enable");
    const bool on = enable != message.end() && enable->is_boolean() && enable->get<bool>();
    if (type == "block-input") {
      server.blockInput(sid, on);
    } else {
      server.blankScreen(sid, on);
    }
  } else if (type == "quality-mode" ||
             type == "request-multimonitor" || type == "cancel-multimonitor" ||
             type == "request-audio" || type == "stop-audio") {
    if (std::string held; viewer->allowLog(type, held))
      QLOG(2, kTag, "%s [%s]: not handled by this host%s", type.c_str(), sid.c_str(), held.c_str());
  } else if (type == "viewer-freeze-enter" || type == "viewer-freeze-exit") {
    // Taken quietly: the same freeze reaches the governor through the viewer's feedback
    // ("viewerFrozen", "freezeAgeMs") twice a second, and nothing else here reads these.
  } else {
    routeInput(sid, *viewer, message);
  }
}

void ViewerMessageRouter::routeInput(const std::string& sid, RoutedViewer& viewer,
                                     const json& message) {
  bool allowed = false;
  server_.withSession(sid, [&](HostSession& s) { allowed = s.inputAllowed; });
  using Outcome = HostInput::Outcome;
  const Outcome outcome = viewer.input->handle(message, allowed);
  if (outcome == Outcome::Injected || outcome == Outcome::Ignored) return;
  std::string held;
  if (!viewer.allowLog("input-" + std::to_string(static_cast<int>(outcome)), held)) {
    if (outcome == Outcome::NotAllowed) ++viewer.inputRefused;
    return;
  }
  switch (outcome) {
    case Outcome::Injected:
    case Outcome::Ignored:
      break;
    case Outcome::NotInput:
      QLOG(2, kTag, "Unknown message [%s]: %s%s", sid.c_str(),
           printable(textOf(message, "type")).c_str(), held.c_str());
      break;
    case Outcome::NotAllowed:
      if (viewer.inputRefused++ % 100 == 0) {
        QLOG(1, kTag, "Input from [%s] refused: not allowed", sid.c_str());
      }
      break;
    case Outcome::Malformed:
      QLOG(2, kTag, "Malformed %s from [%s]%s", printable(textOf(message, "type")).c_str(),
           sid.c_str(), held.c_str());
      break;
    case Outcome::Failed:
      QLOG(2, kTag, "The display refused %s from [%s]%s",
           printable(textOf(message, "type")).c_str(), sid.c_str(), held.c_str());
      break;
  }
}

// The repair service answers from the target's recovery cache into its queue. Both belong to
// the viewer's target, which the capture registry may remove at any time; the registry and
// target locks are held for the one request so neither can go away under it.
void ViewerMessageRouter::routeNack(const std::string& sid, RoutedViewer& viewer,
                                    const json& message) {
  int32_t captureId = -1;
  int32_t rttMs = 0;
  double pathBps = 0;
  server_.withSession(sid, [&](HostSession& s) {
    captureId = s.primaryCaptureId;
    rttMs = s.congCtrl.getNetworkRttMs();
    pathBps = s.congCtrl.snapshot().paceBudgetBps;
  });
  if (captureId < 0) return;
  viewer.repair->setRttMs(rttMs);
  viewer.repair->setPathBudgetBps(pathBps);
  bool served = false;
  RepairService::Outcome outcome = RepairService::Outcome::kNotCached;
  withCaptureSession(captureId, [&](CaptureSession& capture) {
    std::lock_guard lock(capture.targetsMutex);
    UdpTarget* target = capture.findTarget(sid);
    if (!target || !target->queue || !target->recoveryCache) return;
    // Borrowed for this call only: the target outlives it under the locks held here.
    viewer.repair->setMainTarget(
        {target->recoveryCache,
         std::shared_ptr<SenderQueue>(target->queue.get(), [](SenderQueue*) {})});
    outcome = viewer.repair->handleNack(message);
    viewer.repair->clearTargets();
    served = true;
  });
  if (served && outcome == RepairService::Outcome::kQueued) {
    if (std::string held; viewer.allowLog("nack", held))
      QLOG(2, kTag, "NACK [%s] queued%s", sid.c_str(), held.c_str());
    const NackFrame frame = nackFrameOf(message);
    server_.onRepairServed(sid, frame.frameSeq, frame.whole);
  }
}

void ViewerMessageRouter::requestKeyframe(const std::string& sid, RoutedViewer& viewer,
                                          const std::string& reason) {
  int32_t captureId = -1;
  server_.withSession(sid, [&](HostSession& s) { captureId = s.primaryCaptureId; });
  if (captureId < 0) return;
  // What the viewer gave up on is not worth the path any more: only the keyframe is.
  withCaptureSession(captureId, [&](CaptureSession& capture) {
    std::lock_guard lock(capture.targetsMutex);
    UdpTarget* target = capture.findTarget(sid);
    if (target && target->recoveryCache) viewer.repair->noteFramesAbandoned(*target->recoveryCache);
  });
  capture_.CaptureRequestKeyframe(captureId, sid, reason);
  if (std::string held; viewer.allowLog("keyframe", held))
    QLOG(1, kTag, "Keyframe requested by [%s]: %s%s", sid.c_str(), reason.c_str(), held.c_str());
}

void ViewerMessageRouter::switchScreen(const std::string& sid, RoutedViewer& viewer,
                                       const json& message) {
  std::string held;
  const bool log = viewer.allowLog("switch-screen", held);
  auto it = message.find("displayIndex");
  if (it == message.end() || !it->is_number_integer()) {
    if (log) QLOG(1, kTag, "switch-screen [%s] without a display index — ignored%s", sid.c_str(), held.c_str());
    return;
  }
  const int64_t wanted = it->get<int64_t>();
  bool known = false;
  for (const auto& d : capture_.CaptureListDisplays()) known = known || d.index == wanted;
  if (!known) {
    if (log) {
      QLOG(1, kTag, "switch-screen [%s] to unknown display %lld — ignored%s", sid.c_str(),
           static_cast<long long>(wanted), held.c_str());
    }
    return;
  }
  // The stream is stopped on its old display and rebuilt on the new one; the viewer gets a new
  // "udp-endpoint" for the restarted target.
  const int32_t display = static_cast<int32_t>(wanted);
  if (!server_.switchScreen(sid, display)) {
    if (log) {
      QLOG(1, kTag, "switch-screen [%s] to display %d: nothing to switch%s", sid.c_str(), display,
           held.c_str());
    }
    return;
  }
  if (log) {
    QLOG(1, kTag, "switch-screen [%s] to display %d: pipeline rebuilt%s", sid.c_str(), display,
         held.c_str());
  }
}

}  // namespace quendix::host
