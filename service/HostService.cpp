#include "HostService.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "channels/ClipboardHost.h"
#include "GuiBridge.h"
#include "ViewerMessageGuard.h"
#include "ViewerRights.h"
#include "channels/FileTransferHost.h"
#include "channels/WebRtcFileChannel.h"
#include "foundation/AppSettings.h"
#include "foundation/BoundedJson.h"
#include "foundation/Logger.h"
#include "host_capture/CaptureInterface.h"
#include "host_capture/CaptureRegistry.h"
#include "host/HostAgent.h"
#include "host/HostInput.h"
#include "host_send/RepairService.h"
#include "net/LocalAddress.h"
#include "net/SignalingClient.h"
#include "net/StunClient.h"
#include "net/WebRtcPeer.h"
#include "platform/ClipboardXcb.h"
#include "platform/NetworkAdapters.h"
#include "platform/Resolver.h"
#include "platform/input/InputInjector.h"

namespace quendix::service {

using nlohmann::json;

namespace {

constexpr const char* kTag = "Service";
constexpr size_t kMaxIdBytes = 128;
constexpr std::chrono::milliseconds kRoomRetry{2000};
constexpr size_t kMaxPendingApprovals = 256;
// Viewers remembered as having asked for approval (their joins are judged by approval).
constexpr size_t kMaxAskedApprovals = 4096;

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

// An id of the signaling server: non-empty, bounded, no control characters.
bool validId(const std::string& id) {
  return !id.empty() && id.size() <= kMaxIdBytes && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isgraph(static_cast<unsigned char>(c)) != 0;
  });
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

// The viewer's input events: the first of its tasks to go when its share of the queue is full.
bool isInputEvent(const std::string& type) {
  return type == "mousemove" || type == "mousedown" || type == "mouseup" || type == "scroll" ||
         type == "keydown" || type == "keyup" || type == "text-input" || type == "special-key";
}

// STUN against the configured server (none: no public endpoint), the local address from the
// options or the host's adapters.
class ServiceEndpointDiscovery final : public host::EndpointDiscovery {
 public:
  explicit ServiceEndpointDiscovery(const ServiceOptions& options)
      : stun_(options.stunServer == "none" ? std::nullopt : splitHostPort(options.stunServer)),
        localAddress_(options.localAddress) {}
  net::StunResult stun(platform::UdpSocket& socket, int timeoutMs) override {
    if (!stun_) {
      net::StunResult none;
      none.error = "no STUN server configured";
      return none;
    }
    return net::stunQuery(socket, platform::systemResolver(), stun_->host, stun_->port,
                          std::chrono::milliseconds(timeoutMs));
  }
  std::string preferredLocalIPv4() override {
    if (!localAddress_.empty()) return localAddress_;
    auto adapters = platform::NetworkAdapters::create();
    return adapters ? net::preferredLocalIPv4(*adapters) : std::string();
  }

 private:
  std::optional<HostPort> stun_;
  std::string localAddress_;
};

}  // namespace

// --- HostService

struct HostService::Viewer {
  uint64_t generation = 0;
  std::shared_ptr<net::WebRtcPeer> peer;
  std::unique_ptr<host::HostInput> input;
  std::unique_ptr<host::RepairService> repair;
  std::shared_ptr<channels::FileTransferHost> files;
  bool streamStarted = false;
  uint64_t inputRefused = 0;
  std::unique_ptr<channels::ClipboardHost> clipboard;
  std::shared_ptr<ViewerLogLimit> log;  // the lines this viewer's messages cause
};

HostService::HostService(ServiceOptions options, std::string roomCode, std::string ownerToken,
                         std::string passwordHash, std::string hostName)
    : options_(std::move(options)),
      roomCode_(std::move(roomCode)),
      ownerToken_(std::move(ownerToken)),
      passwordHash_(std::move(passwordHash)),
      hostName_(std::move(hostName)),
      queue_(std::make_shared<TaskQueue>()),
      passwordActive_(!passwordHash_.empty()) {}

HostService::~HostService() { stop(); }

void HostService::post(std::function<void()> task) {
  if (!queue_->post(std::move(task))) QLOG(2, kTag, "Task dropped (queue closed or full)");
}

