#pragma once
// Keyboard events of the window layer as Windows virtual keys: the host injects those, and
// the viewer's key tables are written in them.
#include <cstdint>
#include <vector>

namespace quendix::platform::gui {

// The virtual key for an SDL key event (`scancode` and `keycode` are SDL's values), or 0 when
// the key has no remote meaning. Letters follow the layout when it gives a Latin letter (so
// Ctrl+Z stays Ctrl+Z on other layouts); everything else is positional, US placement. Numpad
// keys act as navigation keys while Num Lock is off; Pause is Break (0x03) while Ctrl is down.
uint32_t virtualKeyFromSdl(int scancode, int keycode, bool numLockOn, bool ctrlDown);

struct Modifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool meta = false;
  bool operator==(const Modifiers&) const = default;
};

// One key transition as the remote side knows it. `vk` is side-specific (0xA0..0xA5 for the
// modifiers) and never 0: 0 is kept for the releases a focus loss makes up.
struct KeyEvent {
  uint32_t vk = 0;
  bool down = false;
  bool repeat = false;
  Modifiers modifiers;  // the state including this transition (Shift-down carries shift)
  bool operator==(const KeyEvent&) const = default;
};

// Turns SDL key events into KeyEvents. AltGr on layouts that have it arrives from the system as
// one key, while the remote side expects what a Windows keyboard sends: a left Ctrl followed by
// the right Alt. One translator per window (it remembers whether that synthetic Ctrl is down).
// Pure; GUI thread.
class KeyTranslator {
 public:
  // Whether the right Alt key is the layout's AltGr (ISO_Level3_Shift); the window layer asks
  // the X server at start and whenever the keymap changes.
  void setRightAltIsAltGr(bool altGr) { rightAltIsAltGr_ = altGr; }
  [[nodiscard]] bool rightAltIsAltGr() const { return rightAltIsAltGr_; }

  // `scancode`, `keycode` and `sdlMod` are SDL's values for the event. Empty for keys without a
  // virtual key. AltGr down gives {LCtrl down, RAlt down}, AltGr up {RAlt up, LCtrl up}; while it
  // is held every event reports ctrl and alt.
  [[nodiscard]] std::vector<KeyEvent> translate(int scancode, int keycode, uint16_t sdlMod,
                                                bool down, bool repeat);

  // Forgets a synthetic Ctrl still held (the window lost the keyboard; the owner sends its own
  // releases).
  void reset() { altGrHeld_ = false; }

 private:
  bool rightAltIsAltGr_ = false;
  bool altGrHeld_ = false;
};

}  // namespace quendix::platform::gui
