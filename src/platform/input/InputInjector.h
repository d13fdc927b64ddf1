#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quendix::platform {

// Synthesised keyboard and pointer input for the host's display. One owner thread; every call
// returns false when the display refused it or the input makes no sense (an unknown key code).
class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Absolute pointer position in screen (root window) pixels.
  virtual bool moveTo(int x, int y) = 0;
  // button 0 left, 1 middle, 2 right.
  virtual bool button(int button, bool down) = 0;
  // Wheel notches: negative rolls away from the user (scrolls up), positive towards the user.
  virtual bool wheel(int notches) = 0;
  // A physical key named by its W3C code ("KeyA", "ShiftLeft", ...).
  virtual bool key(std::string_view code, bool down) = 0;
  // Types UTF-8 text as characters, whatever the keyboard layout has on its keys.
  virtual bool typeText(std::string_view utf8) = 0;
  // Lets go of every key and button this injector holds down (a viewer that leaves mid-press).
  virtual void releaseAll() = 0;
};

// XTest on the X display named by `display` ("" = $DISPLAY). nullptr with `error` set when the
// display cannot be opened or lacks the XTEST extension.
[[nodiscard]] std::unique_ptr<InputInjector> openXInputInjector(const std::string& display,
                                                                std::string& error);

// W3C key code → Linux input key number (X key codes are these plus 8); 0 when unknown.
[[nodiscard]] uint16_t linuxKeyForCode(std::string_view code);

}  // namespace quendix::platform