bool HostService::start(std::string& error) {
  injector_ = platform::openXInputInjector(options_.display, error);
  if (!injector_) {
    error = "input injection unavailable on " + options_.display + ": " + error;
    return false;
  }
  capture_ = host::createFlatCaptureApi();
  discovery_ = std::make_unique<ServiceEndpointDiscovery>(options_);
  signaling_ = std::make_shared<net::SignalingClient>(options_.signalUrl);
  host::HostServerOptions serverOptions;
  serverOptions.discovery = discovery_.get();
  agent_ = std::make_unique<host::HostAgent>(*capture_, host::createSignalingHostLink(signaling_),
                                             std::move(serverOptions));
  agent_->server().lifecycleHooks.captureStats = host::CaptureGetStats;
  agent_->server().lifecycleHooks.preEncodeSkips = host::CaptureGetTargetPreEncodeSkips;
  agent_->server().callbacks.onSessionError = [](const std::string& sid,
                                                 const std::string& reason) {
    QLOG(1, kTag, "Session [%s] failed: %s", sid.c_str(), reason.c_str());
  };
  std::weak_ptr<net::SignalingClient> relaySignaling = signaling_;
  agent_->server().sendRelayControl = [relaySignaling](const json& message) {
    if (auto s = relaySignaling.lock()) s->sendRelayControl(message);
  };

  // --- recording
  // Sessions are recorded when the shared settings ask for it, with the default output's sound
  // captured by each recording on its own.
  host::CaptureSetRecordingPcmSourceFactory(host::HostServer::recordingPcmSourceFactory());
  agent_->server().loadRecordingSettings();

  worker_ = std::thread([this] { workerLoop(); });

  // Handlers run on the client's thread: each hands its message to the worker.
  std::weak_ptr<TaskQueue> weakQueue = queue_;
  auto forward = [this, weakQueue](void (HostService::*handler)(const json&)) {
    return [this, weakQueue, handler](const json& message) {
      if (auto q = weakQueue.lock())
        q->post([this, handler, message] { (this->*handler)(message); });
    };
  };
  signaling_->on("open", [this, weakQueue](const json&) {
    if (auto q = weakQueue.lock()) {
      q->post([this] {
        QLOG(1, kTag, "Signaling connected; registering room");
        guiSetHostStatus("connecting", false);
        registerRoom();
      });
    }
  });
  signaling_->on("room-created", forward(&HostService::onRoomCreated));
  signaling_->on("connection-request", forward(&HostService::onConnectionRequest));
  signaling_->on("viewer-joined", forward(&HostService::onViewerJoined));
  signaling_->on("viewer-left", forward(&HostService::onViewerLeft));
  signaling_->on("answer", forward(&HostService::onAnswer));
  signaling_->on("ice-candidate", forward(&HostService::onRemoteCandidate));
  signaling_->on("password-failures", forward(&HostService::onPasswordFailures));
  signaling_->on("error", forward(&HostService::onSignalingError));
  auto toServer = [this, weakQueue](bool (host::HostServer::*handler)(const json&)) {
    return [this, weakQueue, handler](const json& message) {
      if (auto q = weakQueue.lock())
        q->post([this, handler, message] { (void)(agent_->server().*handler)(message); });
    };
  };
  signaling_->on("udp-relay-offer", toServer(&host::HostServer::onUdpRelayOffer));
  signaling_->on("udp-relay-bound", toServer(&host::HostServer::onUdpRelayBound));
  signaling_->on("disconnected", [weakQueue, this](const json&) {
    QLOG(1, kTag, "Signaling disconnected");
    if (auto q = weakQueue.lock())
      q->post([this] { guiSetHostStatus("reconnecting-session", false); });
  });
  startGuiBridge();
  signaling_->connect();
  QLOG(1, kTag, "Started: display %s, signaling %s, admission by %s", options_.display.c_str(),
       options_.signalUrl.c_str(),
       !passwordHash_.empty() ? "unattended password"
                              : (options_.autoApprove ? "automatic approval" : "nothing"));
  return true;
}

