#pragma once

#include <mutex>
#include <string>

#include "foundation/SettingsData.h"
#include "foundation/StoreFile.h"

namespace quendix {

// "settings.json" in the per-user data folder. Each user of the settings constructs its own
// object for fresh values; only the UI's object saves. Loads on construction and never fails:
// any problem gives the defaults (a file that did not load is set aside at the next save).
class AppSettings {
 public:
  AppSettings();

  // Replaces `data` with the file's values, or the defaults. Takes the object's lock.
  void load();
  // Writes `data`. False when the file was left as it was (folder or write failure); callers
  // may ignore it. Takes the object's lock.
  bool save();

  // A copy of `data` taken under the lock: how any thread but the owner's reads the values.
  [[nodiscard]] SettingsData snapshot() const;

  std::string filePath() const { return file_.path(); }
  const std::string& dataDir() const { return file_.dir(); }

  // The current values. The owner's thread reads and writes them directly, without the lock;
  // load() replaces them under it. Other threads read through snapshot().
  SettingsData data;

 private:
  mutable std::mutex mutex_;
  StoreFile file_;
};

}  // namespace quendix
