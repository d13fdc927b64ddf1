#pragma once
// A modal question with a few buttons, shown by the system (SDL's message box). GUI thread; it
// blocks until the user answers, while the loop's posted tasks wait.
#include <string>
#include <vector>

namespace quendix::platform::gui {

struct MessageBoxButton {
  int id = 0;
  std::string text;        // UTF-8
  bool isDefault = false;  // answered by Return
  bool isCancel = false;   // answered by Escape
};

struct MessageBoxSpec {
  std::string title;    // UTF-8
  std::string message;  // UTF-8, may span lines
  bool warning = false;
  std::vector<MessageBoxButton> buttons;  // left to right
};

// The id of the button chosen; `failed` when the box could not be shown or was closed
// without a button.
[[nodiscard]] int showMessageBox(const MessageBoxSpec& spec, int failed);

}  // namespace quendix::platform::gui
