#pragma once
// The dispatcher of the host's control messages and the session state they announce.
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "foundation/LogLimit.h"
#include "platform/Clock.h"
#include "viewer/ControlHooks.h"
#include "viewer/DisplayTopology.h"
#include "viewer/ViewerUiSlots.h"

namespace quendix::viewer {

// The host's last "resolution-state".
struct ResolutionState {
  bool enabled = false;
  bool applied = false;
  bool restorable = false;
  bool ownerSession = false;
  bool canControlResolution = false;
  bool canRestoreResolution = false;
  std::string ownerViewerName;
  std::string hostPlatform;
  int32_t currentWidth = 0;
  int32_t currentHeight = 0;
  std::string currentUnits;
  int32_t requestedWidth = 0;
  int32_t requestedHeight = 0;
  std::string requestedUnits;
  std::string reason;
  std::string error;
};

// Handles one host control message at a time ("type" selects one of 25 handlers; a missing,
// empty or unknown type is ignored without a log line). handle() runs on the control worker
// thread only and never throws: a message that is not an object or holds a field of the wrong
// JSON type is logged ("Control message dropped: ...") and dropped without any state change,
// and so is one whose hook throws. The accessors are safe from any thread.
//
// The slots and the clock must outlive the handler; the hooks are copied.
// The host's answer to a "block-input" or "blank-screen" it did not carry out.
struct HostRefusal {
  std::string type;   // "block-input" or "blank-screen"
  std::string error;  // the host's reason, printable ASCII, at most kMaxRefusalError bytes
};

class ControlMessageHandler {
 public:
  using Hooks = ControlHooks;

  static constexpr size_t kMaxClipboardBytes = 131072;
  // Larger RTT reports are clamped: NACK and hold timing turn the RTT into int milliseconds.
  static constexpr double kMaxRttMs = 10000.0;
  // A "screen-info" size outside these bounds is ignored: the cursor is scaled by it.
  static constexpr int32_t kMinScreenSide = 16;
  static constexpr int32_t kMaxScreenSide = 16384;
  static constexpr size_t kMaxRefusalError = 160;
  // The host's reason when the viewer may not control input at all.
  static constexpr const char* kRefusedNoInput = "input not allowed";
  // The host's reason while its user has taken the input back, until blocking is allowed again.
  static constexpr const char* kRefusedTakenBack = "the host's user took the input back";

  ControlMessageHandler(const ViewerUiSlots& slots, Hooks hooks, const platform::Clock& clock);
  ControlMessageHandler(const ControlMessageHandler&) = delete;
  ControlMessageHandler& operator=(const ControlMessageHandler&) = delete;

  void handle(const nlohmann::json& message) noexcept;

  DisplayTopology& topology() { return topology_; }
  const DisplayTopology& topology() const { return topology_; }

  // Permission gates (GUI and file threads).
  [[nodiscard]] bool canSendRemoteInput() const;
  [[nodiscard]] bool isFileTransferAllowed() const;
  [[nodiscard]] bool initialPermissionBurst() const { return initialPermissionBurst_.load(); }
  // A host-local input override whose hold has passed: the gate reopened without a message,
  // so its change is announced as a message's would be (onInputPermission). Any thread; once
  // per override.
  void expireInputOverride();

  [[nodiscard]] int32_t remoteWidth() const { return remoteWidth_.load(); }
  [[nodiscard]] int32_t remoteHeight() const { return remoteHeight_.load(); }
  [[nodiscard]] std::string remotePlatform() const;
  [[nodiscard]] ResolutionState resolutionState() const;
  [[nodiscard]] bool matchResolutionOn() const { return matchResolutionOn_.load(); }
  // The viewer's own match-resolution requests also set it.
  void setMatchResolutionOn(bool on) { matchResolutionOn_ = on; }
  // The last refusal of "block-input" or "blank-screen" by the host, if any.
  [[nodiscard]] std::optional<HostRefusal> hostRefusal() const;
  // The standing refusals, at most one per type, oldest first. A refusal for want of input
  // rights ends when the host grants input again, one for the host's user's take-back when the
  // host allows blocking again (its override cleared).
  [[nodiscard]] std::vector<HostRefusal> hostRefusals() const;
  // The viewer asks for `type` anew: the host answers this request (only a refusal is
  // answered), so an earlier refusal of it no longer holds. Any thread.
  void dropHostRefusal(const std::string& type);
  [[nodiscard]] bool audioActive() const { return audioActive_.load(); }
  [[nodiscard]] bool videoPausedByHost() const {
    return videoPausedByHost_.load(std::memory_order_acquire);
  }
  [[nodiscard]] uint32_t transportEpoch() const { return transportEpoch_.load(); }
  [[nodiscard]] double smoothedRttMs() const { return smoothedRttMs_.load(); }
  [[nodiscard]] int32_t profileTier() const { return profileTier_.load(); }
  [[nodiscard]] int32_t profileKbps() const { return profileKbps_.load(); }
  [[nodiscard]] int32_t profileRttMs() const { return profileRttMs_.load(); }

