#pragma once

#include <map>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/HostSeams.h"
#include "host/HostServer.h"

namespace quendix::host {

// The host side as the host's user drives it: approvals, disconnects, routes, language and
// password become signaling messages and server calls. Runs on the caller's thread; takes no
// lock of its own.
class HostAgent {
 public:
  HostAgent(CaptureApi& capture, std::unique_ptr<HostSignalingLink> signaling,
            HostServerOptions options = {});
  ~HostAgent();  // stop(), then the members
  HostAgent(const HostAgent&) = delete;
  HostAgent& operator=(const HostAgent&) = delete;

  // At most this many approvals wait for their viewer; the oldest goes first.
  static constexpr size_t kMaxApprovals = 256;

  void approveConnection(const std::string& requestId, const ViewerPermissions& permissions);
  // The approval's permissions, consumed: the viewer of `requestId` joined. Nothing when the
  // request was not approved (or its approval was pruned).
  std::optional<ViewerPermissions> takePermissions(const std::string& requestId);
  // Drops an approval that will not be used (its viewer left or never came).
  void forgetPermissions(const std::string& requestId);
  void rejectConnection(const std::string& requestId);
  void queryPresence(const std::vector<std::string>& codes);
  [[nodiscard]] std::string roomCode() const;
  void disconnectViewer(const std::string& sid);
  // The host user's per-viewer switches: each inverts one of the session's permissions and acts
  // on it at once (targets paused, sound detached, the viewer told). Unknown ids do nothing.
  void toggleInputControl(const std::string& sid);
  void toggleVideo(const std::string& sid);
  void toggleAudio(const std::string& sid);
  void toggleFileTransfer(const std::string& sid);
  void sendViewerTransportRoute(const std::string& sid, const std::string& route);
  void setLanguage(const std::string& language);
  void updatePassword(const std::string& passwordHash);
  // Ends every session, then disconnects and drops the signaling client. Repeatable.
  void stop();

  HostServer& server() { return server_; }
  [[nodiscard]] const std::string& language() const { return language_; }
  [[nodiscard]] const std::string& lastApprovedRequestId() const { return lastApprovedRequestId_; }
  [[nodiscard]] const std::map<std::string, ViewerPermissions>& permissions() const {
    return permissions_;
  }
  [[nodiscard]] bool hasSignaling() const { return signaling_ != nullptr; }

 private:
  HostServer server_;
  std::unique_ptr<HostSignalingLink> signaling_;
  std::string language_;
  std::string lastApprovedRequestId_;
  std::map<std::string, ViewerPermissions> permissions_;
  std::deque<std::string> approvalOrder_;  // the keys of permissions_, oldest first
};

}  // namespace quendix::host
