#pragma once
// The main window's and the viewer sessions' own texts, English and Turkish, keyed by
// language.
#include <cstdint>
#include <string>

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
  kHostTurnedDown,
  kTooManyWrongPasswords,
  kHostBusy,
  kTooManyRequests,
  kServerFull,
  kRequestPending,
  kTryAgainLater,
  kConnectionRejected,
  kAccessDeniedWrongPassword,
  kCount,
};

// The text in English (`english` true) or Turkish.
const char* appText(AppText key, bool english);
// "Try again in 5 s" for the server's wait in milliseconds (minutes from two on), in English
// or Turkish; "Try again later" for a negative wait.
std::string tryAgainText(int64_t retryAfterMs, bool english);

}  // namespace quendix::app
