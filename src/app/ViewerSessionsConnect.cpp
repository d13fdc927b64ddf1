// The connect's progress as the GUI thread handles it: the controller's status and error texts
// for the pending session, the reasons a connect ends (the server's, the user's, the countdown's)
// and a running session's silent host.
#include <algorithm>
#include <string>
#include <vector>

#include "app/AppTexts.h"
#include "app/ViewerSessions.h"
#include "foundation/ConnectionHistory.h"
#include "foundation/Logger.h"
#include "ui/UIRenderer.h"

namespace quendix::app {
namespace {

constexpr const char* kViewerTag = "Viewer";
constexpr const char* kTag = "Quendix";

}  // namespace

std::string ViewerSessions::translateStatus(const std::string& text, bool english) {
  static const struct {
    const char* controller;
    AppText text;
  } kStatus[] = {
      {"Connecting...", AppText::kConnecting},
      {"Waiting for host...", AppText::kWaitingForHost},
      {"Waiting for approval...", AppText::kWaitingForApproval},
      {"Authenticating...", AppText::kAuthenticating},
      {"Password required", AppText::kPasswordRequired},
      {"Approved — joining...", AppText::kApprovedJoining},
      {"Joining room...", AppText::kJoiningRoom},
      {"Reconnecting...", AppText::kReconnecting},
      {"Connected", AppText::kConnected},
      {viewer::ViewerController::kHostNotAnsweringStatus, AppText::kHostNotAnswering},
  };
  for (const auto& entry : kStatus) {
    if (text == entry.controller) return appText(entry.text, english);
  }
  return text;
}

void ViewerSessions::onViewerStatus(const msg::ViewerStatus& m) {
  const bool silence = m.text == viewer::ViewerController::kHostNotAnsweringStatus;
  if ((silence || m.text == "Connected") && m.session != pending_) {
    // A running session's host stopped answering, or answers again.
    ViewerSession* session = find(m.session);
    if (session == nullptr || !session->opened) return;
    const AppText said = silence ? AppText::kHostNotAnswering : AppText::kConnected;
    // Its own window says so too: the picture there stands still meanwhile.
    if (session->presentation) {
      session->presentation->setNotice(silence ? appText(said, english()) : std::string());
    }
    if (ui_ != nullptr) {
      ui_->setStatusMessage(appText(said, true), appText(said, false), silence ? 2 : 1);
    }
    return;
  }
  if (silence || ui_ == nullptr) return;  // not for the connecting dialog
  if (m.session != pending_ || pending_ == 0) return;
  const std::string text = translateStatus(m.text, english());
  QLOG(2, kViewerTag, "Connecting dialog: %s", text.c_str());
  ui_->setConnectingText(text);
  ui_->setStatusMessage(text, 0);
}

void ViewerSessions::onViewerError(const msg::ViewerError& m) {
  if (ui_ == nullptr || m.session != pending_ || pending_ == 0) return;
  ViewerSession* session = find(m.session);
  static const struct {
    const char* code;
    AppText text;
  } kKept[] = {{"host-offline", AppText::kDeviceOffline},
               {"room-not-found", AppText::kDeviceNotFound},
               {"rate-limited", AppText::kTooManyAttempts}};
  for (const auto& entry : kKept) {
    if (m.text != entry.code) continue;
    ui_->setConnectingText(appText(entry.text, english()));
    ui_->setConnectingError(true);
    // The line under Remote ID says what the dialog says.
    ui_->setStatusMessage(appText(entry.text, true), appText(entry.text, false), 2);
    // The dialog stays for its countdown; what ends it then is this reason.
    if (session != nullptr) session->keptError = entry.text;
    // No such device: the attempt is no connection to remember.
    if (session != nullptr && entry.text == AppText::kDeviceNotFound) forgetAttempt(*session);
    return;
  }
  // The connect is over. The signaling server was not reached or not trusted, refused the
  // session (too many viewers of this network wait to be let in, a back-off after a rejection
  // or wrong passwords, a busy host, a full server, a request already waiting) or ended it
  // unadmitted: nothing more comes of it, so the session and its connection to the server go
  // at once (`serverEnded`). Otherwise (the host's refusal, any other error) the session's own
  // end follows. `reached` tells whether the host was asked at all.
  static const struct {
    const char* code;
    AppText text;
    bool sayWhenAgain;
    bool reached;
    bool serverEnded;
  } kEnded[] = {
      {"server-unreachable", AppText::kServerUnreachable, false, false, true},
      {"certificate-refused", AppText::kCertificateRefused, false, false, true},
      {"too-many-sessions", AppText::kTooManyWaiting, false, false, true},
      {"admission-timeout", AppText::kNotLetInInTime, false, true, true},
      {"request-backoff", AppText::kHostTurnedDown, true, false, true},
      {"password-backoff", AppText::kTooManyWrongPasswords, true, true, true},
      {"host-busy", AppText::kHostBusy, true, false, true},
      {"too-many-requests", AppText::kTooManyRequests, true, false, true},
      {"server-full", AppText::kServerFull, true, false, true},
      {"request-pending", AppText::kRequestPending, true, false, true},
      {"Connection rejected", AppText::kConnectionRejected, false, true, false},
      {"Access denied — wrong password", AppText::kAccessDeniedWrongPassword, false, true, false}};
  std::string englishReason = m.text;
  std::string turkishReason = m.text;
  bool serverEnded = false;
  for (const auto& entry : kEnded) {
    if (m.text != entry.code) continue;
    englishReason = appText(entry.text, true);
    turkishReason = appText(entry.text, false);
    if (entry.sayWhenAgain) {
      englishReason += " — " + tryAgainText(m.retryAfterMs, true);
      turkishReason += " — " + tryAgainText(m.retryAfterMs, false);
    }
    // Nothing reached the partner: no connection to remember.
    if (session != nullptr && !entry.reached) forgetAttempt(*session);
    serverEnded = entry.serverEnded;
    break;
  }
  pending_ = 0;
  // Said where the user looks, over whatever page is open, until the user closes it.
  ui_->endConnectingDialog(englishReason, turkishReason);
  ui_->setStatusMessage(englishReason, turkishReason, 2);
  if (serverEnded) endSession(m.session);
}

void ViewerSessions::forgetAttempt(ViewerSession& session) {
  if (ui_ == nullptr || session.opened) return;
  std::vector<ConnectionRecord> records = ui_->connectionHistory.snapshot();
  const auto attempt = std::find_if(records.begin(), records.end(), [&](const auto& r) {
    return r.partnerId == session.partnerId && r.direction == "outgoing" &&
           r.timestamp == session.historyTimestamp;
  });
  if (attempt == records.end()) return;
  records.erase(attempt);
  ui_->connectionHistory.replaceRecords(std::move(records));
  session.connectedAt = 0;  // no record left to give a duration
  QLOG(1, kViewerTag, "Device %s not found — not kept in the history", session.partnerId.c_str());
}

void ViewerSessions::endSession(SessionId id) {
  ViewerSession* session = find(id);
  if (session == nullptr || !session->controller) return;
  session->controller->disconnect();
  destroyViewerSession(id);
}

void ViewerSessions::cancelOutgoingConnect() {
  QLOG(1, kTag, "User cancelled connection");
  if (ui_ != nullptr) {
    ui_->dismissConnectingDialog();
    ui_->setStatusMessage(appText(AppText::kConnectionCancelled, true),
                          appText(AppText::kConnectionCancelled, false), 2);
  }
  const SessionId target = pending_ != 0 ? pending_ : current_;
  pending_ = 0;
  endSession(target);
}

void ViewerSessions::connectTimedOut() {
  // The video started in time on the controller's thread; its news is on the way here, where
  // a starved GUI thread saw the countdown's end first.
  if (const ViewerSession* session = pending_ != 0 ? find(pending_) : nullptr;
      session != nullptr && session->videoStarted->load()) {
    return;
  }
  QLOG(1, kTag, "Connection timed out");
  const SessionId target = pending_ != 0 ? pending_ : current_;
  if (ui_ != nullptr) {
    // A reason the server gave while the dialog counted down is what ended the attempt.
    const ViewerSession* session = pending_ != 0 ? find(pending_) : nullptr;
    const AppText said = session != nullptr && session->keptError ? *session->keptError
                                                                  : AppText::kConnectionTimedOut;
    ui_->dismissConnectingDialog();
    ui_->setStatusMessage(appText(said, true), appText(said, false), 2);
  }
  pending_ = 0;
  endSession(target);
}

void ViewerSessions::submitPasswordFromPrompt(const std::string& password) {
  ViewerSession* session = find(pending_);
  if (session == nullptr || !session->controller) return;
  session->controller->submitPassword(password);
}

}  // namespace quendix::app
