#include "HostService.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "GuiBridge.h"
#include "ServiceText.h"
#include "foundation/AppSettings.h"
#include "foundation/IpWhitelist.h"
#include "foundation/Logger.h"
#include "host/HostAgent.h"
#include "host/ViewerMessageRouter.h"
#include "host_capture/CaptureInterface.h"
#include "host_capture/CaptureRegistry.h"
#include "net/LocalAddress.h"
#include "net/SignalingClient.h"
#include "net/StunClient.h"
#include "net/WebRtcPeer.h"
#include "platform/NetworkAdapters.h"
#include "platform/Resolver.h"
#include "platform/input/InputInjector.h"

namespace quendix::service {

using nlohmann::json;

namespace {

constexpr const char* kTag = "Service";
constexpr std::chrono::milliseconds kRoomRetry{2000};
// The back-off of fresh connections to the signaling server: from the first to the bound,
// doubling, each wait drawn between its half and its whole so that hosts that lost the same
// server do not come back in step.
constexpr std::chrono::milliseconds kFirstSignalingRetry{1000};
constexpr std::chrono::milliseconds kMaxSignalingRetry{60000};
constexpr size_t kMaxPendingApprovals = 256;
// Viewers remembered as having asked for approval (their joins are judged by approval).
constexpr size_t kMaxAskedApprovals = 4096;
// How long the stop lets the viewers' peers wait for their goodbyes (the remote side's answer
// to the channels' close), counted from the stop's start. The peers close side by side, so
// this bounds them all together: a vanished viewer never answers.
constexpr std::chrono::milliseconds kPeerGoodbye{500};
// And how long after that their teardown may take before the stop goes on without them.
constexpr std::chrono::milliseconds kPeerTeardown{300};
// How often the worker looks for viewers that went silent holding keys or buttons.
constexpr std::chrono::milliseconds kSilenceCheck{1000};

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

HostService::HostService(ServiceOptions options, std::string roomCode, std::string ownerToken,
                         std::string passwordHash, std::string hostName)
    : options_(std::move(options)),
      roomCode_(std::move(roomCode)),
      ownerToken_(std::move(ownerToken)),
      passwordHash_(std::move(passwordHash)),
      hostName_(std::move(hostName)),
      queue_(std::make_shared<TaskQueue>()),
      passwordActive_(!passwordHash_.empty()),
      retryDelay_(kFirstSignalingRetry) {}

HostService::~HostService() { stop(); }

void HostService::post(std::function<void()> task) {
  if (!queue_->post(std::move(task))) QLOG(2, kTag, "Task dropped (queue closed or full)");
}

bool HostService::start(std::string& error) {
  // Before any viewer can upload: what a run that died mid-upload left is removed.
  clearUploadLeftovers();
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
  router_ = std::make_unique<host::ViewerMessageRouter>(
      agent_->server(), *capture_, options_.display,
      [this](const std::string& sid, uint64_t generation) -> host::RoutedViewer* {
        return findViewer(sid, generation);
      });
  agent_->server().lifecycleHooks.captureStats = host::CaptureGetStats;
  agent_->server().lifecycleHooks.preEncodeSkips = host::CaptureGetTargetPreEncodeSkips;
  agent_->server().lifecycleHooks.holdMotionHint = host::CaptureHoldTargetMotionHint;
  agent_->server().callbacks.onSessionError = [](const std::string& sid,
                                                 const std::string& reason) {
    QLOG(1, kTag, "Session [%s] failed: %s", sid.c_str(), reason.c_str());
  };
  std::weak_ptr<net::SignalingClient> relaySignaling = signaling_;
  agent_->server().sendRelayControl = [relaySignaling](const json& message) {
    if (auto s = relaySignaling.lock()) s->sendRelayControl(message);
  };
  // The direct UDP route is the other address this host observes for a viewer: its datagrams
  // must come from the IP whitelist too.
  std::weak_ptr<TaskQueue> routeQueue = queue_;
  agent_->server().udpSourceAllowed = [this, routeQueue](const std::string& sid,
                                                         const platform::SocketAddress& from) {
    AppSettings settings;
    const IpWhitelist list = parseIpWhitelist(settings.data.ipWhitelist);
    const std::string source = from.ipText();
    if (auto address = parseIpAddress(source); list.empty() || (address && list.allows(*address))) {
      return true;
    }
    if (auto q = routeQueue.lock()) {
      q->post([this, sid, source] {
        refuseViewerAddress(
            sid, "its UDP datagrams come from " + source + ", which is not in the IP whitelist",
            source);
      });
    }
    return false;
  };
  // A viewer is on this machine when the host observes it at one of its own addresses; only
  // then may it name them (loopback included) as its route. Worker thread, as the viewer's
  // messages.
  agent_->server().viewerOnThisMachine = [this](const std::string& sid) {
    const auto it = viewers_.find(sid);
    if (it == viewers_.end() || !it->second->peer) return false;
    const std::optional<net::WebRtcSelectedPath> path = it->second->peer->selectedPath();
    if (!path || path->relayed) return false;
    if (path->remoteAddress == "::1") return true;
    const auto address = platform::SocketAddress::parse(path->remoteAddress, 1);
    if (!address) return false;
    if ((address->ip >> 24) == 127) return true;
    const auto adapters = platform::NetworkAdapters::create();
    for (const auto& a : adapters ? adapters->list() : std::vector<platform::NetworkAdapter>{}) {
      if (std::find(a.ipv4.begin(), a.ipv4.end(), address->ip) != a.ipv4.end()) return true;
    }
    return false;
  };

  // --- recording
  // Sessions are recorded when the shared settings ask for it, with the default output's sound
  // captured by each recording on its own.
  host::CaptureSetRecordingPcmSourceFactory(host::HostServer::recordingPcmSourceFactory());
  agent_->server().loadRecordingSettings();

  worker_ = std::thread([this] { workerLoop(); });
  scheduleSilenceCheck();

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
  // Closed without a session (never registered, or the socket never opened): unregistered
  // until a fresh connection registers the room.
  signaling_->on("disconnected", [weakQueue, this](const json&) {
    QLOG(1, kTag, "Signaling disconnected");
    if (auto q = weakQueue.lock()) {
      q->post([this] {
        guiSetHostStatus("offline", false);
        scheduleSignalingRetry();
      });
    }
  });
  // The client resumes the session by itself; meanwhile no viewer can reach the room.
  signaling_->on("reconnecting", [weakQueue, this](const json&) {
    if (auto q = weakQueue.lock())
      q->post([this] { guiSetHostStatus("reconnecting-session", false); });
  });
  signaling_->on("reconnect-failed", [weakQueue, this](const json& event) {
    const std::string reason = printable(textOf(event, "reason"));
    if (auto q = weakQueue.lock()) q->post([this, reason] { onSessionLost(reason); });
  });
  startGuiBridge();
  if (options_.signalUpgraded) {
    QLOG(1, kTag,
         "Signaling server beyond this machine and its network: connecting with wss:// (the "
         "owner token and password hash never cross in clear; --allow-plain-signal keeps ws://)");
  } else if (options_.signalPlainPublic) {
    QLOG(1, kTag,
         "WARNING: signaling over plain ws:// to a server beyond this network (%s): the owner "
         "token and password hash cross in clear",
         options_.signalUrl.c_str());
    std::fprintf(stderr,
                 "quendix-service: warning: plain ws:// to %s sends the owner token and the "
                 "password hash in clear\n",
                 options_.signalUrl.c_str());
  }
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
  net::WebRtcPeer::hurryClosing(begin + kPeerGoodbye);
  queue_->close();
  if (worker_.joinable()) worker_.join();
  // No worker any more: this thread owns what it owned.
  for (auto& [sid, viewer] : viewers_) {
    if (viewer->input) viewer->input->releaseAll();
  }
  if (agent_) agent_->stop();  // every session, then the signaling client
  viewers_.clear();
  router_.reset();
  const long long sessionsMs = sinceBegin();
  agent_.reset();  // waits for the server's one-shot threads, drains the captures
  signaling_.reset();
  const long long objectsMs = sinceBegin();
  discovery_.reset();
  capture_.reset();
  injector_.reset();
  const auto peersDone = begin + kPeerGoodbye + kPeerTeardown;
  if (!net::WebRtcPeer::waitForClosedPeers(std::max(
          std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                            peersDone - std::chrono::steady_clock::now())))) {
    QLOG(1, kTag, "Stop: a peer connection was not shut down %lld ms after the stop began",
         static_cast<long long>((kPeerGoodbye + kPeerTeardown).count()));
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

void HostService::scheduleSilenceCheck() {
  queue_->postAfter(kSilenceCheck, [this] {
    for (auto& [sid, viewer] : viewers_) {
      if (viewer->input && viewer->input->releaseIfSilent()) {
        QLOG(1, kTag, "Viewer [%s] silent for %lld ms: the keys and buttons it held are released",
             sid.c_str(), static_cast<long long>(host::HostInput::kSilentReleaseMs));
      }
    }
    scheduleSilenceCheck();
  });
}

void HostService::registerRoom() { signaling_->createRoom(roomCode_, hostName_, "", ownerToken_); }

void HostService::onSessionLost(const std::string& reason) {
  if (signaling_->isConnected()) {
    QLOG(1, kTag, "Signaling session lost (%s); registering room %s again", reason.c_str(),
         roomCode_.c_str());
    guiSetHostStatus("recovering-bootstrap", false);
    registerRoom();
    return;
  }
  QLOG(1, kTag,
       "Signaling session lost (%s); room %s is unregistered until the server is "
       "reached again",
       reason.c_str(), roomCode_.c_str());
  guiSetHostStatus("offline", false);
  scheduleSignalingRetry();
}

void HostService::scheduleSignalingRetry() {
  if (retryScheduled_) return;
  retryScheduled_ = true;
  const auto half = retryDelay_.count() / 2;
  const std::chrono::milliseconds wait{
      std::uniform_int_distribution<long long>(half, retryDelay_.count())(retryJitter_)};
  retryDelay_ = std::min(retryDelay_ * 2, kMaxSignalingRetry);
  QLOG(1, kTag, "Connecting to the signaling server again in %lld ms",
       static_cast<long long>(wait.count()));
  queue_->postAfter(wait, [this] {
    retryScheduled_ = false;
    // A resume under way or a socket open: the client's own events say what comes next.
    if (signaling_->isConnected() || signaling_->isReconnecting()) return;
    signaling_->connect();
  });
}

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
  retryDelay_ = kFirstSignalingRetry;
  // Viewers that know the password are let in by the server itself.
  if (!passwordHash_.empty()) agent_->updatePassword(passwordHash_);
  guiSetHostStatus("ready", true);
  if (onRoomRegistered) onRoomRegistered(code);
}

void HostService::onConnectionRequest(const json& message) {
  const std::string requestId = textOf(message, "requestId");
  const std::string viewerId = textOf(message, "viewerId");
  if (!validId(requestId) || !validId(viewerId)) {
    if (std::string held; requestLog_.allow(held)) {
      QLOG(1, kTag, "connection-request without valid ids — ignored%s", held.c_str());
    }
    return;
  }
  noteAskedApproval(viewerId);
  // The GUI's user decides while the GUI bridge serves (--auto-approve still wins).
  if (guiTakeRequest(message)) return;
  if (!options_.autoApprove) {
    if (std::string held; requestLog_.allow(held)) {
      QLOG(1, kTag,
           "Connection request %s from viewer %s rejected: nobody can approve it here (set an "
           "unattended password)%s",
           printable(requestId).c_str(), printable(viewerId).c_str(), held.c_str());
    }
    agent_->rejectConnection(requestId);
    return;
  }
  if (std::string held; requestLog_.allow(held)) {
    QLOG(1, kTag, "Connection request %s from viewer %s approved automatically%s",
         printable(requestId).c_str(), printable(viewerId).c_str(), held.c_str());
  }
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

void HostService::onPasswordFailures(const json& message) {
  auto f = message.find("failures");
  QLOG(1, kTag, "Wrong unattended passwords for this room: %lld (viewer %s)",
       f != message.end() && f->is_number_integer() ? static_cast<long long>(f->get<int64_t>())
                                                    : -1LL,
       printable(textOf(message, "viewerId")).c_str());
}

}  // namespace quendix::service
