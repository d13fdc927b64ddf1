/*
 * Ties the capture server to the signaling link and forwards the host's actions to one or both.
 * Permissions chosen at approval wait in a bounded store until they are taken once by request id.
 * The link may be absent, and stop() drops it for good, so each use checks for it first.
 */
#include "host/HostAgent.h"

#include "foundation/Logger.h"

namespace quendix::host {

namespace {
constexpr const char* kTag = "Capture";
}  // namespace

HostAgent::HostAgent(CaptureApi& capture, std::unique_ptr<HostSignalingLink> signaling,
                     HostServerOptions options)
    : server_(capture, std::move(options)), signaling_(std::move(signaling)) {}

HostAgent::~HostAgent() { stop(); }

// Stores the permissions before telling the link, so they are in place by the time the approval
// goes out. Without a link nothing is stored.
void HostAgent::approveConnection(const std::string& requestId,
                                  const ViewerPermissions& permissions) {
  if (!signaling_) return;
  if (permissions_.count(requestId) == 0) {
    // permissions_ and approvalOrder_ hold the same ids, oldest first in the queue. A new id at
    // the limit evicts the oldest; approving a known id again replaces its permissions but keeps
    // its place.
    while (permissions_.size() >= kMaxApprovals && !approvalOrder_.empty()) {
      permissions_.erase(approvalOrder_.front());
      approvalOrder_.pop_front();
    }
    approvalOrder_.push_back(requestId);
  }
  permissions_[requestId] = permissions;
  lastApprovedRequestId_ = requestId;
  signaling_->approveConnection(requestId);
}

void HostAgent::rejectConnection(const std::string& requestId) {
  if (signaling_) signaling_->rejectConnection(requestId);
  forgetPermissions(requestId);
}

// Hands the permissions out once; a second call for the same id returns nullopt.
std::optional<ViewerPermissions> HostAgent::takePermissions(const std::string& requestId) {
  auto it = permissions_.find(requestId);
  if (it == permissions_.end()) return std::nullopt;
  // Copied before the erase, which invalidates the iterator.
  ViewerPermissions permissions = it->second;
  forgetPermissions(requestId);
  return permissions;
}

void HostAgent::forgetPermissions(const std::string& requestId) {
  if (permissions_.erase(requestId) == 0) return;
  std::erase(approvalOrder_, requestId);
}

void HostAgent::queryPresence(const std::vector<std::string>& codes) {
  if (signaling_ && signaling_->isConnected()) signaling_->queryPresence(codes);
}

std::string HostAgent::roomCode() const { return signaling_ ? signaling_->roomCode() : ""; }

void HostAgent::disconnectViewer(const std::string& sid) {
  if (signaling_) {
    signaling_->sendRelayControl({{"type", "disconnect-viewer"},
                                  {"targetViewerId", sid},
                                  {"sessionId", sid},
                                  {"reason", "host-disconnect"}});
  }
  // Runs even without a link, so the local session ends whether or not the viewer could be told.
  server_.disconnectSession(sid);
}

void HostAgent::toggleInputControl(const std::string& sid) { server_.toggleInputControl(sid); }
void HostAgent::toggleVideo(const std::string& sid) { server_.toggleVideo(sid); }
void HostAgent::toggleAudio(const std::string& sid) { server_.toggleAudio(sid); }
void HostAgent::toggleFileTransfer(const std::string& sid) { server_.toggleFileTransfer(sid); }

void HostAgent::sendViewerTransportRoute(const std::string& sid, const std::string& route) {
  QLOG(1, kTag, "[ROUTE-SEND] entry sid=%s route='%s' signaling=%p", sid.c_str(), route.c_str(),
       static_cast<const void*>(signaling_.get()));
  if (!signaling_ || sid.empty() || route.empty()) {
    QLOG(1, kTag, "[ROUTE-SEND] early-return signaling=%d sidEmpty=%d routeEmpty=%d",
         signaling_ ? 1 : 0, sid.empty() ? 1 : 0, route.empty() ? 1 : 0);
    return;
  }
  signaling_->sendRelayControl({{"type", "viewer-transport-route"},
                                {"targetViewerId", sid},
                                {"sessionId", sid},
                                {"route", route}});
  QLOG(1, kTag, "[ROUTE-SEND] sent sid=%s route=%s", sid.c_str(), route.c_str());
}

void HostAgent::setLanguage(const std::string& language) {
  // Kept even while disconnected, when no update is sent.
  language_ = language;
  if (signaling_ && signaling_->isConnected()) signaling_->updateLanguage(language);
}

void HostAgent::updatePassword(const std::string& passwordHash) {
  if (signaling_ && signaling_->isConnected()) signaling_->updatePassword(passwordHash);
}

// Sessions end before the link is dropped. Calling it again is harmless to the link, which is null
// by then, and the destructor relies on this after an explicit stop.
void HostAgent::stop() {
  server_.stopAllSessions();
  if (signaling_) {
    signaling_->disconnect();
    signaling_.reset();
  }
}

}  // namespace quendix::host
