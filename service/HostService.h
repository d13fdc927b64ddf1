#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "ServiceOptions.h"
#include "TaskQueue.h"
#include "channels/UploadFolders.h"
#include "foundation/LogLimit.h"
#include "host/ViewerMessageRouter.h"
#include "net/ServiceMessages.h"

namespace quendix::net {
class SignalingClient;
class WebRtcPeer;
}  // namespace quendix::net
namespace quendix::platform {
class InputInjector;
}  // namespace quendix::platform
namespace quendix::channels {
class FileTransferHost;
}  // namespace quendix::channels
namespace quendix::host {
class CaptureApi;
class EndpointDiscovery;
class HostAgent;
class HostInput;
class RepairService;
}  // namespace quendix::host

namespace quendix::service {

class GuiBridge;

// The host process: registers the device's room with the signaling server, admits viewers (by
// the unattended password, which the server checks, or automatically with --auto-approve),
// gives each admitted viewer a host session with an offering WebRTC peer, starts its stream
// once the "input" channel opens, and hands the viewer's messages to the host's
// `ViewerMessageRouter`. Every session and signaling event is handled on one
// worker thread, which also owns the input injection.
class HostService {
 public:
  // `passwordHash` is "" when no unattended password is set.
  HostService(ServiceOptions options, std::string roomCode, std::string ownerToken,
              std::string passwordHash, std::string hostName);
  ~HostService();
  HostService(const HostService&) = delete;
  HostService& operator=(const HostService&) = delete;

  // Opens the input injector, builds the host objects and connects to the signaling server.
  bool start(std::string& error);
  // Ends every session and joins every thread the service started. Repeatable.
  void stop();
  // Removes the temporaries of the uploads still open, from any thread and even after this
  // object is gone: the last step of a stop cut short before the sessions' teardown. After
  // start().
  [[nodiscard]] std::function<void()> openUploadRemover() const;

  // Called once per registration with the room code (on the worker thread).
  std::function<void(const std::string& code)> onRoomRegistered;

 private:
  // One admitted viewer: the ends its messages reach are the router's; the service keeps what
  // admission and leaving need.
  struct Viewer : host::RoutedViewer {
    uint64_t generation = 0;
    std::shared_ptr<channels::FileTransferHost> files;
    bool streamStarted = false;
    // The address the host observes for the viewer passed the IP whitelist; until then none of
    // its messages is served and its file end stays shut.
    bool addressAdmitted = false;
    bool filesWanted = false;  // the session's file-transfer right, applied once admitted
  };
  void post(std::function<void()> task);
  void workerLoop();
  void onRoomCreated(const nlohmann::json& message);
  void onConnectionRequest(const nlohmann::json& message);
  void onViewerJoined(const nlohmann::json& message);
  void onViewerLeft(const nlohmann::json& message);
  void onAnswer(const nlohmann::json& message);
  void onRemoteCandidate(const nlohmann::json& message);
  void onPasswordFailures(const nlohmann::json& message);
  void onSignalingError(const nlohmann::json& message);
  void registerRoom();
  // The server lost this host's session (it restarted, or the resume attempts ran out): the
  // room is created again on an open socket, or a fresh connection is tried.
  void onSessionLost(const std::string& reason);
  // The next fresh connection to the server, after the current back-off with jitter; one at a
  // time. The back-off doubles up to a bound and starts again once the room is registered.
  void scheduleSignalingRetry();
  // Every second on the worker: a viewer silent while holding keys or buttons lets go of them.
  void scheduleSilenceCheck();
  void startViewerStream(const std::string& sid, uint64_t generation);
  void endViewer(const std::string& sid, const char* reason);
  Viewer* findViewer(const std::string& sid, uint64_t generation);
  // Checks the viewer's observed address against the IP whitelist the first time it is asked
  // for a viewer; a refused viewer is told and ended. True when the viewer may be served.
  bool admitViewerAddress(const std::string& sid, uint64_t generation);
  // Tells the viewer it may not connect from where it is, and ends its session.
  // Ends the viewer's session and tells the viewer (through the server) and the host's user
  // why; `address` is the one observed, empty when none could be.
  void refuseViewerAddress(const std::string& sid, const std::string& why,
                           const std::string& address);
  // Opens or closes the viewer's file end; closing cancels its running transfers.
  void setViewerFilesPermitted(const std::string& sid, bool permitted);
  // Remembers an approved request until its viewer joins or leaves; approvals pushed out are
  // dropped from the agent too.
  void noteApproval(const std::string& viewerId, const std::string& requestId);
  // Remembers (bounded, oldest out) that a viewer asked for the host user's approval.
  void noteAskedApproval(const std::string& viewerId);
  [[nodiscard]] bool askedApproval(const std::string& viewerId) const;

