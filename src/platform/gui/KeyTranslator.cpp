/*
 * Turns SDL key events into Windows virtual keys in two steps. virtualKeyFromSdl is a stateless
 * mapping from scancode and keycode to one key code. KeyTranslator::translate calls it, adds the
 * modifier state and expands an AltGr key into a Ctrl and Alt pair. The one thing remembered
 * between events is whether that synthetic Ctrl is down, so events must be passed in the order
 * they happened.
 */
#include "platform/gui/KeyTranslator.h"

#include <SDL.h>

namespace quendix::platform::gui {

uint32_t virtualKeyFromSdl(int scancodeValue, int keycode, bool numLockOn, bool ctrlDown) {
  const auto scancode = static_cast<SDL_Scancode>(scancodeValue);
  if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z) {
    // On a French layout the key at the US Q position has keycode 'a' and gives 0x41. A Cyrillic
    // layout gives a keycode outside a..z, so the same key falls through to its position and gives
    // 0x51.
    if (keycode >= SDLK_a && keycode <= SDLK_z) return 0x41 + static_cast<uint32_t>(keycode - SDLK_a);
    return 0x41 + static_cast<uint32_t>(scancode - SDL_SCANCODE_A);
  }
  // SDL orders the digit row 1..9, 0.
  if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9) {
    // 1..9 become 0x31..0x39. 0 follows 9 in SDL's order but has the lowest virtual key, so the
    // switch below handles it.
    return 0x31 + static_cast<uint32_t>(scancode - SDL_SCANCODE_1);
  }
  if (scancode >= SDL_SCANCODE_F1 && scancode <= SDL_SCANCODE_F12) {
    return 0x70 + static_cast<uint32_t>(scancode - SDL_SCANCODE_F1);
  }
  // A range of its own: SDL's scancodes for F13..F24 do not follow on from F12, though the virtual
  // keys do (F12 is 0x7B, F13 0x7C).
  if (scancode >= SDL_SCANCODE_F13 && scancode <= SDL_SCANCODE_F24) {
    return 0x7C + static_cast<uint32_t>(scancode - SDL_SCANCODE_F13);
  }
  if (scancode >= SDL_SCANCODE_KP_1 && scancode <= SDL_SCANCODE_KP_9) {
    const int digit = 1 + (scancode - SDL_SCANCODE_KP_1);
    if (numLockOn) return 0x60 + static_cast<uint32_t>(digit);
    // Num Lock off: 1 End, 2 Down, 3 PageDown, 4 Left, 5 Clear, 6 Right, 7 Home, 8 Up, 9 PageUp.
    static constexpr uint32_t kNavigation[10] = {0x2D, 0x23, 0x28, 0x22, 0x25,
                                                 0x0C, 0x27, 0x24, 0x26, 0x21};
    // The digit is the index: keypad 7 gives 0x24 with Num Lock off and 0x67 with it on. Entry 0
    // is not read here because digit starts at 1; keypad 0 is a case of the switch.
    return kNavigation[digit];
  }
  switch (scancode) {
    case SDL_SCANCODE_0: return 0x30;
    case SDL_SCANCODE_RETURN: case SDL_SCANCODE_KP_ENTER: return 0x0D;
    case SDL_SCANCODE_ESCAPE: return 0x1B;
    case SDL_SCANCODE_BACKSPACE: return 0x08;
    case SDL_SCANCODE_TAB: return 0x09;
    case SDL_SCANCODE_SPACE: return 0x20;
    case SDL_SCANCODE_MINUS: return 0xBD;
    case SDL_SCANCODE_EQUALS: return 0xBB;
    case SDL_SCANCODE_LEFTBRACKET: return 0xDB;
    case SDL_SCANCODE_RIGHTBRACKET: return 0xDD;
    case SDL_SCANCODE_BACKSLASH: case SDL_SCANCODE_NONUSHASH: return 0xDC;
    case SDL_SCANCODE_SEMICOLON: return 0xBA;
    case SDL_SCANCODE_APOSTROPHE: return 0xDE;
    case SDL_SCANCODE_GRAVE: return 0xC0;
    case SDL_SCANCODE_COMMA: return 0xBC;
    case SDL_SCANCODE_PERIOD: return 0xBE;
    case SDL_SCANCODE_SLASH: return 0xBF;
    case SDL_SCANCODE_NONUSBACKSLASH: return 0xE2;
    case SDL_SCANCODE_CAPSLOCK: return 0x14;
    case SDL_SCANCODE_NUMLOCKCLEAR: return 0x90;
    case SDL_SCANCODE_SCROLLLOCK: return 0x91;
    case SDL_SCANCODE_PRINTSCREEN: return 0x2C;
    case SDL_SCANCODE_PAUSE: return ctrlDown ? 0x03 : 0x13;
    case SDL_SCANCODE_INSERT: return 0x2D;
    case SDL_SCANCODE_DELETE: return 0x2E;
    case SDL_SCANCODE_HOME: return 0x24;
    case SDL_SCANCODE_END: return 0x23;
    case SDL_SCANCODE_PAGEUP: return 0x21;
    case SDL_SCANCODE_PAGEDOWN: return 0x22;
    case SDL_SCANCODE_LEFT: return 0x25;
    case SDL_SCANCODE_UP: return 0x26;
    case SDL_SCANCODE_RIGHT: return 0x27;
    case SDL_SCANCODE_DOWN: return 0x28;
    case SDL_SCANCODE_KP_DIVIDE: return 0x6F;
    case SDL_SCANCODE_KP_MULTIPLY: return 0x6A;
    case SDL_SCANCODE_KP_MINUS: return 0x6D;
    case SDL_SCANCODE_KP_PLUS: return 0x6B;
    case SDL_SCANCODE_KP_0: return numLockOn ? 0x60 : 0x2D;
    case SDL_SCANCODE_KP_PERIOD: return numLockOn ? 0x6E : 0x2E;
    case SDL_SCANCODE_APPLICATION: return 0x5D;
    case SDL_SCANCODE_LSHIFT: return 0xA0;
    case SDL_SCANCODE_RSHIFT: return 0xA1;
    case SDL_SCANCODE_LCTRL: return 0xA2;
    case SDL_SCANCODE_RCTRL: return 0xA3;
    case SDL_SCANCODE_LALT: return 0xA4;
    case SDL_SCANCODE_RALT: return 0xA5;
    case SDL_SCANCODE_LGUI: return 0x5B;
    case SDL_SCANCODE_RGUI: return 0x5C;
    // 0 makes translate return no events for the key.
    default: return 0;
  }
}

}  // namespace quendix::platform::gui