void HostService::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (gui_) gui_->stop();  // no GUI action reaches the worker from here on
  const auto begin = std::chrono::steady_clock::now();
  const auto sinceBegin = [begin] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - begin)
                                      .count());
  };
  queue_->close();
  if (worker_.joinable()) worker_.join();
  // No worker any more: this thread owns what it owned.
  for (auto& [sid, viewer] : viewers_) {
    if (viewer->input) viewer->input->releaseAll();
  }
  if (agent_) agent_->stop();  // every session, then the signaling client
  viewers_.clear();
  const long long sessionsMs = sinceBegin();
  agent_.reset();  // waits for the server's one-shot threads, drains the captures
  signaling_.reset();
  const long long objectsMs = sinceBegin();
  discovery_.reset();
  capture_.reset();
  injector_.reset();
  if (!net::WebRtcPeer::waitForClosedPeers(std::chrono::milliseconds(1000))) {
    QLOG(1, kTag, "Stop: a peer connection did not shut down within 1 s");
  }
  if (const uint64_t dropped = queue_->dropped()) {
    const TaskQueue::Dropped by = queue_->droppedByKind();
    QLOG(1, kTag,
         "Stop: %llu tasks were dropped on a full queue (service %llu, viewer control %llu, "
         "viewer input %llu)",
         static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(by.service),
         static_cast<unsigned long long>(by.viewerControl),
         static_cast<unsigned long long>(by.viewerInput));
  }
  QLOG(1, kTag, "Stopped in %lld ms (sessions %lld ms, host objects %lld ms)", sinceBegin(),
       sessionsMs, objectsMs);
}

void HostService::workerLoop() {
  std::function<void()> task;
  while (queue_->take(task)) {
    try {
      task();
    } catch (const std::exception& e) {
      QLOG(1, kTag, "Task failed: %s", e.what());
    }
    task = nullptr;
  }
}

void HostService::registerRoom() { signaling_->createRoom(roomCode_, hostName_, "", ownerToken_); }

void HostService::onSignalingError(const json& message) {
  const std::string reason = printable(textOf(message, "reason"));
  QLOG(1, kTag, "Signaling error: %s", reason.c_str());
  // The server still holds this room for the previous run of the service until its session
  // lapses: try again until it does.
  if (reason == "room-code-in-use" && signaling_->isConnected()) {
    queue_->postAfter(kRoomRetry, [this] {
      if (signaling_->isConnected() && signaling_->roomCode().empty()) registerRoom();
    });
  }
}

void HostService::onRoomCreated(const json& message) {
  const std::string code = textOf(message, "code");
  if (code != roomCode_) {
    QLOG(1, kTag, "room-created for another code (%s) — ignored", printable(code).c_str());
    return;
  }
  QLOG(1, kTag, "Room %s registered", code.c_str());
  // Viewers that know the password are let in by the server itself.
  if (!passwordHash_.empty()) agent_->updatePassword(passwordHash_);
  guiSetHostStatus("ready", true);
  if (onRoomRegistered) onRoomRegistered(code);
}

void HostService::onConnectionRequest(const json& message) {
  const std::string requestId = textOf(message, "requestId");
  const std::string viewerId = textOf(message, "viewerId");
  if (!validId(requestId) || !validId(viewerId)) {
    QLOG(1, kTag, "connection-request without valid ids — ignored");
    return;
  }
  noteAskedApproval(viewerId);
  // The GUI's user decides while the GUI bridge serves (--auto-approve still wins).
  if (guiTakeRequest(message)) return;
  if (!options_.autoApprove) {
    QLOG(1, kTag,
         "Connection request %s from viewer %s rejected: nobody can approve it here (set an "
         "unattended password)",
         printable(requestId).c_str(), printable(viewerId).c_str());
    agent_->rejectConnection(requestId);
    return;
  }
  QLOG(1, kTag, "Connection request %s from viewer %s approved automatically",
       printable(requestId).c_str(), printable(viewerId).c_str());
  noteApproval(viewerId, requestId);
  agent_->approveConnection(requestId, host::ViewerPermissions{});
}

