#pragma once

#include <string>

// Texts composed by the Connection Request dialog.
namespace quendix::ui {

// "Accept (12s)" / "Kabul Et (12s)": Accept while the advertisement keeps it locked.
std::string acceptLockedText(int lockSeconds, int english);

}  // namespace quendix::ui
