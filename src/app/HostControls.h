#pragma once
// The host side of the main window: what the UI's host slots do, the presence poll, the
// settings hooks and the handling of every message the service sends. In bridge mode each user
// action becomes a service message; nothing changes locally until the service answers. Without
// the bridge (viewer-only) the actions do nothing: the in-process host is not part of this
// program. GUI thread only.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quendix::platform {
class Clock;
}
namespace quendix::ui {
class UIRenderer;
class WindowHost;
}  // namespace quendix::ui

namespace quendix::app {

class ServiceBridge;

class HostControls {
 public:
  // The presence poll's timer on the main window and its period.
  static constexpr int kPresenceTimer = 9999;
  static constexpr int kPresencePeriodMs = 10000;

  // Work that other parts of the program own; each is called only when set.
  struct Hooks {
    std::function<void(bool beta)> setBetaChannel;  // the updater's channel
    std::function<void()> updateButton;             // the Updates page's button
    std::function<void()> reportProblem;            // the settings page's problem report
    // Shows a box to the host's user (caption, text); from a task of its own.
    std::function<void(const std::string& caption, const std::string& text)> notice;
  };

  // `ui` gives the renderer while it exists (null afterwards); `host` arms timer 9999.
  HostControls(ServiceBridge& bridge, std::function<ui::UIRenderer*()> ui, ui::WindowHost& host,
               Hooks hooks = {});

  // Fills the renderer's 14 host slots with the bodies below.
  void connectSlots(ui::UIRenderer& ui);

  // Per-viewer controls.
  void requestDisconnectViewer(const std::string& sessionId);
  void requestToggleInput(const std::string& sessionId);
  void requestToggleVideo(const std::string& sessionId);
  void requestToggleAudio(const std::string& sessionId);
  void requestToggleFileTransfer(const std::string& sessionId);

  // The Connection Request dialog's answers and its 30-second time-out (timer 2).
  void approveConnectionRequest();
  void rejectConnectionRequest();
  void approvalTimedOut();

  void disconnectAllViewers();
  void pollPresence();
  void updatePresencePolling(int page);
  void applySettings();
  void applyServerChange(const std::string& signalingUrl);
  void onUpdateButton();
  void reportProblemFromHost();
  // The Dashboard's "Allow input block again": asks the service to let viewers block input
  // again after the host user's escape chord. The button stays until the service confirms.
  void allowInputBlockAgain();

  // One message from the service (GUI thread, posted by the bridge's reader).
  void handleServiceMessage(const nlohmann::json& message);
  // The bridge's loss, as the GUI thread handles it.
  void onBridgeLost();

  [[nodiscard]] const std::string& pendingApprovalRequestId() const { return pendingRequest_; }
  [[nodiscard]] bool presenceTimerArmed() const { return presenceTimerArmed_; }
  // The partner IDs a poll asks for: newest first, each once, only device IDs (no names).
  // The box a "host-notice" shows (caption, text); nothing for a notice this GUI does not know.
  [[nodiscard]] static std::optional<std::pair<std::string, std::string>> hostNoticeText(
      const nlohmann::json& message, bool english);
  [[nodiscard]] static std::vector<std::string> presenceCodes(
      const std::vector<std::string>& partnerIdsNewestFirst);

 private:
  void sessionControl(const std::string& sessionId, const char* action);
  void answerRequest(bool approve);
  ui::UIRenderer* ui() const { return ui_ ? ui_() : nullptr; }

  void onState(const nlohmann::json& message);
  void onApprovalRequest(const nlohmann::json& message);
  void onApprovalDismissed(const nlohmann::json& message);
  void onPresenceResult(const nlohmann::json& message);
  void onViewerConnected(const nlohmann::json& message);
  void onViewerDisconnected(const nlohmann::json& message);
  void onViewerState(const nlohmann::json& message);
  void onViewerProfile(const nlohmann::json& message);
  void onInputBlockEscape(const nlohmann::json& message);
  void onHostNotice(const nlohmann::json& message);

  ServiceBridge& bridge_;
  std::function<ui::UIRenderer*()> ui_;
  ui::WindowHost& host_;
  Hooks hooks_;
  std::string pendingRequest_;
  bool presenceTimerArmed_ = false;
};

}  // namespace quendix::app
