// The service's viewers: admission (rights, the offering peer and the wiring of its channels to
// the worker), the answer and candidates, the stream start once "input" opens, and leaving.
// Everything here runs on the service's worker thread; the peer's slots only post tasks.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "GuiBridge.h"
#include "HostService.h"
#include "ServiceText.h"
#include "ViewerMessageGuard.h"
#include "ViewerRights.h"
#include "channels/ClipboardHost.h"
#include "channels/FileTransferHost.h"
#include "channels/WebRtcFileChannel.h"
#include "foundation/AppSettings.h"
#include "foundation/BoundedJson.h"
#include "foundation/IpWhitelist.h"
#include "foundation/Logger.h"
#include "host/HostAgent.h"
#include "host/HostInput.h"
#include "host/ViewerMessageRouter.h"
#include "host_capture/CaptureInterface.h"
#include "host_send/RepairService.h"
#include "net/ServiceMessages.h"
#include "net/SignalingClient.h"
#include "net/WebRtcPeer.h"
#include "platform/ClipboardXcb.h"
#include "platform/Paths.h"

namespace quendix::service {

using nlohmann::json;

namespace {

constexpr const char* kTag = "Service";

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

void HostService::clearUploadLeftovers() {
  const std::string root = homeFolder();
  const std::string journal = platform::joinPath(
      platform::joinPath(platform::userStateDirectory(), "quendix"), "upload-folders");
  if (root.empty()) return;
  uploadFolders_ = std::make_shared<channels::UploadFolders>(root, journal);
  const size_t remembered = uploadFolders_->folders().size();
  const size_t removed = uploadFolders_->removeLeftovers();
  if (remembered > 0) {
    QLOG(1, kTag, "Removed %zu unfinished upload(s) an earlier run left in %zu folder(s)", removed,
         remembered);
  }
}

std::function<void()> HostService::openUploadRemover() const {
  return [folders = uploadFolders_] {
    if (!folders) return;
    if (const size_t removed = folders->removeOpen()) {
      QLOG(1, kTag, "Removed %zu temporaries of uploads still open at the exit", removed);
    }
  };
}

HostService::Viewer* HostService::findViewer(const std::string& sid, uint64_t generation) {
  auto it = viewers_.find(sid);
  if (it == viewers_.end() || it->second->generation != generation) return nullptr;
  return it->second.get();
}

void HostService::setViewerFilesPermitted(const std::string& sid, bool permitted) {
  auto it = viewers_.find(sid);
  if (it == viewers_.end() || !it->second->files) return;
  it->second->filesWanted = permitted;
  if (it->second->addressAdmitted) it->second->files->setPermitted(permitted);
}

void HostService::refuseViewerAddress(const std::string& sid, const std::string& why,
                                      const std::string& address) {
  if (viewers_.count(sid) == 0) return;
  QLOG(1, kTag, "Viewer [%s] refused: %s", sid.c_str(), why.c_str());
  // The viewer is told on its own channel too, ahead of the close that follows there, so it
  // knows why whichever news of the end reaches it first.
  viewers_[sid]->peer->sendInput({{"type", "session-end"}, {"reason", "ip-not-allowed"}});
  signaling_->sendRelayControl({{"type", "disconnect-viewer"},
                                {"targetViewerId", sid},
                                {"sessionId", sid},
                                {"reason", "ip-not-allowed"}});
  // The user who accepted the viewer sees its session end at once: the notice says why.
  if (gui_) {
    net::HostNoticeMessage notice;
    notice.notice = net::kNoticeViewerAddressRefused;
    notice.sessionId = sid;
    if (auto v = guiViewers_.find(sid); v != guiViewers_.end()) {
      notice.viewerName = v->second.viewerName;
      if (notice.viewerName.empty()) notice.viewerName = v->second.viewerCode;
    }
    notice.detail = address;
    gui_->sendToGui(net::makeHostNotice(notice));
  }
  endViewer(sid, "ip-not-allowed");
}

bool HostService::admitViewerAddress(const std::string& sid, uint64_t generation) {
  Viewer* viewer = findViewer(sid, generation);
  if (viewer == nullptr) return false;
  if (viewer->addressAdmitted) return true;
  // Read fresh, so a list saved by the GUI holds for the next viewer without a restart.
  AppSettings settings;
  const IpWhitelist list = parseIpWhitelist(settings.data.ipWhitelist);
  if (!list.malformed.empty()) {
    QLOG(1, kTag, "IP whitelist: malformed entries (they admit no one): %s",
         malformedSummary(list).c_str());
  }
  std::string refusal;
  std::string observed;
  if (!list.empty()) {
    // Only what this host observes counts: the remote end of the selected candidate pair,
    // never an address the viewer or the server claims.
    const std::optional<net::WebRtcSelectedPath> path = viewer->peer->selectedPath();
    if (!path) {
      refusal = "its address cannot be observed (no selected candidate pair)";
    } else if (path->relayed) {
      refusal = "it is reached through a relay, so its own address cannot be observed";
    } else if (auto address = parseIpAddress(path->remoteAddress); !address) {
      refusal = "its address " + printable(path->remoteAddress, 64) + " cannot be read";
      observed = printable(path->remoteAddress, 64);
    } else if (!list.allows(*address)) {
      refusal = "its address " + path->remoteAddress + " is not in the IP whitelist";
      observed = path->remoteAddress;
    } else {
      QLOG(1, kTag, "Viewer [%s]: address %s is in the IP whitelist", sid.c_str(),
           path->remoteAddress.c_str());
    }
  }
  if (!refusal.empty()) {
    refuseViewerAddress(sid, refusal, observed);
    return false;
  }
  viewer->addressAdmitted = true;
  if (viewer->files) viewer->files->setPermitted(viewer->filesWanted);
  return true;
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
    QLOG(1, kTag, "Viewer [%s] joined without an approval record — no rights granted", sid.c_str());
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
      if (host::ViewerMessageRouter::isInputEvent(textOf(m, "type"))) {
        q->postInput(sid, std::move(m), [this, sid, generation](const json& event) {
          if (admitViewerAddress(sid, generation)) router_->onViewerMessage(sid, generation, event);
        });
        return;
      }
      q->post(sid, TaskQueue::Kind::kControl, [this, sid, generation, m = std::move(m)] {
        if (admitViewerAddress(sid, generation)) router_->onViewerMessage(sid, generation, m);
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
  peer->onInputText = [this, weakQueue, sid, generation, post, tooDeep](std::string_view text) {
    if (text.find("\"congestion-feedback\"") != std::string_view::npos) {
      host::FeedbackFields fields;
      if (host::readFeedbackFields(text, fields) && fields.isFeedback) {
        if (auto q = weakQueue.lock()) {
          q->post(sid, TaskQueue::Kind::kControl, [this, sid, generation, fields] {
            if (admitViewerAddress(sid, generation)) {
              router_->onFeedbackFields(sid, generation, fields);
            }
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
        if (!admitViewerAddress(sid, generation)) return;
        if (Viewer* v = findViewer(sid, generation); v && v->clipboard)
          v->clipboard->onChannelOpen();
      });
    }
  };
  // A peer that failed or closed carries nothing any more: its viewer ends as a disconnect
  // ends it, at once, rather than being encoded and sent to until signaling says it left.
  peer->onConnectionState = [this, weakQueue, sid, generation](const std::string& state) {
    QLOG(1, kTag, "Peer [%s]: %s", sid.c_str(), state.c_str());
    if (state != "failed" && state != "closed") return;
    const char* reason = state == "failed" ? "peer-failed" : "peer-closed";
    if (auto q = weakQueue.lock()) {
      q->post(sid, TaskQueue::Kind::kControl, [this, sid, generation, reason] {
        if (findViewer(sid, generation)) endViewer(sid, reason);
      });
    }
  };
  // The "file-transfer" channel goes straight to the session's file end, rooted at the host
  // user's home and gated by the session's file-transfer permission.
  auto fileChannel = std::make_shared<channels::WebRtcFileChannel>(peer);
  // Shut until the viewer's address is admitted (admitViewerAddress).
  channels::FileTransferHost::Options fileOptions;
  fileOptions.uploadFolders = uploadFolders_;
  auto files =
      std::make_shared<channels::FileTransferHost>(fileChannel, homeFolder(), false, fileOptions);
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
  viewer->filesWanted = permissions.allowFileTransfer;
  viewer->allowLog = [logLimit](const std::string& kind, std::string& suffix) {
    return logLimit->allow(kind, suffix);
  };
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

void HostService::onViewerLeft(const json& message) {
  const std::string sid = textOf(message, "viewerId");
  if (auto a = approvedRequests_.find(sid); a != approvedRequests_.end()) {
    agent_->forgetPermissions(a->second);
    approvedRequests_.erase(a);
  }
  guiViewerLeft(sid);
  if (viewers_.count(sid) == 0) return;
  // A stranger joining and leaving in a loop must not write a line each time.
  if (std::string held; requestLog_.allow(held)) {
    QLOG(1, kTag, "Viewer [%s] left (%s)%s", sid.c_str(),
         printable(textOf(message, "reason")).c_str(), held.c_str());
  }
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
  if (!admitViewerAddress(sid, generation)) return;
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

}  // namespace quendix::service
