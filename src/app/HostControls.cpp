/*
 * Turns the host user's clicks into messages to the service and tidies the UI when a request ends
 * or the bridge is lost. connectSlots ties the renderer's slots to these methods; those that send
 * check bridgeMode first and ignore the result of the send. The state kept between calls is the ID
 * of the unanswered connection request and whether the presence timer runs. An answer, a time-out
 * and the loss of the bridge each empty that ID, so a later click finds nothing to answer. The
 * renderer is fetched through ui() when needed and can be null.
 */
#include "app/HostControls.h"

#include <set>

#include "app/ServiceBridge.h"
#include "foundation/AppSettings.h"
#include "foundation/Logger.h"
#include "net/ServiceMessages.h"
#include "ui/Texts.h"
#include "ui/UIRenderer.h"
#include "ui/WindowHost.h"

namespace quendix::app {

namespace {
constexpr const char* kCaptureTag = "Capture";
constexpr const char* kBridgeTag = "Quendix";
}  // namespace

// The bridge and the window host are kept as references, so both must outlive this object. `ui` is
// stored as a function and asked again at each use, because the renderer can go away first.
HostControls::HostControls(ServiceBridge& bridge, std::function<ui::UIRenderer*()> ui,
                           ui::WindowHost& host, Hooks hooks)
    : bridge_(bridge), ui_(std::move(ui)), host_(host), hooks_(std::move(hooks)) {}

// The slots capture `this`, so they must not fire after this object is destroyed. Assigning
// replaces whatever handler a slot held before.
void HostControls::connectSlots(ui::UIRenderer& ui) {
  ui.onApprove = [this] { approveConnectionRequest(); };
  ui.onReject = [this] { rejectConnectionRequest(); };
  ui.onServerChanged = [this](const std::string& url) { applyServerChange(url); };
  ui.onDisconnectAll = [this] { disconnectAllViewers(); };
  ui.onDisconnectSession = [this](const std::string& id) { requestDisconnectViewer(id); };
  ui.onToggleInput = [this](const std::string& id) { requestToggleInput(id); };
  ui.onToggleVideo = [this](const std::string& id) { requestToggleVideo(id); };
  ui.onToggleAudio = [this](const std::string& id) { requestToggleAudio(id); };
  ui.onToggleFileTransfer = [this](const std::string& id) { requestToggleFileTransfer(id); };
  ui.onPageChanged = [this](int page) { updatePresencePolling(page); };
  ui.onSettingsSaved = [this] { applySettings(); };
  ui.onUpdateClicked = [this] { onUpdateButton(); };
  ui.onReportProblem = [this] { reportProblemFromHost(); };
  ui.onAllowInputBlock = [this] { allowInputBlockAgain(); };
}

// The single path for the per-viewer controls. No UI state changes here, so a message that is not
// sent leaves the session's row as it was.
void HostControls::sessionControl(const std::string& sessionId, const char* action) {
  if (bridge_.bridgeMode()) (void)bridge_.send(net::makeSessionControl(sessionId, action));
}

void HostControls::requestDisconnectViewer(const std::string& id) {
  sessionControl(id, "disconnect");
}
// The toggles carry no wanted on or off value, so two quick clicks send two toggles rather than
// the same request twice.
void HostControls::requestToggleInput(const std::string& id) { sessionControl(id, "toggle-input"); }
void HostControls::requestToggleVideo(const std::string& id) { sessionControl(id, "toggle-video"); }
void HostControls::requestToggleAudio(const std::string& id) { sessionControl(id, "toggle-audio"); }
void HostControls::requestToggleFileTransfer(const std::string& id) {
  sessionControl(id, "toggle-file-transfer");
}

void HostControls::answerRequest(bool approve) {
  // An empty ID means the request was already answered, timed out or was lost with the bridge, so
  // a second click sends nothing.
  if (pendingRequest_.empty()) return;
  net::ApprovalResponseMessage response;
  response.requestId = pendingRequest_;
  response.approve = approve;
  if (approve) {
    QLOG(1, kCaptureTag, "User approved connection: reqId=%s", pendingRequest_.c_str());
    ui::UIRenderer* ui = this->ui();
    response.permissions.audioAllowed = ui == nullptr || ui->approveAudio;
    response.permissions.inputAllowed = ui == nullptr || ui->approveInput;
    response.permissions.videoAllowed = ui == nullptr || ui->approveVideo;
    response.permissions.fileTransferAllowed = ui == nullptr || ui->approveFileTransfer;
  } else {
    QLOG(1, kCaptureTag, "User rejected connection: reqId=%s", pendingRequest_.c_str());
  }
  if (bridge_.bridgeMode()) (void)bridge_.send(net::makeApprovalResponse(response));
  // Cleared even when the write failed: the request is answered from the user's side.
  pendingRequest_.clear();
  if (ui::UIRenderer* ui = this->ui()) ui->dismissApprovalDialog();
}

void HostControls::approveConnectionRequest() { answerRequest(true); }
void HostControls::rejectConnectionRequest() { answerRequest(false); }

// Sends a refusal with default permissions if a request is still open. The ID is cleared only
// after the message is built from it, and the dialog is closed even when nothing was pending.
void HostControls::approvalTimedOut() {
  if (!pendingRequest_.empty()) {
    QLOG(1, kCaptureTag, "Approval timeout — auto-rejecting request %s", pendingRequest_.c_str());
    if (bridge_.bridgeMode()) {
      (void)bridge_.send(net::makeApprovalResponse({pendingRequest_, false, {}}));
    }
    pendingRequest_.clear();
  }
  if (ui::UIRenderer* ui = this->ui()) ui->dismissApprovalDialog();
}

void HostControls::disconnectAllViewers() {
  if (bridge_.bridgeMode()) {
    QLOG(1, kBridgeTag, "Disconnect requested — bridge mode, no-op (service manages sessions)");
  }
}

// Keeps the order of the input and the first of each ID. Given A, a name, B, A, with A and B
// device IDs, it returns A, B: the name fails isDeviceId, and the second A fails the insert.
std::vector<std::string> HostControls::presenceCodes(const std::vector<std::string>& ids) {
  std::vector<std::string> codes;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    // A viewer recorded under its name has no ID whose presence could be asked.
    if (!ui::isDeviceId(id) || !seen.insert(id).second) continue;
    codes.push_back(id);
  }
  return codes;
}

