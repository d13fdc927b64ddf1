/*
 * Turns a pressed key into what the remote side receives: a code text, or an empty one when the
 * typed character is to go instead. vkToCode looks the key up, remoteKeyName lets the mode and the
 * modifiers decide whether that code is used, and KeyBookkeeping remembers the outcome per key. A
 * key-down has to be handled before the characters it produces, because character() relies on the
 * two flags that keyDown leaves behind.
 */
#include "viewer_windows/KeyMapping.h"

#include <array>

namespace quendix::viewer_windows {
namespace {

// Looked up by distance from the first key, so the entries must stay in the order of the virtual
// key numbers.
constexpr std::array<std::string_view, 26> kLetters = {
    "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI",
    "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR",
    "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
constexpr std::array<std::string_view, 10> kDigits = {"Digit0", "Digit1", "Digit2", "Digit3",
                                                      "Digit4", "Digit5", "Digit6", "Digit7",
                                                      "Digit8", "Digit9"};
constexpr std::array<std::string_view, 10> kNumpadDigits = {
    "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4",
    "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9"};
constexpr std::array<std::string_view, 12> kFunctionKeys = {
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};

// Keys that travel as codes in translate mode whatever the modifiers.
bool alwaysCode(uint32_t vk) {
  // Backspace, Tab, Enter and Escape type control characters, which character() drops, so without
  // a code they would be lost.
  if (vk == 0x08 || vk == 0x09 || vk == 0x0D || vk == 0x1B || vk == 0x90 || vk == 0x91) {
    return true;
  }
  // Space (0x20) is left out and so can arrive as text. The ranges reach further than vkToCode
  // does: 0x7C to 0x87 and 0x5D pass here but still get an empty code.
  if ((vk >= 0x10 && vk <= 0x14) || (vk >= 0x21 && vk <= 0x28) || (vk >= 0x2C && vk <= 0x2E) ||
      (vk >= 0x5B && vk <= 0x5D) || (vk >= 0x70 && vk <= 0x87) || (vk >= 0xA0 && vk <= 0xA5)) {
    return true;
  }
  return vk >= 0x60 && vk <= 0x6F && vk != 0x6C;
}

}  // namespace

std::string_view vkToCode(uint32_t vk) {
  // For example 0x43 gives index 2, "KeyC".
  if (vk >= 0x41 && vk <= 0x5A) return kLetters[vk - 0x41];
  if (vk >= 0x30 && vk <= 0x39) return kDigits[vk - 0x30];
  if (vk >= 0x60 && vk <= 0x69) return kNumpadDigits[vk - 0x60];
  if (vk >= 0x70 && vk <= 0x7B) return kFunctionKeys[vk - 0x70];
  switch (vk) {
    case 0x08: return "Backspace";
    case 0x09: return "Tab";
    case 0x0D: return "Enter";
    // The side-neutral key numbers count as the left key; the right one is told apart only when it
    // arrives under its own number, such as 0xA1.
    case 0x10: case 0xA0: return "ShiftLeft";
    case 0xA1: return "ShiftRight";
    case 0x11: case 0xA2: return "ControlLeft";
    case 0xA3: return "ControlRight";
    case 0x12: case 0xA4: return "AltLeft";
    case 0xA5: return "AltRight";
    case 0x13: return "Pause";
    case 0x14: return "CapsLock";
    case 0x1B: return "Escape";
    case 0x20: return "Space";
    case 0x21: return "PageUp";
    case 0x22: return "PageDown";
    case 0x23: return "End";
    case 0x24: return "Home";
    case 0x25: return "ArrowLeft";
    case 0x26: return "ArrowUp";
    case 0x27: return "ArrowRight";
    case 0x28: return "ArrowDown";
    case 0x2C: return "PrintScreen";
    case 0x2D: return "Insert";
    case 0x2E: return "Delete";
    case 0x5B: return "MetaLeft";
    case 0x5C: return "MetaRight";
    case 0x6A: return "NumpadMultiply";
    case 0x6B: return "NumpadAdd";
    case 0x6D: return "NumpadSubtract";
    case 0x6E: return "NumpadDecimal";
    case 0x6F: return "NumpadDivide";
    case 0x90: return "NumLock";
    case 0x91: return "ScrollLock";
    case 0xBA: return "Semicolon";
    case 0xBB: return "Equal";
    case 0xBC: return "Comma";
    case 0xBD: return "Minus";
    case 0xBE: return "Period";
    case 0xBF: return "Slash";
    case 0xC0: return "Backquote";
    case 0xDB: return "BracketLeft";
    case 0xDC: return "Backslash";
    case 0xDD: return "BracketRight";
    case 0xDE: return "Quote";
    case 0xE2: return "IntlBackslash";
    default: return {};
  }
}

std::string_view remoteKeyName(uint32_t vk, KeyboardMode mode, bool ctrl, bool alt, bool meta) {
  if (mode == KeyboardMode::kSendCombinations || alwaysCode(vk)) return vkToCode(vk);
  // A shortcut travels as a code; plain keys and AltGr (Ctrl+Alt without Win) arrive as text.
  const bool shortcut = (ctrl && (!alt || meta)) || (!ctrl && (alt || meta));
  // Ctrl+C gives "KeyC" and Alt+F gives "KeyF". Ctrl+Alt+Q gives an empty code, so that the AltGr
  // character is sent, while adding Win makes it a shortcut again.
  return shortcut ? vkToCode(vk) : std::string_view{};
}

bool isNumpadCode(std::string_view code) {
  for (const auto digit : kNumpadDigits) {
    if (code == digit) return true;
  }
  return code == "NumpadAdd" || code == "NumpadSubtract" || code == "NumpadMultiply" ||
         code == "NumpadDivide" || code == "NumpadDecimal";
}

KeyEvent KeyBookkeeping::keyDown(uint32_t vk, const Modifiers& mods) {
  KeyEvent event{vk, std::string(remoteKeyName(vk, mode, mods.ctrl, mods.alt, mods.meta)), mods};
  lastKeyHadCode_ = !event.code.empty();
  lastKeyWasNumpad_ = isNumpadCode(event.code);
  // An empty code is recorded too: if A goes down as text and Ctrl is pressed before A is
  // released, the key-up still carries no code instead of "KeyA".
  pressedKeys_[vk] = event.code;
  return event;
}

KeyEvent KeyBookkeeping::keyUp(uint32_t vk, const Modifiers& mods) {
  KeyEvent event{vk, {}, mods};
  if (auto it = pressedKeys_.find(vk); it != pressedKeys_.end()) {
    event.code = std::move(it->second);
    pressedKeys_.erase(it);
  } else {
    event.code = std::string(remoteKeyName(vk, mode, mods.ctrl, mods.alt, mods.meta));
  }
  return event;
}

std::optional<std::string> KeyBookkeeping::character(std::string_view utf8, uint32_t codePoint) {
  // In combination mode every character after a key with a code is dropped until a key
  // without one; a numpad digit drops exactly the one character it produced.
  if ((mode == KeyboardMode::kSendCombinations && lastKeyHadCode_) || lastKeyWasNumpad_) {
    lastKeyWasNumpad_ = false;
    return std::nullopt;
  }
  if (codePoint < 0x20 || utf8.empty()) return std::nullopt;
  return std::string(utf8);
}

}  // namespace quendix::viewer_windows
