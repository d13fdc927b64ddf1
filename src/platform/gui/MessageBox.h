#pragma once
// A modal question with a few buttons, as a window of our own event loop: while it is up the
// loop goes on (tasks, timers, other windows painting), the input of its owner is dropped, and
// the call returns the answer. GUI thread only.
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/Window.h"

namespace quendix::platform::gui {

class EventLoop;

struct MessageBoxButton {
  int id = 0;
  std::string text;        // UTF-8
  bool isDefault = false;  // answered by Return
  bool isCancel = false;   // answered by Escape
};

struct MessageBoxSpec {
  std::string title;                      // UTF-8
  std::string message;                    // UTF-8, may span lines
  bool warning = false;                   // the warning sign; else the information sign
  std::vector<MessageBoxButton> buttons;  // left to right
};

// Shows the box centred on `owner` (the primary display when null) and runs `loop` nested
// until it is answered: Return chooses the default button, Escape the cancel button, a click
// (or Tab to a button and Space) any button. Keys, clicks and close requests reaching `owner`
// meanwhile are dropped, not delivered later; other windows keep working. With no owner, or
// while another modal window (a picker) is up, every other window's input is dropped instead.
// Returns the chosen button's id; `failed` when the box is closed without a button, the loop is
// told to quit meanwhile (the quit stays pending for the loop below), the box cannot be made,
// or another box is already up (one at a time; a box over a modal window that came up above
// it is the one exception).
[[nodiscard]] int showMessageBox(EventLoop& loop, const Window* owner, const MessageBoxSpec& spec,
                                 int failed);

// For tests: the topmost open box, its icon and buttons in its client pixels (buttons in the
// spec's order). Nothing when no box is up. GUI thread.
struct OpenMessageBox {
  Window* window = nullptr;
  bool warningIcon = false;
  Window::Rect icon;
  std::vector<Window::Rect> buttons;
};
[[nodiscard]] std::optional<OpenMessageBox> openMessageBox();

}  // namespace quendix::platform::gui