void HostService::noteAskedApproval(const std::string& viewerId) {
  if (askedApproval_.count(viewerId) != 0) return;
  while (askedApprovalOrder_.size() >= kMaxAskedApprovals) {
    askedApproval_.erase(askedApprovalOrder_.front());
    askedApprovalOrder_.pop_front();
  }
  askedApproval_.insert(viewerId);
  askedApprovalOrder_.push_back(viewerId);
}

bool HostService::askedApproval(const std::string& viewerId) const {
  return askedApproval_.count(viewerId) != 0;
}

void HostService::noteApproval(const std::string& viewerId, const std::string& requestId) {
  // Approved viewers that never join must not pile up.
  if (auto it = approvedRequests_.find(viewerId); it != approvedRequests_.end()) {
    if (it->second != requestId) agent_->forgetPermissions(it->second);
  } else if (approvedRequests_.size() >= kMaxPendingApprovals) {
    agent_->forgetPermissions(approvedRequests_.begin()->second);
    approvedRequests_.erase(approvedRequests_.begin());
  }
  approvedRequests_[viewerId] = requestId;
}

namespace {

// The host's end of a viewer's "clipboard" channel.
std::unique_ptr<channels::ClipboardHost> makeClipboardEnd(
    const std::string& display, const std::shared_ptr<net::WebRtcPeer>& peer) {
  std::string error;
  // One clipboard service per display, shared by the sessions and kept for the process's life.
  auto clipboard = platform::clipboardForDisplay(display, error);
  if (!clipboard) QLOG(1, kTag, "Clipboard unavailable: %s", error.c_str());
  std::weak_ptr<net::WebRtcPeer> weakPeer = peer;
  return std::make_unique<channels::ClipboardHost>(std::move(clipboard),
                                                   [weakPeer](const json& message) {
                                                     auto p = weakPeer.lock();
                                                     return p && p->sendClipboard(message);
                                                   });
}

// The folder the viewer's file transfers are rooted at: the host user's home.
std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
}
}  // namespace

HostService::Viewer* HostService::findViewer(const std::string& sid, uint64_t generation) {
  auto it = viewers_.find(sid);
  if (it == viewers_.end() || it->second->generation != generation) return nullptr;
  return it->second.get();
}

void HostService::setViewerFilesPermitted(const std::string& sid, bool permitted) {
  auto it = viewers_.find(sid);
  if (it == viewers_.end() || !it->second->files) return;
  it->second->files->setPermitted(permitted);
}

