/*
 * Shows a message box through SDL's own blocking call, translating the spec into SDL's structures
 * and the result back into a button id or `failed`.
 */
#include <SDL.h>

#include "platform/gui/MessageBox.h"

namespace quendix::platform::gui {

int showMessageBox(const MessageBoxSpec& spec, int failed) {
  std::vector<SDL_MessageBoxButtonData> buttons;
  buttons.reserve(spec.buttons.size());
  for (const MessageBoxButton& b : spec.buttons) {
    SDL_MessageBoxButtonData data{};
    if (b.isDefault) data.flags |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
    if (b.isCancel) data.flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
    data.buttonid = b.id;
    // Borrowed, not copied: the spec's strings must stay unchanged until SDL_ShowMessageBox
    // returns.
    data.text = b.text.c_str();
    buttons.push_back(data);
  }
  SDL_MessageBoxData box{};
  box.flags = spec.warning ? SDL_MESSAGEBOX_WARNING : SDL_MESSAGEBOX_INFORMATION;
  box.window = nullptr;
  box.title = spec.title.c_str();
  box.message = spec.message.c_str();
  box.numbuttons = static_cast<int>(buttons.size());
  box.buttons = buttons.data();
  int chosen = -1;
  // SDL reports -1 when the box is closed without a button, so a button with a negative id would
  // read as `failed` too.
  if (SDL_ShowMessageBox(&box, &chosen) != 0 || chosen < 0) return failed;
  return chosen;
}

}  // namespace quendix::platform::gui
