#include "foundation/AppSettings.h"

#include <nlohmann/json.hpp>

#include "foundation/Helpers.h"
#include "foundation/Logger.h"
#include "foundation/PasswordStrength.h"
#include "foundation/StoreFile.h"

namespace quendix {
namespace {
constexpr const char* kTag = "AppSettings";

// A new unattended password that is too weak is not stored: the stored one (or none) stays.
// A weak password the file already holds, from a version that took it, is saved as it is.
// The device's 9-digit ID needs no name here: digits only under 10 are refused anyway.
void keepStoredPasswordOverWeakOne(const StoreFile& file, SettingsData& data) {
  const PasswordWeakness weakness = unattendedPasswordWeakness(data.unattendedPassword);
  if (weakness == PasswordWeakness::kNone) return;
  SettingsData stored;
  if (std::optional<std::string> text = readWholeFile(file.path())) {
    try {
      settingsFromJson(parseStoreText(*text), stored);
    } catch (...) {
      stored = SettingsData();
    }
  }
  if (unattendedPasswordMayReplace(data.unattendedPassword, stored.unattendedPassword)) return;
  QLOG(1, kTag, "save() \u2014 new unattendedPassword refused (%s); the stored one is kept",
       passwordWeaknessName(weakness));
  data.unattendedPassword = stored.unattendedPassword;
  data.keptProtectedPassword = stored.keptProtectedPassword;
}

}  // namespace

AppSettings::AppSettings() : file_(appDataDir(), "settings.json", kTag) {
  QLOG(2, kTag, "constructor start");
  QLOG(2, kTag, "dataDir=%s", file_.dir().c_str());
  QLOG(2, kTag, "filePath=%s", file_.path().c_str());
  QLOG(2, kTag, "calling load()...");
  load();
  QLOG(2, kTag, "constructor done");
}

void AppSettings::load() {
  QLOG(2, kTag, "load() \u2014 acquiring mutex");
  std::lock_guard lock(mutex_);
  QLOG(2, kTag, "load() \u2014 setting defaults");
  data = SettingsData();
  QLOG(2, kTag, "load() \u2014 opening %s", file_.path().c_str());
  std::optional<std::string> text = readWholeFile(file_.path());
  if (!text) {
    QLOG(2, kTag, "load() \u2014 file not found, using defaults");
    return;
  }
  try {
    QLOG(2, kTag, "load() \u2014 parsing JSON");
    nlohmann::json value = parseStoreText(*text);
    QLOG(2, kTag, "load() \u2014 applying settings");
    SettingsData fresh;
    settingsFromJson(value, fresh);
    data = std::move(fresh);
    if (!data.keptProtectedPassword.empty()) {
      QLOG(1, kTag, "load() \u2014 unattendedPassword cannot be decrypted; kept as stored");
    }
    // An array or a bare value holds no settings; keep it rather than overwrite it silently.
    if (!value.is_object()) {
      QLOG(1, kTag, "load() \u2014 not a JSON object, using defaults");
      file_.keepAside(std::move(*text));
    }
  } catch (const std::exception& e) {
    QLOG(1, kTag, "load() \u2014 parse error: %s", e.what());
    data = SettingsData();
    file_.keepAside(std::move(*text));
  } catch (...) {
    QLOG(1, kTag, "load() \u2014 unknown parse error");
    data = SettingsData();
    file_.keepAside(std::move(*text));
  }
  QLOG(2, kTag, "load() done");
}

SettingsData AppSettings::snapshot() const {
  std::lock_guard lock(mutex_);
  return data;
}

bool AppSettings::save() {
  std::lock_guard lock(mutex_);
  keepStoredPasswordOverWeakOne(file_, data);
  return file_.save(settingsToJson(data));
}

}  // namespace quendix