void HostControls::pollPresence() {
  ui::UIRenderer* ui = this->ui();
  if (ui == nullptr) return;
  const std::vector<ConnectionRecord> records = ui->connectionHistory.snapshot();
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const ConnectionRecord& record : records) ids.push_back(record.partnerId);
  const std::vector<std::string> codes = presenceCodes(ids);
  // With no device ID in the history there is nothing to ask, so no empty query is sent.
  if (codes.empty()) return;
  if (bridge_.bridgeMode()) (void)bridge_.send(net::makeQueryPresence(codes));
}

void HostControls::updatePresencePolling(int page) {
  if (page == 0 || page == 1) {
    // Polls at once so that the page need not wait out the first 10-second period. Going from page
    // 0 to 1 polls again, but the armed flag keeps the timer from being set twice; page 2 then
    // stops it.
    pollPresence();
    if (!presenceTimerArmed_ && ui() != nullptr) {
      host_.setTimer(kPresenceTimer, kPresencePeriodMs);
      presenceTimerArmed_ = true;
    }
  } else if (presenceTimerArmed_ && ui() != nullptr) {
    host_.killTimer(kPresenceTimer);
    // The flag changes only together with the timer. If the renderer is gone, both are left as
    // they are.
    presenceTimerArmed_ = false;
  }
}

void HostControls::applySettings() {
  AppSettings settings;
  Logger::instance().setLevel(settings.data.loggingLevel);
  // Calling an empty std::function throws std::bad_function_call, hence the test before each hook.
  if (hooks_.setBetaChannel) hooks_.setBetaChannel(settings.data.betaChannel);
  // The log level and channel are applied in this process first. The message to the service has
  // only its type and carries none of the settings.
  if (bridge_.bridgeMode()) {
    (void)bridge_.send(net::makeServiceMessage(net::service_type::kUpdateSharedConfig));
  }
}

// The new URL is not used here. In bridge mode the service is notified and the user gets a status
// text; otherwise the bridge is asked to connect again.
void HostControls::applyServerChange(const std::string& /*signalingUrl*/) {
  if (bridge_.bridgeMode()) {
    QLOG(1, kBridgeTag, "Server URL changed — notifying service (restart may be needed)");
    (void)bridge_.send(net::makeServiceMessage(net::service_type::kUpdateSharedConfig));
    if (ui::UIRenderer* ui = this->ui()) {
      // The service takes its server from its own command line, never from this setting.
      ui->setStatusMessage(ui::tx(ui::Text::ServerSavedServiceKeepsItsOwn, 1),
                           ui::tx(ui::Text::ServerSavedServiceKeepsItsOwn, 0), 3);
    }
    return;
  }
  QLOG(1, kBridgeTag, "Server URL changed — reconnecting to service");
  bridge_.connect();
}

void HostControls::onUpdateButton() {
  if (hooks_.updateButton) hooks_.updateButton();
}

void HostControls::reportProblemFromHost() {
  if (hooks_.reportProblem) hooks_.reportProblem();
}

void HostControls::allowInputBlockAgain() {
  if (!bridge_.bridgeMode()) return;
  QLOG(1, kCaptureTag, "Host user allows viewers to block input again");
  (void)bridge_.send(net::makeAllowInputBlock());
}

void HostControls::onBridgeLost() {
  ui::UIRenderer* ui = this->ui();
  if (ui != nullptr) {
    // The sessions were the service's and ended with it: each row goes, its history record
    // gets its duration, and the session clock stops with the last one.
    std::vector<std::string> ended;
    // The IDs are copied first because removeSession takes rows out of activeSessions, which could
    // invalidate a loop running over it.
    for (const ui::ActiveSession& session : ui->activeSessions) ended.push_back(session.sessionId);
    for (const std::string& id : ended) {
      QLOG(1, kCaptureTag, "Bridge lost — session %s ended with it", id.c_str());
      ui->removeSession(id);
    }
    // Nobody reaches this device by its ID while the service is away.
    ui->setOwnId(std::string());
    ui->setStatusWarning("Service bridge unavailable", "Servis bağlantısı kurulamadı");
    // Nothing to allow while the service is away; it tells its state again on registration.
    ui->setInputBlockEscaped(false);
  }
  // Runs even without a renderer. No refusal is sent, since the bridge that would carry it is
  // gone; clearing the ID keeps a late click from answering an old request after a reconnect.
  if (!pendingRequest_.empty()) {
    QLOG(1, kCaptureTag, "Bridge lost — clearing stale approval request %s",
         pendingRequest_.c_str());
    pendingRequest_.clear();
    if (ui != nullptr) ui->dismissApprovalDialog();
  }
}

}  // namespace quendix::app
