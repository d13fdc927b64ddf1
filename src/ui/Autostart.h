#pragma once

#include <string>

// The "start with the system" setting on a Linux desktop: an XDG autostart entry that runs the
// program when the user logs in.
namespace quendix::ui {

// $XDG_CONFIG_HOME/autostart/quendix.desktop (or under ~/.config).
std::string autostartPath();

// The entry's text. The Exec value holds `exePath` as one quoted argument, escaped by the
// Desktop Entry rules (a path with blanks, quotes, "$", "%" or backslashes stays one argument
// and runs nothing else). Nothing when the path cannot be written there (a line break).
[[nodiscard]] bool autostartEntry(const std::string& exePath, std::string& entry);

// Writes the entry (enabled) or removes it (disabled); false when that failed.
[[nodiscard]] bool setAutostart(bool enabled, const std::string& exePath);

}  // namespace quendix::ui
