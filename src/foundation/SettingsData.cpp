/*
 * Maps the settings struct to and from a JSON object, one member per field. Loading overwrites
 * just the fields whose keys are present, so the values already in the struct serve as defaults.
 * Keys outside the known list travel as text in otherMembers and are merged back on saving, before
 * the fields are written. The password alone is transformed on the way: loading decrypts it or
 * sets the unreadable blob aside, and saving encrypts it or writes that blob back.
 */
#include "foundation/SettingsData.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "foundation/Helpers.h"
#include "foundation/Numeric.h"
#include "foundation/ProtectedSettings.h"

namespace quendix {
namespace {

using nlohmann::json;

// An absent key leaves the field as it was. A key that is present with another type, null
// included, makes get throw, which ends the whole load at that member.
void readString(const json& value, const char* key, std::string& field) {
  auto it = value.find(key);
  if (it != value.end()) field = it->get<std::string>();
}

// Strict, unlike readInt32: a number such as 1 is not taken as true but throws.
void readBool(const json& value, const char* key, bool& field) {
  auto it = value.find(key);
  if (it != value.end()) field = it->get<bool>();
}

// Any number (a fraction dropped toward zero) or a boolean. Values beyond int32 are clamped:
// converting them unchecked is undefined for floating point and wraps for integers.
void readInt32(const json& value, const char* key, int32_t& field) {
  auto it = value.find(key);
  if (it == value.end()) return;
  // Floating-point values are handled first so that they are clamped before conversion: 2.9
  // becomes 2 and 1e12 becomes 2147483647.
  if (it->is_number_float()) {
    field = saturateCast<int32_t>(it->get<double>());
  } else if (auto whole = jsonInteger<int32_t>(*it)) {
    field = *whole;
  } else {
    field = it->get<int32_t>();  // true 1, false 0; other types throw "type must be number"
  }
}

// The members settingsFromJson reads; every other member is kept as it stands.
constexpr std::string_view kKnownKeys[] = {
    "serverHost",
    "serverPort",
    "proxyHost",
    "proxyPort",
    "showRemoteCursor",
    "matchRemoteResolution",
    "multiMonitorSeparate",
    "allowRemoteResolutionChange",
    "clipboardSync",
    "blockRemoteInput",
    "audioStreaming",
    "keyboardMode",
    "unattendedEnabled",
    "unattendedPassword",
    "autoLockOnDisconnect",
    "blankScreenDuringSession",
    "ipWhitelist",
    "language",
    "startWithWindows",
    "autoUpdate",
    "betaChannel",
    "minimizeToTray",
    "loggingLevel",
    "autoRecordSessions",
    "recordingSavePath",
    "recordingDisplayIndex",
    "displayNameMode",
    "nickname",
    "profilePicturePath",
};
// A new setting needs an entry in the list, this count, a read in settingsFromJson and a write in
// settingsToJson. A key that is listed but neither read nor written would disappear from the file
// at the next save, since the list keeps it out of otherMembers.
static_assert(std::size(kKnownKeys) == 29);

bool isKnownKey(std::string_view key) {
  return std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) != std::end(kKnownKeys);
}

}  // namespace

// The language is the one default found at run time; the others are initializers in the struct.
SettingsData::SettingsData() : language(defaultUiLanguage()) {}