  // Clipboard texts shared with the clipboard watcher: a local text equal to the last received
  // one is not sent back; a received text equal to the last sent one is our own echo.
  [[nodiscard]] std::string lastReceivedClipboard() const;
  void setLastSentClipboard(std::string text);
  void clearClipboardTexts();

 private:
  using Handler = void (ControlMessageHandler::*)(const nlohmann::json&);
  static Handler handlerFor(const std::string& type);

  void onAudioDevices(const nlohmann::json& m);
  void onAudioStarted(const nlohmann::json& m);
  void onAudioStopped(const nlohmann::json& m);
  void onHostCapabilities(const nlohmann::json& m);
  void onInputControl(const nlohmann::json& m);
  void onHostLocalInputOverride(const nlohmann::json& m);
  void onFileTransferPermission(const nlohmann::json& m);
  void onScreenInfo(const nlohmann::json& m);
  void onUseEncodedVideo(const nlohmann::json& m);
  void onPipelineReset(const nlohmann::json& m);
  void onViewPaused(const nlohmann::json& m);
  void onUdpEndpoint(const nlohmann::json& m);
  void onRttPing(const nlohmann::json& m);
  void onRttUpdate(const nlohmann::json& m);
  void onProbeAck(const nlohmann::json& m);
  void onProfileInfo(const nlohmann::json& m);
  void onUdpHostStats(const nlohmann::json& m);
  void onClipboardSync(const nlohmann::json& m);
  void onResolutionState(const nlohmann::json& m);
  void onControlReply(const nlohmann::json& m);
  void onDisplayList(const nlohmann::json& m) { topology_.handleDisplayList(m); }
  void onScreenSwitched(const nlohmann::json& m) { topology_.handleScreenSwitched(m); }
  void onMultimonitorActive(const nlohmann::json& m) { topology_.handleMultimonitorActive(m); }
  void onMultimonitorReady(const nlohmann::json& m) { topology_.handleMultimonitorReady(m); }
  void onRemoteCursor(const nlohmann::json& m) { topology_.handleRemoteCursor(m); }
  void onCursorStateSync(const nlohmann::json& m) { topology_.handleCursorStateSync(m); }

  const ViewerUiSlots& slots_;
  const Hooks hooks_;
  const platform::Clock& clock_;
  DisplayTopology topology_;

  std::atomic<bool> inputControlGranted_{true};
  std::atomic<bool> inputControlReceived_{false};
  std::atomic<int64_t> hostInputOverrideUntilMs_{0};  // steady ms; 0 = none
  std::atomic<bool> fileTransferEnabled_{true};
  std::atomic<bool> fileTransferPermissionReceived_{false};
  std::atomic<bool> initialPermissionBurst_{false};

  std::atomic<int32_t> remoteWidth_{0};
  std::atomic<int32_t> remoteHeight_{0};
  std::atomic<bool> matchResolutionOn_{false};
  std::atomic<bool> audioActive_{false};
  std::atomic<bool> videoPausedByHost_{false};
  std::atomic<uint32_t> transportEpoch_{0};
  std::atomic<double> smoothedRttMs_{0.0};
  std::atomic<int32_t> profileTier_{0};
  std::atomic<int32_t> profileKbps_{0};
  std::atomic<int32_t> profileRttMs_{0};

  // Lines the host's messages cause: an ignored "screen-info" size or "audio-started" and a
  // refused request once a second each; every other line within a budget a second.
  mutable SharedLogLimit screenRejectLog_;
  mutable SharedLogLimit audioRejectLog_;
  mutable SharedLogLimit refusalLog_;
  mutable SharedLogLimit hostLines_{LogLimit::kDefaultIntervalNs, 20};

  mutable std::mutex stateMutex_;  // remotePlatform_, resolutionState_ and hostRefusal_
  std::string remotePlatform_;
  ResolutionState resolutionState_;
  std::vector<HostRefusal> hostRefusals_;

  mutable std::mutex clipboardMutex_;
  std::string lastSentClipboard_;
  std::string lastReceivedClipboard_;
};

}  // namespace quendix::viewer
