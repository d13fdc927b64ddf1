#pragma once
// The messages of the service bridge, for both ends: each frame is a u32 little-endian body
// length and one JSON object in UTF-8 with "type", "version": 1 and the payload keys beside
// them. Readers take bodies of at most 1 MiB; everything read from the peer goes through the
// tolerant readers below, which give a default for a missing key or a key of another type.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quendix::net {

inline constexpr uint32_t kMaxServiceBody = 1048576;
inline constexpr size_t kServiceReadChunk = 65536;

namespace service_type {
// GUI to service.
inline constexpr const char* kGuiRegister = "gui-register";
inline constexpr const char* kUpdateSharedConfig = "update-shared-config";
inline constexpr const char* kSessionControl = "session-control";
inline constexpr const char* kApprovalResponse = "approval-response";
inline constexpr const char* kQueryPresence = "query-presence";
// The host's user allows "block-input" and "blank-screen" again after Ctrl+Alt+End.
inline constexpr const char* kAllowInputBlock = "allow-input-block";
// Service to GUI.
inline constexpr const char* kState = "state";
inline constexpr const char* kApprovalRequest = "approval-request";
inline constexpr const char* kApprovalDismissed = "approval-dismissed";
inline constexpr const char* kPresenceResult = "presence-result";
inline constexpr const char* kViewerConnected = "viewer-connected";
inline constexpr const char* kViewerDisconnected = "viewer-disconnected";
inline constexpr const char* kViewerState = "viewer-state";
inline constexpr const char* kViewerProfile = "viewer-profile";
inline constexpr const char* kConfigUpdated = "config-updated";
// "escaped": true after Ctrl+Alt+End at the host (viewers may not block or blank until the
// GUI sends "allow-input-block"), false once allowed again. Also sent on registration.
inline constexpr const char* kInputBlockEscape = "input-block-escape";
// Something the host's user must be told that no other message carries (a viewer refused by
// the IP whitelist, a workstation lock that failed).
inline constexpr const char* kHostNotice = "host-notice";
}  // namespace service_type

// A copy of `payload` (an object, or null for none) with "type" and "version": 1 set over any
// keys of those names. A payload of another kind is replaced by an empty object.
[[nodiscard]] nlohmann::json makeServiceMessage(std::string_view type,
                                                const nlohmann::json& payload = nullptr);
// Compact, keys sorted, non-ASCII as raw UTF-8 (bad UTF-8 replaced).
[[nodiscard]] std::string serviceMessageText(const nlohmann::json& message);
// The length prefix and the body in one buffer.
[[nodiscard]] std::vector<uint8_t> encodeServiceFrame(const nlohmann::json& message);

// Cuts the byte stream into messages. Bytes are appended as they arrive; take() answers one of
// three ways so that a dropped frame never hides the complete frames behind it. A body above
// the limit is skipped exactly, across later appends, and reading goes on after it.
class ServiceFrameCutter {
 public:
  enum class Result { kTaken, kDropped, kNeedMore };
  enum class DropReason { kNone, kTooLarge, kBadJson, kNotObject };

  explicit ServiceFrameCutter(uint32_t maxBody = kMaxServiceBody) : maxBody_(maxBody) {}

  void append(const uint8_t* data, size_t size);
  // kTaken with the next object in `out`; kDropped when one frame (or the head of an oversized
  // one) was consumed without a message; kNeedMore when the rest has not arrived.
  [[nodiscard]] Result take(nlohmann::json& out);
  void clear();

  [[nodiscard]] DropReason lastDropReason() const { return lastDrop_; }
  // The length field of the last oversized frame.
  [[nodiscard]] uint32_t lastTooLargeLength() const { return lastTooLarge_; }
  // Bytes held, not yet consumed (the benchmark and tests look at it).
  [[nodiscard]] size_t buffered() const { return buffer_.size() - offset_; }

 private:
  void compact();

  uint32_t maxBody_;
  std::vector<uint8_t> buffer_;
  size_t offset_ = 0;      // first byte not yet consumed
  uint64_t skipLeft_ = 0;  // body bytes of an oversized frame still to skip
  DropReason lastDrop_ = DropReason::kNone;
  uint32_t lastTooLarge_ = 0;
};

// Tolerant reads of one key: the default when `object` is not an object, the key is missing or
// holds another JSON type.
[[nodiscard]] std::string jsonString(const nlohmann::json& object, const char* key,
                                     const std::string& fallback = {});
[[nodiscard]] bool jsonBool(const nlohmann::json& object, const char* key, bool fallback = false);
// Integers only (a fraction or a string gives the default); clamped to int64.
[[nodiscard]] int64_t jsonInt(const nlohmann::json& object, const char* key, int64_t fallback = 0);
[[nodiscard]] int32_t jsonInt32(const nlohmann::json& object, const char* key,
                                int32_t fallback = 0);
// Any number.
[[nodiscard]] double jsonNumber(const nlohmann::json& object, const char* key,
                                double fallback = 0.0);
// "type" as a string; empty when missing or not a string.
[[nodiscard]] std::string serviceMessageType(const nlohmann::json& message);

