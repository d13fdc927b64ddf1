// The service's side of the GUI bridge: what the registered GUI is told and what its answers
// and controls do. Everything here runs on the service's worker thread; the bridge's threads
// and the host's callbacks only post tasks.
#include <ctime>

#include "GuiBridge.h"
#include "HostService.h"
#include "foundation/AppSettings.h"
#include "foundation/Helpers.h"
#include "foundation/Logger.h"
#include "foundation/PasswordStrength.h"
#include "foundation/ProtectedSettings.h"
#include "host/HostAgent.h"
#include "net/SignalingClient.h"

namespace quendix::service {

using nlohmann::json;

namespace {

constexpr const char* kTag = "Service";
// How long a request waits for a GUI to answer it before the service rejects it.
constexpr std::chrono::seconds kGuiAnswerWait{30};
// The GUI rejects by itself after 30 s; the service gives it a little longer.
constexpr std::chrono::seconds kGuiAnswerGrace{5};
constexpr size_t kMaxGuiRequests = 256;
// The signaling server answers at most this many codes per query.
constexpr size_t kMaxPresenceCodes = 100;
// The least time between two approval dialogs the GUI is asked to show.
constexpr std::chrono::milliseconds kGuiDialogGap{1000};

std::string textOf(const json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void HostService::startGuiBridge() {
  std::weak_ptr<TaskQueue> weakQueue = queue_;
  auto toWorker = [weakQueue](std::function<void()> task) {
    if (auto q = weakQueue.lock()) q->post(std::move(task));
  };
  GuiBridge::Actions actions;
  actions.onRegistered = [this, toWorker](int64_t) { toWorker([this] { guiRegistered(); }); };
  actions.onApprovalResponse = [this, toWorker](const net::ApprovalResponseMessage& r) {
    toWorker([this, r] { guiApprovalResponse(r); });
  };
  actions.onSessionControl = [this, toWorker](const net::SessionControlMessage& c) {
    toWorker([this, c] { guiSessionControl(c); });
  };
  actions.onQueryPresence = [this, toWorker](std::vector<std::string> codes) {
    toWorker([this, codes = std::move(codes)]() mutable {
      if (codes.size() > kMaxPresenceCodes) codes.resize(kMaxPresenceCodes);
      if (!codes.empty()) agent_->queryPresence(codes);
    });
  };
  actions.onUpdateSharedConfig = [this, toWorker] {
    toWorker([this] { guiUpdateSharedConfig(); });
  };
  actions.onAllowInputBlock = [this, toWorker] {
    toWorker([this] { agent_->server().allowInputBlockAgain(); });
  };
  gui_ = std::make_unique<GuiBridge>(std::move(actions));
  std::string error;
  if (!gui_->start(error)) {
    QLOG(1, kTag, "GUI bridge unavailable: %s", error.c_str());
    gui_.reset();
    return;
  }
  // Host events; they may come under host locks, so they only post.
  host::HostServer& server = agent_->server();
  server.onInputBlockEscapeChanged = [this, toWorker](bool escaped) {
    toWorker([this, escaped] {
      if (gui_) gui_->sendToGui(net::makeInputBlockEscape(escaped));
    });
  };
  server.callbacks.onSessionRemoved = [this, toWorker](const std::string& sid) {
    toWorker([this, sid] {
      if (guiViewers_.erase(sid) == 0) return;
      guiProfiles_.erase(sid);
      if (gui_) gui_->sendToGui(net::makeViewerDisconnected(sid));
      guiSendState();
    });
  };
  server.callbacks.onWorkstationLockFailed = [this, toWorker](const std::string& error) {
    toWorker([this, error] {
      net::HostNoticeMessage notice;
      notice.notice = net::kNoticeWorkstationLockFailed;
      notice.detail = error;
      if (gui_) gui_->sendToGui(net::makeHostNotice(notice));
    });
  };
  server.callbacks.onProfileInfo = [this, toWorker](const std::string& sid,
                                                    const std::string& profile, int32_t tier,
                                                    double mbps, int32_t rttMs) {
    toWorker([this, sid, profile, tier, mbps, rttMs] {
      if (guiViewers_.count(sid) == 0) return;
      bool relay = false;
      agent_->server().withSession(sid, [&](host::HostSession& s) { relay = s.relayRoute; });
      net::ViewerProfileMessage p{sid, profile, relay ? "Relay" : "Direct", tier, mbps, rttMs};
      guiProfiles_[sid] = p;
      if (gui_) gui_->sendToGui(net::makeViewerProfile(p));
    });
  };
  signaling_->on("presence-result", [toWorker, this](const json& message) {
    json presence = message.contains("presence") && message["presence"].is_object()
                        ? message["presence"]
                        : json::object();
    toWorker([this, presence] {
      if (gui_) {
        gui_->sendToGui(net::makeServiceMessage(net::service_type::kPresenceResult,
                                                json{{"presence", presence}}));
      }
    });
  });
  guiState_.roomCode = roomCode_;
  guiState_.deviceId = roomCode_;
  guiState_.hostStatus = "connecting";
}

void HostService::guiSendState() {
  if (!gui_) return;
  guiState_.sessionActive = !guiViewers_.empty();
  guiState_.signalingConnected = signaling_ && signaling_->isConnected();
  gui_->sendToGui(net::makeStateMessage(guiState_));
}

void HostService::guiSetHostStatus(const std::string& status, bool roomValid) {
  guiState_.hostStatus = status;
  guiState_.roomValid = roomValid;
  guiSendState();
}

void HostService::guiRegistered() {
  if (!gui_) return;
  guiSendState();
  if (agent_->server().inputBlockEscaped.load()) gui_->sendToGui(net::makeInputBlockEscape(true));
  for (auto& [sid, viewer] : guiViewers_) {
    net::ViewerConnectedMessage replay = viewer;
    replay.replay = true;
    gui_->sendToGui(net::makeViewerConnected(replay));
    guiSendViewerState(sid);
    if (auto p = guiProfiles_.find(sid); p != guiProfiles_.end()) {
      gui_->sendToGui(net::makeViewerProfile(p->second));
    }
  }
  // A GUI that (re)registers sees every open request again, paced like new ones.
  guiToShow_.clear();
  for (auto& [id, request] : guiRequests_) {
    request.shown = false;
    guiToShow_.push_back(id);
  }
  guiShowNext();
}

void HostService::guiShowNext() {
  if (!gui_ || !gui_->guiRegistered()) {
    guiToShow_.clear();  // shown when a GUI registers
    return;
  }
  while (!guiToShow_.empty()) {
    auto it = guiRequests_.find(guiToShow_.front());
    if (it == guiRequests_.end() || it->second.shown) {
      guiToShow_.pop_front();  // answered, expired or its viewer left meanwhile
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (guiShownAny_ && now - guiLastShown_ < kGuiDialogGap) {
      if (!guiShowScheduled_) {
        guiShowScheduled_ = true;
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(kGuiDialogGap - (now - guiLastShown_));
        queue_->postAfter(wait, [this] {
          guiShowScheduled_ = false;
          guiShowNext();
        });
      }
      return;
    }
    it->second.shown = true;
    guiShownAny_ = true;
    guiLastShown_ = now;
    gui_->sendToGui(net::makeApprovalRequest(it->second.message));
    guiToShow_.pop_front();
  }
}

bool HostService::guiTakeRequest(const json& message) {
  if (!gui_ || options_.autoApprove) return false;
  GuiRequest request;
  request.viewerId = textOf(message, "viewerId");
  net::ApprovalRequestMessage& r = request.message;
  r.requestId = textOf(message, "requestId");
  r.viewerName = textOf(message, "viewerName");
  r.viewerCode = textOf(message, "viewerCode");
  r.viewerAvatar = textOf(message, "viewerAvatar");
  if (auto ad = message.find("ad"); ad != message.end() && ad->is_object()) {
    r.hasAd = true;
    r.ad.id = net::jsonString(*ad, "id");
    r.ad.title = net::jsonString(*ad, "title");
    r.ad.imageUrl = net::jsonString(*ad, "imageUrl");
    r.ad.clickUrl = net::jsonString(*ad, "clickUrl");
    r.ad.durationSec = net::jsonInt32(*ad, "durationSec");
  }
  // Only the avatar can make the frame exceed what the GUI reads.
  if (net::serviceMessageText(net::makeApprovalRequest(r)).size() > net::kMaxServiceBody) {
    if (std::string held; requestLog_.allow(held)) {
      QLOG(1, kTag, "Request %s: avatar too large for the GUI — left out%s", r.requestId.c_str(),
           held.c_str());
    }
    r.viewerAvatar.clear();
  }
  if (guiRequests_.size() >= kMaxGuiRequests) {
    const std::string oldest = guiRequests_.begin()->first;
    guiRequestExpired(oldest);
  }
  guiRequestInfo_[request.viewerId] = r;
  if (guiRequestInfo_.size() > kMaxGuiRequests) guiRequestInfo_.erase(guiRequestInfo_.begin());
  const bool toGui = gui_->guiRegistered();
  if (std::string held; requestLog_.allow(held)) {
    QLOG(1, kTag, "Connection request %s from viewer %s %s%s", r.requestId.c_str(),
         request.viewerId.c_str(), toGui ? "sent to the GUI" : "held for a GUI", held.c_str());
  }
  const std::string requestId = r.requestId;
  guiRequests_[requestId] = std::move(request);
  if (toGui) {
    guiToShow_.push_back(requestId);
    guiShowNext();
  }
  queue_->postAfter(kGuiAnswerWait, [this, requestId, toGui] {
    if (guiRequests_.count(requestId) == 0) return;
    if (toGui || !gui_ || !gui_->guiRegistered()) {
      guiRequestExpired(requestId);
      return;
    }
    // A GUI registered during the wait and was shown the request: it gets its own time.
    queue_->postAfter(kGuiAnswerWait + kGuiAnswerGrace,
                      [this, requestId] { guiRequestExpired(requestId); });
  });
  return true;
}

void HostService::guiRequestExpired(const std::string& requestId) {
  auto it = guiRequests_.find(requestId);
  if (it == guiRequests_.end()) return;
  if (std::string held; requestLog_.allow(held)) {
    QLOG(1, kTag, "Connection request %s not answered — rejected%s", requestId.c_str(),
         held.c_str());
  }
  const bool shown = it->second.shown;
  guiRequests_.erase(it);
  agent_->rejectConnection(requestId);
  if (gui_ && shown) gui_->sendToGui(net::makeApprovalDismissed(requestId, "timeout"));
}

void HostService::guiApprovalResponse(const net::ApprovalResponseMessage& response) {
  auto it = guiRequests_.find(response.requestId);
  if (it == guiRequests_.end()) {
    QLOG(1, kTag, "Answer for unknown request %s — ignored", response.requestId.c_str());
    return;
  }
  const std::string viewerId = it->second.viewerId;
  guiRequests_.erase(it);
  if (!response.approve) {
    QLOG(1, kTag, "Connection request %s rejected by the user", response.requestId.c_str());
    agent_->rejectConnection(response.requestId);
    return;
  }
  QLOG(1, kTag, "Connection request %s approved by the user (video=%d audio=%d input=%d files=%d)",
       response.requestId.c_str(), response.permissions.videoAllowed,
       response.permissions.audioAllowed, response.permissions.inputAllowed,
       response.permissions.fileTransferAllowed);
  host::ViewerPermissions permissions;
  permissions.allowVideo = response.permissions.videoAllowed;
  permissions.allowAudio = response.permissions.audioAllowed;
  permissions.allowInput = response.permissions.inputAllowed;
  permissions.allowFileTransfer = response.permissions.fileTransferAllowed;
  noteApproval(viewerId, response.requestId);
  agent_->approveConnection(response.requestId, permissions);
}

void HostService::guiSendViewerState(const std::string& sid) {
  if (!gui_) return;
  net::ViewerStateMessage state;
  state.sessionId = sid;
  if (!agent_->server().withSession(sid, [&](host::HostSession& s) {
        state.hasInputControl = s.inputAllowed;
        state.videoPaused = s.videoPaused;
        state.audioMuted = s.audioMuted;
        state.fileTransferAllowed = s.fileTransferAllowed;
      })) {
    return;
  }
  gui_->sendToGui(net::makeViewerState(state));
}

void HostService::guiSessionControl(const net::SessionControlMessage& control) {
  const std::string& sid = control.sessionId;
  if (guiViewers_.count(sid) == 0) {
    QLOG(1, kTag, "session-control \"%s\" for unknown session — ignored", control.action.c_str());
    return;
  }
  if (control.action == "disconnect") {
    QLOG(1, kTag, "Viewer [%s] disconnected by the host's user", sid.c_str());
    agent_->disconnectViewer(sid);
    endViewer(sid, "host-disconnect");
    return;
  }
  if (control.action == "toggle-input") {
    agent_->toggleInputControl(sid);
  } else if (control.action == "toggle-video") {
    agent_->toggleVideo(sid);
  } else if (control.action == "toggle-audio") {
    agent_->toggleAudio(sid);
  } else if (control.action == "toggle-file-transfer") {
    agent_->toggleFileTransfer(sid);
  } else {
    return;
  }
  bool filesAllowed = false;
  const bool known = agent_->server().withSession(
      sid, [&](host::HostSession& s) { filesAllowed = s.fileTransferAllowed; });
  if (!known) return;
  // The session's file end holds its own gate; a revoke cancels what runs with "file-cancel".
  if (control.action == "toggle-file-transfer") setViewerFilesPermitted(sid, filesAllowed);
  guiSendViewerState(sid);
}

void HostService::guiUpdateSharedConfig() {
  AppSettings settings;
  // A password given on the command line stays; otherwise the shared settings decide.
  if (options_.passwordFile.empty()) {
    const std::string& password = settings.data.unattendedPassword;
    const bool on = settings.data.unattendedEnabled && !password.empty();
    const std::string hash = on ? hashUnattendedPassword(password) : std::string();
    // A new password too weak to let anyone in unasked is refused: the one in use stays. The
    // password this run started with is kept even when weak, so an upgrade locks no one out.
    const PasswordWeakness weakness = unattendedPasswordWeakness(password, roomCode_);
    if (on && weakness != PasswordWeakness::kNone && hash != passwordHash_) {
      QLOG(1, kTag, "Unattended password of the shared settings refused (%s); the one in use stays",
           passwordWeaknessName(weakness));
    } else {
      agent_->updatePassword(hash);
      passwordActive_ = on;
    }
  }
  agent_->setLanguage(settings.data.language);
  // A recording switched off is finalised now; one switched on (or moved to another display)
  // starts on the display's capture, or at the next session start without one.
  agent_->server().loadRecordingSettings();
  QLOG(1, kTag, "Shared settings read again");
  if (gui_) gui_->sendToGui(net::makeServiceMessage(net::service_type::kConfigUpdated));
}

void HostService::guiViewerJoined(const std::string& sid, const json& message) {
  if (!gui_) return;
  net::ViewerConnectedMessage v;
  v.sessionId = sid;
  v.viewerName = textOf(message, "viewerName");
  v.viewerCode = textOf(message, "viewerCode");
  // A viewer let in without a request (by the password) brings its picture in its join.
  v.viewerAvatar = textOf(message, "viewerAvatar");
  if (auto info = guiRequestInfo_.find(sid); info != guiRequestInfo_.end()) {
    if (v.viewerName.empty()) v.viewerName = info->second.viewerName;
    if (v.viewerCode.empty()) v.viewerCode = info->second.viewerCode;
    if (!info->second.viewerAvatar.empty()) v.viewerAvatar = info->second.viewerAvatar;
    guiRequestInfo_.erase(info);
  }
  v.connectedAtUnix = static_cast<int64_t>(std::time(nullptr));
  v.connectionTimestamp = utcIsoStamp();
  // As for a request: only the avatar can make the frame exceed what the GUI reads.
  if (net::serviceMessageText(net::makeViewerConnected(v)).size() > net::kMaxServiceBody) {
    QLOG(1, kTag, "Viewer %s: avatar too large for the GUI — left out", sid.c_str());
    v.viewerAvatar.clear();
  }
  guiViewers_[sid] = v;
  gui_->sendToGui(net::makeViewerConnected(v));
  guiSendViewerState(sid);
  guiSendState();
}

void HostService::guiViewerLeft(const std::string& viewerId) {
  guiRequestInfo_.erase(viewerId);
  for (auto it = guiRequests_.begin(); it != guiRequests_.end();) {
    if (it->second.viewerId != viewerId) {
      ++it;
      continue;
    }
    if (std::string held; requestLog_.allow(held)) {
      QLOG(1, kTag, "Viewer %s left before its request %s was answered%s", viewerId.c_str(),
           it->first.c_str(), held.c_str());
    }
    // Never shown: nothing to take off the screen, and it no longer waits its turn.
    if (gui_ && it->second.shown) {
      gui_->sendToGui(net::makeApprovalDismissed(it->first, "viewer-left"));
    }
    it = guiRequests_.erase(it);
  }
}

}  // namespace quendix::service
