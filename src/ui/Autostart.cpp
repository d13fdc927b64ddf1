/*
 * Switches starting at login on or off by writing or deleting one desktop entry file. setAutostart
 * takes the location from autostartPath and the contents from autostartEntry, and writes nothing
 * if the entry cannot be built.
 */
#include "ui/Autostart.h"

#include <filesystem>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/Paths.h"

namespace quendix::ui {

std::string autostartPath() {
  return platform::joinPath(platform::joinPath(platform::userConfigDirectory(), "autostart"),
                            "quendix.desktop");
}

bool autostartEntry(const std::string& exePath, std::string& entry) {
  if (exePath.empty()) return false;
  std::string quoted = "\"";
  for (char c : exePath) {
    if (c == '\n' || c == '\r') return false;
    switch (c) {
      // Inside a quoted argument these four take a backslash; the value's own escaping then
      // doubles every backslash once more.
      case '"': quoted += "\\\\\""; break;
      case '`': quoted += "\\\\`"; break;
      case '$': quoted += "\\\\$"; break;
      // One backslash in the path becomes four: reading the value halves them to two, and
      // unquoting the argument leaves one.
      case '\\': quoted += "\\\\\\\\"; break;
      case '%': quoted += "%%"; break;  // field codes start with "%"
      default: quoted += c; break;
    }
  }
  quoted += "\"";
  // Assigned only after the whole path has passed, so a refused path leaves the caller's string
  // untouched.
  entry = "[Desktop Entry]\nType=Application\nName=Quendix\nExec=" + quoted +
          "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return true;
}

bool setAutostart(bool enabled, const std::string& exePath) {
  std::string path = autostartPath();
  if (!enabled) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    // Success means the file is gone, so disabling a setting that was never enabled also succeeds.
    return !std::filesystem::exists(path, ignored);
  }
  std::string entry;
  if (!autostartEntry(exePath, entry)) return false;
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (!platform::makeDirectories(folder, 0700)) return false;
  return platform::writeFileAtomically(path, entry, 0600);
}

}  // namespace quendix::ui
