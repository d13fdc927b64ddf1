#pragma once

#include <string>

// Every user-visible text of the main window in Turkish and English, in one table keyed by
// language. Composed texts (counts, countdowns) are small functions beside the table.
namespace quendix::ui {

enum class Text {
  NavDashboard,
  NavRecent,
  NavSessionLog,
  NavAddressBook,
  NavSecurity,
  NavSettings,
  NavIdentity,
  NavMyAccount,
  NavUpdates,
  NavAbout,
  StateConnected,
  StateOnline,
  StateConnecting,
  ThisDevice,
  YourId,
  Copied,
  Copy,
  RemoteDevice,
  ConnectRemotely,
  RemoteId,
  Connect,
  ActiveSessions,
  NoActiveSessions,
  EnterRemoteId,
  IdMustBe9Digits,
  CannotConnectToOwnId,
  Connecting,
  Authenticating,
  ConnectedStreaming,
  ReadyForConnection,
  EnterPassword,
  WrongPassword,
  Password,
  Cancel,
  AutoRejectIn,
  SelectRecordingFolder,
  // Connection Request dialog.
  ConnectionRequest,
  WantsToConnect,
  Reject,
  Accept,
  SelectProfilePicture,
  kCount,
};

// The text for `english` (1 English, 0 Turkish).
const char* tx(Text key, int english);
// The Turkish and English forms, for tests that walk the table.
const char* textTurkish(Text key);
const char* textEnglish(Text key);

// Language-independent texts.
inline constexpr const char* kWindowTitle = "Quendix Viewer";
inline constexpr const char* kBrandText = "QUENDIX";
inline constexpr const char* kVersionText = "Version 1.0.26 (Build 585)";

// "ACTIVE SESSIONS (3)"; the bare header for 0.
std::string activeSessionsHeader(size_t count, int english);
// "Auto-reject in 12s" / "Otomatik red: 12s".
std::string autoRejectText(int remainingSeconds, int english);

}  // namespace quendix::ui