void HostService::onViewerJoined(const json& message) {
  const std::string sid = textOf(message, "viewerId");
  if (!validId(sid)) {
    QLOG(1, kTag, "viewer-joined without a valid viewerId — ignored");
    return;
  }
  if (viewers_.count(sid) != 0) endViewer(sid, "rejoined");

  std::optional<host::ViewerPermissions> approved;
  if (auto a = approvedRequests_.find(sid); a != approvedRequests_.end()) {
    approved = agent_->takePermissions(a->second);  // consumed
    approvedRequests_.erase(a);
  }
  // Admitted by the host user's approval: the approved rights, and none when they are gone
  // (pushed out, or used by an earlier join). A password or automatic approval grants all.
  const bool byApproval = !options_.autoApprove && (askedApproval(sid) || !passwordActive_);
  const host::ViewerPermissions permissions = joinPermissions(approved, byApproval);
  if (!approved && byApproval) {
    QLOG(1, kTag, "Viewer [%s] joined without an approval record — no rights granted",
         sid.c_str());
  }

  net::WebRtcPeerConfig config;
  config.stunServers.clear();
  if (options_.stunServer != "none") config.stunServers = {options_.stunServer};
  if (!options_.localAddress.empty()) config.localAddresses = {options_.localAddress};
  auto peer = std::make_shared<net::WebRtcPeer>(true, config);
  const uint64_t generation = nextGeneration_++;

  // Peer slots run on the peer's thread; they reach the service only through the queue.
  std::weak_ptr<TaskQueue> weakQueue = queue_;
  std::weak_ptr<net::SignalingClient> weakSignaling = signaling_;
  peer->onLocalSdp = [weakSignaling, sid](const std::string& sdp) {
    if (auto s = weakSignaling.lock()) {
      s->send(json{{"type", "offer"}, {"sdp", sdp}, {"targetViewerId", sid}});
    }
  };
  peer->onIceCandidate = [weakSignaling, sid](const std::string& text) {
    auto candidate = json::parse(text, nullptr, false);
    if (candidate.is_discarded()) return;
    if (auto s = weakSignaling.lock()) s->sendIceCandidate(candidate, sid);
  };
  // Every message is held to a bounded depth before anything copies or reads it; the lines a
  // viewer's messages cause are rate-limited per viewer.
  auto logLimit = std::make_shared<ViewerLogLimit>();
  auto tooDeep = [sid, logLimit](const char* channel) {
    std::string suffix;
    if (logLimit->allow(std::string("deep-") + channel, suffix)) {
      QLOG(1, kTag, "Viewer [%s]: %s message nested over %d levels — dropped%s", sid.c_str(),
           channel, kMaxViewerMessageDepth, suffix.c_str());
    }
  };
  // Each viewer's tasks have their own share of the queue; its input events go first.
  auto post = [this, weakQueue, sid, generation](json m) {
    if (auto q = weakQueue.lock()) {
      const auto kind = isInputEvent(textOf(m, "type")) ? TaskQueue::Kind::kInput
                                                        : TaskQueue::Kind::kControl;
      q->post(sid, kind, [this, sid, generation, m = std::move(m)] {
        onViewerMessage(sid, generation, m);
      });
    }
  };
  auto toWorkerFrom = [post, tooDeep](const char* channel) {
    return [post, tooDeep, channel](const json& m) {
      if (!jsonDepthWithin(m, kMaxViewerMessageDepth)) return tooDeep(channel);
      post(m);
    };
  };
  peer->onInputMessage = toWorkerFrom("input");
  // "congestion-feedback" comes twice a second: read straight from its text, no JSON tree.
  // Every other whole text of the channel is parsed here, with the bounded parser.
  peer->onInputText = [this, weakQueue, sid, generation, post,
                       tooDeep](std::string_view text) {
    if (text.find("\"congestion-feedback\"") != std::string_view::npos) {
      host::FeedbackFields fields;
      if (host::readFeedbackFields(text, fields) && fields.isFeedback) {
        if (auto q = weakQueue.lock()) {
          q->post(sid, TaskQueue::Kind::kControl, [this, sid, generation, fields] {
            if (findViewer(sid, generation))
              agent_->server().onCongestionFeedbackFields(sid, fields);
          });
        }
        return true;
      }
    }
    bool deep = false;
    json message = parseJsonBounded(std::string(text), kMaxViewerMessageDepth, &deep);
    if (deep) {
      tooDeep("input");
      return true;
    }
    // Not JSON as it stands: maybe the first piece of a long text, which the peer joins.
    if (message.is_discarded()) return false;
    post(std::move(message));
    return true;
  };
  peer->onControlMessage = toWorkerFrom("control");
  peer->onInputOpen = [this, weakQueue, sid, generation] {
    if (auto q = weakQueue.lock()) {
      q->post(sid, TaskQueue::Kind::kControl,
              [this, sid, generation] { startViewerStream(sid, generation); });
    }
  };
  peer->onClipboardMessage = toWorkerFrom("clipboard");
  peer->onClipboardOpen = [this, weakQueue, sid, generation] {
    if (auto q = weakQueue.lock()) {
      q->post(sid, TaskQueue::Kind::kControl, [this, sid, generation] {
        if (Viewer* v = findViewer(sid, generation); v && v->clipboard)
          v->clipboard->onChannelOpen();
      });
    }
  };
  peer->onConnectionState = [sid](const std::string& state) {
    QLOG(1, kTag, "Peer [%s]: %s", sid.c_str(), state.c_str());
  };
  // The "file-transfer" channel goes straight to the session's file end, rooted at the host
  // user's home and gated by the session's file-transfer permission.
  auto fileChannel = std::make_shared<channels::WebRtcFileChannel>(peer);
  auto files = std::make_shared<channels::FileTransferHost>(fileChannel, homeFolder(),
                                                            permissions.allowFileTransfer);
  std::weak_ptr<channels::FileTransferHost> weakFiles = files;
  peer->onFileOpen = [fileChannel] { fileChannel->markOpen(); };
  peer->onFileMessage = [weakFiles, tooDeep](const json& m) {
    if (!jsonDepthWithin(m, kMaxViewerMessageDepth)) return tooDeep("file-transfer");
    if (auto f = weakFiles.lock()) f->onMessage(m);
  };
  peer->onFileData = [weakFiles](std::span<const uint8_t> bytes) {
    if (auto f = weakFiles.lock()) f->onBinary(bytes);
  };

  const std::string viewerName = printable(textOf(message, "viewerName"), 128);
  if (!agent_->server().createSession(sid, host::createWebRtcHostPeerLink(peer), permissions,
                                      viewerName)) {
    QLOG(1, kTag, "Session [%s] could not be created", sid.c_str());
    peer->close();
    return;
  }
  auto viewer = std::make_unique<Viewer>();
  viewer->generation = generation;
  viewer->peer = peer;
  viewer->repair = std::make_unique<host::RepairService>();
  viewer->files = files;
  viewer->log = logLimit;
  host::HostServer* server = &agent_->server();
  host::CaptureApi* capture = capture_.get();
  viewer->input = std::make_unique<host::HostInput>(
      *injector_, [server, capture](int displayIndex) -> std::optional<host::InputGeometry> {
        if (displayIndex < 0) {
          const auto g = server->inputGeometry();
          if (g.width <= 0 || g.height <= 0) return std::nullopt;
          return host::InputGeometry{g.left, g.top, g.width, g.height};
        }
        for (const auto& d : capture->CaptureListDisplays()) {
          if (d.index == displayIndex) return host::InputGeometry{d.left, d.top, d.width, d.height};
        }
        return std::nullopt;
      });
  viewer->clipboard = makeClipboardEnd(options_.display, peer);
  viewers_[sid] = std::move(viewer);
  QLOG(1, kTag, "Viewer [%s] admitted (%s); offering", sid.c_str(), viewerName.c_str());
  guiViewerJoined(sid, message);
  if (!peer->createPeerConnection()) {
    QLOG(1, kTag, "Viewer [%s]: the peer connection could not be built", sid.c_str());
    endViewer(sid, "peer-failed");
  }
}