// ---- Service to GUI, as read by the GUI.
struct ServiceStateMessage {
  std::string roomCode, deviceId, hostStatus;
  bool sessionActive = false, roomValid = false, recovering = false, signalingConnected = false;
};
struct ServiceAd {
  std::string id, title, imageUrl, clickUrl;
  int32_t durationSec = 0;
};
struct ApprovalRequestMessage {
  std::string requestId, viewerName, viewerCode, viewerAvatar;
  bool hasAd = false;  // only when "ad" is an object
  ServiceAd ad;
};
struct ApprovalDismissedMessage {
  std::string requestId, reason;
};
struct ViewerConnectedMessage {
  std::string sessionId, viewerName, viewerCode, viewerAvatar, connectionTimestamp;
  bool replay = false;
  int64_t connectedAtUnix = 0;
};
struct ViewerStateMessage {
  std::string sessionId;
  bool hasInputControl = false, videoPaused = false, audioMuted = false;
  bool fileTransferAllowed = true;
};
struct ViewerProfileMessage {
  std::string sessionId, profileName, connectionRoute;
  int32_t profileTier = 0;
  double profileMbps = 0.0;
  int32_t rttMs = 0;
};

// "notice" names what happened: one of the kNotice* codes; an unknown code is shown by no GUI.
inline constexpr const char* kNoticeViewerAddressRefused = "viewer-address-refused";
inline constexpr const char* kNoticeWorkstationLockFailed = "workstation-lock-failed";
struct HostNoticeMessage {
  std::string notice;
  std::string sessionId, viewerName;  // the viewer it is about, when one
  std::string detail;                 // the address refused, or why the lock failed
};

[[nodiscard]] ServiceStateMessage readServiceState(const nlohmann::json& message);
[[nodiscard]] ApprovalRequestMessage readApprovalRequest(const nlohmann::json& message);
[[nodiscard]] ApprovalDismissedMessage readApprovalDismissed(const nlohmann::json& message);
[[nodiscard]] ViewerConnectedMessage readViewerConnected(const nlohmann::json& message);
[[nodiscard]] std::string readViewerDisconnected(const nlohmann::json& message);
[[nodiscard]] ViewerStateMessage readViewerState(const nlohmann::json& message);
[[nodiscard]] ViewerProfileMessage readViewerProfile(const nlohmann::json& message);
[[nodiscard]] HostNoticeMessage readHostNotice(const nlohmann::json& message);
// "presence": partner id → online; non-boolean values are left out. Empty when not an object.
[[nodiscard]] std::vector<std::pair<std::string, bool>> readPresenceResult(
    const nlohmann::json& message);

// ---- Service to GUI, as built by the service.
[[nodiscard]] nlohmann::json makeStateMessage(const ServiceStateMessage& state);
[[nodiscard]] nlohmann::json makeApprovalRequest(const ApprovalRequestMessage& request);
[[nodiscard]] nlohmann::json makeApprovalDismissed(const std::string& requestId,
                                                   const std::string& reason);
[[nodiscard]] nlohmann::json makeViewerConnected(const ViewerConnectedMessage& viewer);
[[nodiscard]] nlohmann::json makeViewerDisconnected(const std::string& sessionId);
[[nodiscard]] nlohmann::json makeViewerState(const ViewerStateMessage& state);
[[nodiscard]] nlohmann::json makeViewerProfile(const ViewerProfileMessage& profile);
[[nodiscard]] nlohmann::json makeInputBlockEscape(bool escaped);
// "escaped"; false when missing or not a bool.
[[nodiscard]] bool readInputBlockEscape(const nlohmann::json& message);
[[nodiscard]] nlohmann::json makeHostNotice(const HostNoticeMessage& notice);

// ---- GUI to service.
struct ViewerPermissionsMessage {
  bool videoAllowed = false, audioAllowed = false, inputAllowed = false,
       fileTransferAllowed = false;
};
struct ApprovalResponseMessage {
  std::string requestId;
  bool approve = false;  // "decision" == "approve"; anything else rejects
  ViewerPermissionsMessage permissions;
};
struct SessionControlMessage {
  std::string sessionId, action;
};

[[nodiscard]] nlohmann::json makeGuiRegister(int64_t pid);
[[nodiscard]] nlohmann::json makeSessionControl(const std::string& sessionId,
                                                const std::string& action);
[[nodiscard]] nlohmann::json makeApprovalResponse(const ApprovalResponseMessage& response);
[[nodiscard]] nlohmann::json makeQueryPresence(const std::vector<std::string>& codes);
[[nodiscard]] nlohmann::json makeAllowInputBlock();

[[nodiscard]] int64_t readGuiRegisterPid(const nlohmann::json& message);
[[nodiscard]] SessionControlMessage readSessionControl(const nlohmann::json& message);
[[nodiscard]] ApprovalResponseMessage readApprovalResponse(const nlohmann::json& message);
// "codes": the strings of the array, at most `limit` of them; other values are left out.
[[nodiscard]] std::vector<std::string> readQueryPresence(const nlohmann::json& message,
                                                         size_t limit = 1000);

}  // namespace quendix::net
