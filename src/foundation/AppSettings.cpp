#include "foundation/AppSettings.h"

#include <nlohmann/json.hpp>

#include "foundation/Helpers.h"
#include "foundation/Logger.h"
#include "foundation/StoreFile.h"

namespace quendix {
namespace {
constexpr const char* kTag = "AppSettings";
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
  return file_.save(settingsToJson(data));
}

}  // namespace quendix
