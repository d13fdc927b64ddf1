#pragma once
// Key codes for the remote side: Windows virtual keys (the host injects those) mapped to W3C
// KeyboardEvent code texts, the rule that decides whether a key travels as a code or as typed
// text, and the per-session bookkeeping of the key, key-up and character procedures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quendix::viewer_windows {

enum class KeyboardMode : int {
  kTranslateKeys = 0,  // printable keys without Ctrl/Alt/Win travel as text
  kSendCombinations = 1,  // every key travels as its code
};

// The W3C code of a virtual key; empty for keys the host does not map.
std::string_view vkToCode(uint32_t vk);
// The code sent with a key event in the given mode; empty when the key arrives as text.
std::string_view remoteKeyName(uint32_t vk, KeyboardMode mode, bool ctrl, bool alt, bool meta);
bool isNumpadCode(std::string_view code);

struct Modifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool meta = false;
};

// One key event to send ("keydown"/"keyup").
struct KeyEvent {
  uint32_t keyCode = 0;
  std::string code;
  Modifiers mods;
};

// The key bookkeeping of one session. Used by the window that has the keyboard focus, on the
// GUI thread only.
class KeyBookkeeping {
 public:
  KeyboardMode mode = KeyboardMode::kTranslateKeys;

  // Key-down (also auto-repeat): records the code so that the key-up carries the same one.
  KeyEvent keyDown(uint32_t vk, const Modifiers& mods);
  // Key-up: the code recorded at key-down, or the code the key would have now.
  KeyEvent keyUp(uint32_t vk, const Modifiers& mods);
  // Typed text (one code point, UTF-8): the text to send, or nothing when the key already
  // travelled as a code or the text is a control character.
  std::optional<std::string> character(std::string_view utf8, uint32_t codePoint);

  [[nodiscard]] bool lastKeyHadCode() const { return lastKeyHadCode_; }
  [[nodiscard]] bool lastKeyWasNumpad() const { return lastKeyWasNumpad_; }
  [[nodiscard]] size_t pressedCount() const { return pressedKeys_.size(); }

 private:
  bool lastKeyHadCode_ = false;
  bool lastKeyWasNumpad_ = false;
  std::unordered_map<uint32_t, std::string> pressedKeys_;
};

// The releases sent when a session window loses the keyboard focus, in order: keyCode 0, every
// modifier flag false.
inline constexpr std::string_view kFocusLossReleases[] = {
    "ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight",
    "AltLeft",     "AltRight",     "MetaLeft",  "MetaRight"};

}  // namespace quendix::viewer_windows