  // The GUI bridge (GuiBridgeHost.cpp): requests go to the registered GUI, its answers and
  // controls come back as worker tasks, host events go out as service messages.
  struct GuiRequest {
    std::string viewerId;
    net::ApprovalRequestMessage message;
    bool shown = false;  // sent to the registered GUI
  };
  void startGuiBridge();
  void guiRegistered();
  void guiSendState();
  void guiSetHostStatus(const std::string& status, bool roomValid);
  bool guiTakeRequest(const nlohmann::json& message);
  void guiRequestExpired(const std::string& requestId);
  // Sends the next waiting request to the GUI, at most one a second: a stranger's join and
  // leave at any rate raises no more dialogs than that, and a request whose viewer left while
  // it waited is never shown.
  void guiShowNext();
  void guiApprovalResponse(const net::ApprovalResponseMessage& response);
  void guiSessionControl(const net::SessionControlMessage& control);
  void guiUpdateSharedConfig();
  void guiViewerJoined(const std::string& sid, const nlohmann::json& message);
  void guiViewerLeft(const std::string& viewerId);
  void guiSendViewerState(const std::string& sid);

  std::unique_ptr<GuiBridge> gui_;
  // Worker thread only.
  std::map<std::string, GuiRequest> guiRequests_;                      // request id -> request
  std::map<std::string, net::ViewerConnectedMessage> guiViewers_;      // session id -> viewer
  std::map<std::string, net::ViewerProfileMessage> guiProfiles_;       // session id -> profile
  std::map<std::string, net::ApprovalRequestMessage> guiRequestInfo_;  // viewer id -> request
  net::ServiceStateMessage guiState_;
  std::deque<std::string> guiToShow_;  // request ids waiting for their turn on screen
  std::chrono::steady_clock::time_point guiLastShown_{};
  bool guiShownAny_ = false;
  bool guiShowScheduled_ = false;
  // The request lines, which viewers cause at any rate.
  LogLimit requestLog_{LogLimit::kDefaultIntervalNs, 4};

  const ServiceOptions options_;
  const std::string roomCode_;
  const std::string ownerToken_;
  const std::string passwordHash_;
  const std::string hostName_;

  std::shared_ptr<TaskQueue> queue_;
  std::thread worker_;
  // The folders viewers' uploads were written into; cleared of a crash's leftovers at start.
  std::shared_ptr<channels::UploadFolders> uploadFolders_;
  void clearUploadLeftovers();
  std::unique_ptr<platform::InputInjector> injector_;
  std::unique_ptr<host::CaptureApi> capture_;
  std::unique_ptr<host::EndpointDiscovery> discovery_;
  std::shared_ptr<net::SignalingClient> signaling_;
  std::unique_ptr<host::HostAgent> agent_;
  // The viewers' messages to the host objects; built with the agent, ended before it.
  std::unique_ptr<host::ViewerMessageRouter> router_;
  // Worker thread only.
  std::map<std::string, std::unique_ptr<Viewer>> viewers_;
  std::map<std::string, std::string> approvedRequests_;  // viewer id -> request id
  std::set<std::string> askedApproval_;                  // viewer ids that asked for approval
  std::deque<std::string> askedApprovalOrder_;           // the same, oldest first
  bool passwordActive_ = false;                          // an unattended password can admit viewers
  // Worker thread only: the fresh connections after a lost session or connection.
  std::chrono::milliseconds retryDelay_;
  bool retryScheduled_ = false;
  std::mt19937 retryJitter_{std::random_device{}()};
  uint64_t nextGeneration_ = 1;
  bool stopped_ = false;
};

}  // namespace quendix::service