void HostService::onAnswer(const json& message) {
  const std::string sid = textOf(message, "viewerId");
  auto it = viewers_.find(sid);
  if (it == viewers_.end()) return;
  const std::string sdp = textOf(message, "sdp");
  if (sdp.empty()) {
    QLOG(1, kTag, "answer from [%s] without sdp — ignored", printable(sid).c_str());
    return;
  }
  it->second->peer->handleAnswer(sdp);
}

void HostService::onRemoteCandidate(const json& message) {
  const std::string sid = textOf(message, "viewerId");
  auto it = viewers_.find(sid);
  if (it == viewers_.end()) return;
  auto c = message.find("candidate");
  if (c == message.end() || !c->is_object()) return;
  it->second->peer->addRemoteCandidate(textOf(*c, "candidate"), textOf(*c, "sdpMid"));
}

void HostService::onPasswordFailures(const json& message) {
  auto f = message.find("failures");
  QLOG(1, kTag, "Wrong unattended passwords for this room: %lld (viewer %s)",
       f != message.end() && f->is_number_integer() ? static_cast<long long>(f->get<int64_t>())
                                                    : -1LL,
       printable(textOf(message, "viewerId")).c_str());
}

void HostService::onViewerLeft(const json& message) {
  const std::string sid = textOf(message, "viewerId");
  if (auto a = approvedRequests_.find(sid); a != approvedRequests_.end()) {
    agent_->forgetPermissions(a->second);
    approvedRequests_.erase(a);
  }
  guiViewerLeft(sid);
  if (viewers_.count(sid) == 0) return;
  QLOG(1, kTag, "Viewer [%s] left (%s)", sid.c_str(), printable(textOf(message, "reason")).c_str());
  endViewer(sid, "viewer-left");
}

