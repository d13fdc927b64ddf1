#pragma once
// The viewer-to-host input messages of the "input" channel (the permission gate lives with
// the host-announced state in ControlMessageHandler).
// Messages are compact JSON with sorted keys; the display index appears only for a further
// display (0 or more), never for the viewer window (-1).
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

}  // namespace quendix::viewer
