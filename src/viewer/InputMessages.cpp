/*
 * Builds the JSON objects for keyboard, pointer, text and input-blocking events. The functions
 * keep no state and send nothing; the caller gets the object and passes it on.
 */
#include "viewer/InputMessages.h"

namespace quendix::viewer {

using nlohmann::json;

json keyMessage(bool down, uint32_t keyCode, const std::string& code,
                const InputModifiers& mods) {
  // The braces make an object because each inner list is a pair that starts with a string. The
  // order written here does not matter, as the default json object sorts its keys.
  return json{{"type", down ? "keydown" : "keyup"}, {"keyCode", keyCode}, {"code", code},
              {"shiftKey", mods.shift},             {"ctrlKey", mods.ctrl},
              {"altKey", mods.alt},                 {"metaKey", mods.meta}};
}

json mouseButtonMessage(bool down, int button, double normX, double normY, int displayIndex) {
  json message{{"type", down ? "mousedown" : "mouseup"},
               {"button", button},
               {"normalX", normX},
               {"normalY", normY}};
  // Index 0 is a real display and is written; a negative index leaves the field out.
  if (displayIndex >= 0) message["displayIndex"] = displayIndex;
  return message;
}

json mouseMoveMessage(double normX, double normY, int screenWidth, int screenHeight,
                      int displayIndex) {
  json message{{"type", "mousemove"},
               {"normalX", normX},
               {"normalY", normY},
               {"screenWidth", screenWidth},
               {"screenHeight", screenHeight}};
  if (displayIndex >= 0) message["displayIndex"] = displayIndex;
  return message;
}

json scrollMessage(double deltaX, double deltaY, double normX, double normY, int displayIndex) {
  json message{{"type", "scroll"},
               {"deltaX", deltaX},
               {"deltaY", deltaY},
               {"normalX", normX},
               {"normalY", normY}};
  if (displayIndex >= 0) message["displayIndex"] = displayIndex;
  return message;
}

json specialKeyMessage(const std::string& key) { return json{{"type", "special-key"}, {"key", key}}; }

// The bytes are stored unchecked. With nlohmann's default error handler, invalid UTF-8 throws at
// dump(), not here.
json textInputMessage(const std::string& utf8) {
  return json{{"type", "text-input"}, {"text", utf8}};
}

json blockInputMessage(bool enable) { return json{{"type", "block-input"}, {"enable", enable}}; }

}  // namespace quendix::viewer