void HostService::endViewer(const std::string& sid, const char* reason) {
  auto it = viewers_.find(sid);
  if (it == viewers_.end()) return;
  std::unique_ptr<Viewer> viewer = std::move(it->second);
  viewers_.erase(it);
  if (viewer->input) viewer->input->releaseAll();
  if (viewer->files) viewer->files->close();      // removes unfinished uploads' temporaries
  agent_->server().handleSessionDisconnect(sid);  // stops the stream and closes the peer
  viewer->peer->close();
  QLOG(1, kTag, "Session [%s] ended: %s", sid.c_str(), reason);
}

void HostService::startViewerStream(const std::string& sid, uint64_t generation) {
  Viewer* viewer = findViewer(sid, generation);
  if (!viewer || viewer->streamStarted) return;
  viewer->streamStarted = true;
  host::HostServer& server = agent_->server();
  server.startStreaming(sid, false);
  bool streaming = false;
  server.withSession(sid, [&](host::HostSession& s) { streaming = s.streaming; });
  if (!streaming) {
    QLOG(1, kTag, "Viewer [%s]: streaming did not start", sid.c_str());
    if (!server.hasSession(sid)) endViewer(sid, "stream-start-failed");
    return;
  }
  server.startUdpEndpointThread(sid);
  server.sendAudioDevices(sid);
  QLOG(1, kTag, "Viewer [%s]: streaming", sid.c_str());
}

void HostService::onViewerMessage(const std::string& sid, uint64_t generation,
                                  const json& message) {
  Viewer* viewer = findViewer(sid, generation);
  if (!viewer || !message.is_object()) return;
  const std::string type = textOf(message, "type");
  host::HostServer& server = agent_->server();
  // Routes of further features; each block returns when it took the message.
  // --- lifecycle routes

  // --- further display, permission and audio routes
  if (type == "request-multimonitor") {
    if (std::string held; viewer->log->allow(type, held))
      QLOG(1, kTag, "request-multimonitor [%s]%s", sid.c_str(), held.c_str());
    server.startMultiMonitor(sid);
    return;
  }
  if (type == "cancel-multimonitor") {
    if (std::string held; viewer->log->allow(type, held))
      QLOG(1, kTag, "cancel-multimonitor [%s]%s", sid.c_str(), held.c_str());
    server.stopSecondaryTargets(sid);
    return;
  }
  if (type == "request-audio") {
    std::string deviceId;
    if (auto d = message.find("deviceId"); d != message.end() && d->is_string()) {
      deviceId = d->get<std::string>();
    }
    if (std::string held; viewer->log->allow(type, held))
      QLOG(1, kTag, "request-audio [%s]%s", sid.c_str(), held.c_str());
    server.requestAudio(sid, deviceId);
    return;
  }
  if (type == "stop-audio") {
    if (std::string held; viewer->log->allow(type, held))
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
      if (outcome != host::RepairService::Outcome::kUnknownDisplay) return;
    }
  }

  // --- cursor, resolution and recording routes
  // resolution
  if (type == "viewer-screen") {
    server.setResolutionPolicy(AppSettings().data.allowRemoteResolutionChange);
    server.onViewerScreen(sid, host::readViewerScreen(message));
    return;
  }
  if (type == "restore-resolution") {
    server.onRestoreResolution(sid);
    return;
  }

  // cursor shapes
  if (type == "viewer-capabilities") {
    server.openCursorSources(options_.display);  // once; later calls return at once
    server.onViewerCapabilities(sid, message, host::HostServer::cursorShapeLinkFor(viewer->peer));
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
    if (!server.onUdpEndpointAck(sid, message) && viewer->log->allow("ack-refused", held)) {
      QLOG(1, kTag, "udp-endpoint-ack [%s] not taken%s", sid.c_str(), held.c_str());
    }
  } else if (type == "udp-viewer-ready") {
    // The route becomes ready only when a datagram from it reaches the target socket (the
    // viewer's hole punches that follow this message); nothing to do until then.
    if (std::string held; viewer->log->allow(type, held))
      QLOG(1, kTag, "udp-viewer-ready [%s]%s", sid.c_str(), held.c_str());
  } else if (type == "rtt-pong") {
    server.onRttPong(sid, message);
  } else if (type == "probe-response" || type == "probe-ack") {
    if (type == "probe-response") server.onProbeResponse(sid, message);
  } else if (type == "congestion-feedback") {
    server.onCongestionFeedback(sid, message);
  } else if (type == "nack") {
    routeNack(sid, *viewer, message);
  } else if (type == "request-keyframe") {
    requestKeyframe(sid, *viewer, keyframeReason(message, "viewer-request"));
  } else if (type == "pipeline-reset") {
    requestKeyframe(sid, *viewer, "pipeline-reset");
  } else if (type == "switch-screen") {
    switchScreen(sid, *viewer, message);
  } else if (type == "quality-mode" ||
             type == "request-multimonitor" || type == "cancel-multimonitor" ||
             type == "request-audio" || type == "stop-audio" || type == "block-input" ||
             type == "blank-screen") {
    if (std::string held; viewer->log->allow(type, held))
      QLOG(2, kTag, "%s [%s]: not handled by this host%s", type.c_str(), sid.c_str(), held.c_str());
  } else {
    routeInput(sid, *viewer, message);
  }
}

