#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace quendix {

// The user's 29 settings as plain values. Default construction gives the defaults; the JSON
// key of each field is its name.
struct SettingsData {
  SettingsData();

  std::string serverHost;  // "" means the built-in host
  std::string serverPort;  // "" means "443"
  std::string proxyHost;
  std::string proxyPort;
  bool showRemoteCursor = false;
  bool matchRemoteResolution = false;
  bool multiMonitorSeparate = false;
  bool allowRemoteResolutionChange = false;
  bool clipboardSync = true;
  bool blockRemoteInput = false;
  bool audioStreaming = false;
  int32_t keyboardMode = 0;  // 0 translate keys, any other value sends key combinations
  bool unattendedEnabled = false;
  std::string unattendedPassword;  // clear text in memory, protected in the file
  bool autoLockOnDisconnect = false;
  bool blankScreenDuringSession = false;
  std::string ipWhitelist;
  std::string language;  // "tr" or "en"; the default follows the user's UI language
  bool startWithWindows = false;
  bool minimizeToTray = true;
  bool autoUpdate = true;
  bool betaChannel = false;
  int32_t loggingLevel = 1;  // 0 off, 1 basic, 2 verbose
  bool autoRecordSessions = false;
  std::string recordingSavePath;
  int32_t recordingDisplayIndex = -1;  // -1 (or an unknown index) is the primary display
  int32_t displayNameMode = 0;
  std::string nickname;  // "" shows the computer name
  std::string profilePicturePath;

  // Not a setting of its own: the stored "unattendedPassword" as it was in the file when it
  // could not be decrypted (key file lost or damaged, another user's file). While
  // `unattendedPassword` is "" it is written back unchanged, so a save never destroys it;
  // a new password replaces it. Clear both to remove the password.
  std::string keptProtectedPassword;

  // Not a setting either: the members of the file that are none of the 29 (a newer version's
  // settings), as the text of one JSON object, or "" when there are none. They are written
  // back unchanged beside the 29, so running this version never deletes them.
  std::string otherMembers;
};

// Applies the members of `value` to `data` in a fixed order, and keeps the other members in
// `otherMembers`. Not an object: nothing changes. A member of the wrong type throws the JSON
// library's type_error (callers catch it), possibly after earlier members were applied.
void settingsFromJson(const nlohmann::json& value, SettingsData& data);

// The 29 members and `otherMembers`; the password protected for the current user (or the
// kept blob, see `keptProtectedPassword`).
nlohmann::json settingsToJson(const SettingsData& data);

}  // namespace quendix
