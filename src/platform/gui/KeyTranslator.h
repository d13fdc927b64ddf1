#pragma once
// Keyboard events of the window layer as Windows virtual keys: the host injects those, and
// the viewer's key tables are written in them.
#include <cstdint>

namespace quendix::platform::gui {

// The virtual key for an SDL key event (`scancode` and `keycode` are SDL's values), or 0 when
// the key has no remote meaning. Letters follow the layout when it gives a Latin letter (so
// Ctrl+Z stays Ctrl+Z on other layouts); everything else is positional, US placement. Numpad
// keys act as navigation keys while Num Lock is off; Pause is Break (0x03) while Ctrl is down.
uint32_t virtualKeyFromSdl(int scancode, int keycode, bool numLockOn, bool ctrlDown);

}  // namespace quendix::platform::gui