void settingsFromJson(const json& value, SettingsData& data) {
  if (!value.is_object()) return;
  readString(value, "serverHost", data.serverHost);
  readString(value, "serverPort", data.serverPort);
  readString(value, "proxyHost", data.proxyHost);
  readString(value, "proxyPort", data.proxyPort);
  readBool(value, "showRemoteCursor", data.showRemoteCursor);
  readBool(value, "matchRemoteResolution", data.matchRemoteResolution);
  readBool(value, "multiMonitorSeparate", data.multiMonitorSeparate);
  readBool(value, "allowRemoteResolutionChange", data.allowRemoteResolutionChange);
  readBool(value, "clipboardSync", data.clipboardSync);
  readBool(value, "blockRemoteInput", data.blockRemoteInput);
  readBool(value, "audioStreaming", data.audioStreaming);
  readInt32(value, "keyboardMode", data.keyboardMode);
  readBool(value, "unattendedEnabled", data.unattendedEnabled);
  auto password = value.find("unattendedPassword");
  if (password != value.end()) {
    std::string stored = password->get<std::string>();
    // Exactly one outcome is recorded. Clear text "abc" fills unattendedPassword and empties
    // keptProtectedPassword; an "ENC:" value that cannot be turned back empties the password and
    // is kept as it was read. Both fields are assigned each time, so nothing from an earlier load
    // lingers.
    std::optional<std::string> clear = tryUnprotectSetting(stored);
    data.unattendedPassword = clear.value_or(std::string());
    data.keptProtectedPassword = clear ? std::string() : std::move(stored);
  }
  readBool(value, "autoLockOnDisconnect", data.autoLockOnDisconnect);
  readBool(value, "blankScreenDuringSession", data.blankScreenDuringSession);
  readString(value, "ipWhitelist", data.ipWhitelist);
  readString(value, "language", data.language);
  readBool(value, "startWithWindows", data.startWithWindows);
  readBool(value, "autoUpdate", data.autoUpdate);
  readBool(value, "betaChannel", data.betaChannel);
  readBool(value, "minimizeToTray", data.minimizeToTray);
  readInt32(value, "loggingLevel", data.loggingLevel);
  readBool(value, "autoRecordSessions", data.autoRecordSessions);
  readString(value, "recordingSavePath", data.recordingSavePath);
  readInt32(value, "recordingDisplayIndex", data.recordingDisplayIndex);
  readInt32(value, "displayNameMode", data.displayNameMode);
  readString(value, "nickname", data.nickname);
  readString(value, "profilePicturePath", data.profilePicturePath);
  // Collected afresh on each load, so members kept from an earlier file are replaced, not merged.
  // This comes last: if a read above throws, otherMembers still holds its previous text.
  json others = json::object();
  for (const auto& [key, member] : value.items()) {
    if (!isKnownKey(key)) others[key] = member;
  }
  // The replacing handler keeps invalid UTF-8 in an unknown member from throwing here.
  data.otherMembers =
      others.empty() ? std::string() : others.dump(-1, ' ', false, json::error_handler_t::replace);
}

json settingsToJson(const SettingsData& data) {
  json j = json::object();
  if (!data.otherMembers.empty()) {
    // Filled by settingsFromJson; text that is not one JSON object is not written.
    json others = json::parse(data.otherMembers, nullptr, false);
    if (others.is_object()) {
      for (auto& [key, member] : others.items()) {
        // Skipping known keys leaves the struct's fields as the sole source for them, whatever
        // otherMembers contains.
        if (!isKnownKey(key)) j[key] = std::move(member);
      }
    }
  }
  // The order of these assignments does not show in the result, because the JSON library's default
  // object type sorts its keys.
  j["serverHost"] = data.serverHost;
  j["serverPort"] = data.serverPort;
  j["proxyHost"] = data.proxyHost;
  j["proxyPort"] = data.proxyPort;
  j["showRemoteCursor"] = data.showRemoteCursor;
  j["matchRemoteResolution"] = data.matchRemoteResolution;
  j["multiMonitorSeparate"] = data.multiMonitorSeparate;
  j["allowRemoteResolutionChange"] = data.allowRemoteResolutionChange;
  j["clipboardSync"] = data.clipboardSync;
  j["blockRemoteInput"] = data.blockRemoteInput;
  j["audioStreaming"] = data.audioStreaming;
  j["keyboardMode"] = data.keyboardMode;
  j["unattendedEnabled"] = data.unattendedEnabled;
  // A password in memory wins over a kept blob. With no password, the kept blob is written as it
  // stands, without being protected a second time; with neither, protectSetting returns "" and the
  // member is written empty.
  j["unattendedPassword"] = data.unattendedPassword.empty() && !data.keptProtectedPassword.empty()
                                ? data.keptProtectedPassword
                                : protectSetting(data.unattendedPassword);
  j["autoLockOnDisconnect"] = data.autoLockOnDisconnect;
  j["blankScreenDuringSession"] = data.blankScreenDuringSession;
  j["ipWhitelist"] = data.ipWhitelist;
  j["language"] = data.language;
  j["startWithWindows"] = data.startWithWindows;
  j["minimizeToTray"] = data.minimizeToTray;
  j["autoUpdate"] = data.autoUpdate;
  j["betaChannel"] = data.betaChannel;
  j["loggingLevel"] = data.loggingLevel;
  j["autoRecordSessions"] = data.autoRecordSessions;
  j["recordingSavePath"] = data.recordingSavePath;
  j["recordingDisplayIndex"] = data.recordingDisplayIndex;
  j["displayNameMode"] = data.displayNameMode;
  j["nickname"] = data.nickname;
  j["profilePicturePath"] = data.profilePicturePath;
  return j;
}

}  // namespace quendix
