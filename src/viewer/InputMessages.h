#pragma once
// The viewer-to-host input messages of the "input" channel and the host's permission gate.
// Messages are compact JSON with sorted keys; the display index appears only for a further
// display (0 or more), never for the viewer window (-1).
#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace quendix::viewer {

struct InputModifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool meta = false;
};

// "keydown"/"keyup".
nlohmann::json keyMessage(bool down, uint32_t keyCode, const std::string& code,
                          const InputModifiers& mods);
// "mousedown"/"mouseup"; button 0 left, 1 middle, 2 right.
nlohmann::json mouseButtonMessage(bool down, int button, double normX, double normY,
                                  int displayIndex);
nlohmann::json mouseMoveMessage(double normX, double normY, int screenWidth, int screenHeight,
                                int displayIndex);
nlohmann::json scrollMessage(double deltaX, double deltaY, double normX, double normY,
                             int displayIndex);
nlohmann::json specialKeyMessage(const std::string& key);
nlohmann::json textInputMessage(const std::string& utf8);
nlohmann::json blockInputMessage(bool enable);

// What the host said about remote input. Written by the control worker, read by the window
// threads without a lock.
struct InputPermission {
  std::atomic<int64_t> overrideUntilMs{0};  // steady ms; the host's local user is active
  std::atomic<bool> permissionBurst{false};  // the host sends its grant after the start
  std::atomic<bool> grantReceived{false};
  std::atomic<bool> granted{false};

  void reset() {
    overrideUntilMs = 0;
    permissionBurst = false;
    grantReceived = false;
    granted = false;
  }
};

// True when key, mouse and text input may go to the host now.
bool canSendRemoteInput(const InputPermission& permission, int64_t nowSteadyMs);

}  // namespace quendix::viewer