namespace quendix::platform::gui {

std::vector<KeyEvent> KeyTranslator::translate(int scancode, int keycode, uint16_t sdlMod,
                                               bool down, bool repeat) {
  // While AltGr is held its synthetic Ctrl counts as down (Pause is then Break, as on Windows).
  const bool ctrlDown = (sdlMod & KMOD_CTRL) != 0 || altGrHeld_;
  const uint32_t vk = virtualKeyFromSdl(scancode, keycode, (sdlMod & KMOD_NUM) != 0, ctrlDown);
  // Leaves before altGrHeld_ can change, so an unmapped key does not disturb a held AltGr.
  if (vk == 0) return {};
  Modifiers modifiers{(sdlMod & KMOD_SHIFT) != 0, (sdlMod & KMOD_CTRL) != 0,
                      (sdlMod & KMOD_ALT) != 0, (sdlMod & KMOD_GUI) != 0};

  if (rightAltIsAltGr_ && scancode == SDL_SCANCODE_RALT) {
    // What a Windows keyboard sends for AltGr: a left Ctrl wrapped around the right Alt.
    constexpr uint32_t kLeftCtrl = 0xA2;
    if (down) {
      const bool first = !altGrHeld_;
      altGrHeld_ = true;
      // The Ctrl event comes before the Alt event, so on a first press it must not report the
      // right Alt yet. With nothing else held the pair is {Ctrl down: ctrl}, {Alt down: ctrl and
      // alt}.
      Modifiers beforeAlt = modifiers;
      beforeAlt.ctrl = true;
      // On the first press the right Alt is not down yet; on a repeat it is.
      beforeAlt.alt = first ? (sdlMod & KMOD_LALT) != 0 : true;
      modifiers.ctrl = modifiers.alt = true;
      // When SDL flags a press as a repeat but no synthetic Ctrl is held, as after reset(), both
      // events still carry the repeat flag.
      return {{kLeftCtrl, true, !first || repeat, beforeAlt}, {vk, true, repeat, modifiers}};
    }
    // The press was not seen, or reset() has forgotten it, so there is no synthetic Ctrl to let
    // go: only the right Alt goes up.
    if (!altGrHeld_) return {{vk, false, false, modifiers}};
    altGrHeld_ = false;
    Modifiers afterAlt = modifiers;
    afterAlt.ctrl = true;  // the synthetic Ctrl goes up last
    // The last event carries SDL's own state, so ctrl remains set there if a real Ctrl key is
    // still held.
    return {{vk, false, false, afterAlt}, {kLeftCtrl, false, false, modifiers}};
  }
  if (altGrHeld_) modifiers.ctrl = modifiers.alt = true;
  // A release is never marked as a repeat, whatever the caller passed.
  return {{vk, down, down && repeat, modifiers}};
}

}  // namespace quendix::platform::gui
