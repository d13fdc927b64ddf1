/*
 * Passes the menu's calls on to the real controller and keeps no state of its own, so each answer
 * is the controller's at that moment. Permissions come from its control message handler and the
 * two remote switches from its session settings. Blocking input and sending keys go through the
 * free functions of RemoteInput, the rest straight to the controller.
 */
#include "viewer_windows/MenuControllerAdapter.h"

#include "viewer/ViewerController.h"
#include "viewer_windows/RemoteInput.h"
#include "viewer_windows/SessionMenu.h"

namespace quendix::viewer_windows {

bool ControllerMenuTarget::connected() const { return c_.connected(); }
bool ControllerMenuTarget::canSendRemoteInput() const {
  return c_.controlMessages().canSendRemoteInput();
}
bool ControllerMenuTarget::isFileTransferAllowed() const {
  return c_.controlMessages().isFileTransferAllowed();
}
bool ControllerMenuTarget::matchResolutionOn() const { return c_.matchResolutionOn(); }
void ControllerMenuTarget::setMatchResolution(bool on) { c_.setMatchResolution(on); }
bool ControllerMenuTarget::showRemoteCursor() const { return c_.showRemoteCursor(); }
void ControllerMenuTarget::setShowCursor(bool show) { c_.setShowCursor(show); }
bool ControllerMenuTarget::blockRemoteInput() const {
  return c_.sessionSettings().blockRemoteInput;
}
void ControllerMenuTarget::setBlockInput(bool enable) {
  // The namespace must be spelled out: inside this class the plain name finds the member function,
  // which hides the free one.
  viewer_windows::setBlockInput(&c_, enable);
}
bool ControllerMenuTarget::blankScreen() const {
  return c_.sessionSettings().blankScreenDuringSession;
}
void ControllerMenuTarget::setBlankScreen(bool enable) { c_.setBlankScreen(enable); }
void ControllerMenuTarget::switchScreen(int displayIndex) { c_.switchScreen(displayIndex); }
void ControllerMenuTarget::sendJson(const nlohmann::json& message) { c_.sendJson(message); }
void ControllerMenuTarget::sendSpecialKey(const std::string& key) {
  viewer_windows::sendSpecialKey(&c_, key);
}
void ControllerMenuTarget::sendKey(bool down, uint32_t vk, const std::string& code) {
  // The modifiers keep their default of false, as the interface promises for sendKey.
  KeyEvent key;
  key.keyCode = vk;
  key.code = code;
  if (down) {
    sendKeyDown(&c_, key);
  } else {
    sendKeyUp(&c_, key);
  }
}
void ControllerMenuTarget::disconnect() { c_.disconnect(); }

// Copies the host's refusals, in their order, into the menu's own type, so that the snapshot does
// not refer to the handler's data. Without refusals the result is empty.
std::vector<MenuSnapshot::Target::Refusal> menuRefusals(viewer::ViewerController& controller) {
  std::vector<MenuSnapshot::Target::Refusal> out;
  for (const viewer::HostRefusal& r : controller.controlMessages().hostRefusals()) {
    out.push_back({r.type, r.error});
  }
  return out;
}

}  // namespace quendix::viewer_windows
