#pragma once
// The main window's and the viewer sessions' own texts, English and Turkish, keyed by
// language.
namespace quendix::app {

enum class AppText {
  kConnecting,
  kWaitingForHost,
  kWaitingForApproval,
  kAuthenticating,
  kPasswordRequired,
  kApprovedJoining,
  kJoiningRoom,
  kReconnecting,
  kConnected,
  kDeviceOffline,
  kDeviceNotFound,
  kTooManyAttempts,
  kDisconnected,
  kConnectionCancelled,
  kConnectionTimedOut,
  kViewerOnlyMode,
  kBridgeUnavailable,
  kRefusedByWhitelist,
  kHostNotAnswering,
  kServerUnreachable,
  kCertificateRefused,
  kTooManyWaiting,
  kNotLetInInTime,
  kCount,
};

// The text in English (`english` true) or Turkish.
const char* appText(AppText key, bool english);

}  // namespace quendix::app