void HostService::routeInput(const std::string& sid, Viewer& viewer, const json& message) {
  bool allowed = false;
  agent_->server().withSession(sid, [&](host::HostSession& s) { allowed = s.inputAllowed; });
  using Outcome = host::HostInput::Outcome;
  const Outcome outcome = viewer.input->handle(message, allowed);
  if (outcome == Outcome::Injected || outcome == Outcome::Ignored) return;
  std::string held;
  if (!viewer.log->allow("input-" + std::to_string(static_cast<int>(outcome)), held)) {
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
void HostService::routeNack(const std::string& sid, Viewer& viewer, const json& message) {
  int32_t captureId = -1;
  int32_t rttMs = 0;
  agent_->server().withSession(sid, [&](host::HostSession& s) {
    captureId = s.primaryCaptureId;
    rttMs = s.congCtrl.getNetworkRttMs();
  });
  if (captureId < 0) return;
  viewer.repair->setRttMs(rttMs);
  bool served = false;
  host::RepairService::Outcome outcome = host::RepairService::Outcome::kNotCached;
  host::withCaptureSession(captureId, [&](host::CaptureSession& capture) {
    std::lock_guard lock(capture.targetsMutex);
    host::UdpTarget* target = capture.findTarget(sid);
    if (!target || !target->queue || !target->recoveryCache) return;
    // Borrowed for this call only: the target outlives it under the locks held here.
    viewer.repair->setMainTarget(
        {target->recoveryCache,
         std::shared_ptr<host::SenderQueue>(target->queue.get(), [](host::SenderQueue*) {})});
    outcome = viewer.repair->handleNack(message);
    viewer.repair->clearTargets();
    served = true;
  });
  if (served && outcome == host::RepairService::Outcome::kQueued) {
    if (std::string held; viewer.log->allow("nack", held))
      QLOG(2, kTag, "NACK [%s] queued%s", sid.c_str(), held.c_str());
    const host::NackFrame frame = host::nackFrameOf(message);
    agent_->server().onRepairServed(sid, frame.frameSeq, frame.whole);
  }
}

void HostService::requestKeyframe(const std::string& sid, Viewer& viewer,
                                  const std::string& reason) {
  int32_t captureId = -1;
  agent_->server().withSession(sid, [&](host::HostSession& s) { captureId = s.primaryCaptureId; });
  if (captureId < 0) return;
  capture_->CaptureRequestKeyframe(captureId, sid, reason);
  if (std::string held; viewer.log->allow("keyframe", held))
    QLOG(1, kTag, "Keyframe requested by [%s]: %s%s", sid.c_str(), reason.c_str(), held.c_str());
}

void HostService::switchScreen(const std::string& sid, Viewer& viewer, const json& message) {
  std::string held;
  const bool log = viewer.log->allow("switch-screen", held);
  auto it = message.find("displayIndex");
  if (it == message.end() || !it->is_number_integer()) {
    if (log) QLOG(1, kTag, "switch-screen [%s] without a display index — ignored%s", sid.c_str(), held.c_str());
    return;
  }
  const int64_t wanted = it->get<int64_t>();
  bool known = false;
  for (const auto& d : capture_->CaptureListDisplays()) known = known || d.index == wanted;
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
  if (!agent_->server().switchScreen(sid, display)) {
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

}  // namespace quendix::service
