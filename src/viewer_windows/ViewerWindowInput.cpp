/*
 * Turns the key, text, mouse and focus events of a viewer window into calls on the session's
 * controller. The event methods begin with enter(), which makes the session current even when
 * nothing is sent afterwards. Mouse events then need a connected controller, and toRemote() maps
 * their position to the host's screen. SessionFocus collects the focus of several windows into one
 * active state for the controller.
 */
#include "viewer_windows/ViewerWindowInput.h"

#include "foundation/Logger.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer_windows {

// The window pointer serves only as a key and is not dereferenced here.
void SessionFocus::setFocused(const void* window, bool focused) {
  if (focused) {
    focused_.insert(window);
  } else {
    focused_.erase(window);
  }
  if (controller_ != nullptr) controller_->setViewerWindowActive(anyFocused());
}

void ViewerInputRouter::enter() const {
  if (hooks_.makeCurrent) hooks_.makeCurrent();
}

RemotePoint ViewerInputRouter::toRemote(int x, int y) const {
  if (target_.controller == nullptr) return {};
  auto& messages = target_.controller->controlMessages();
  // Asked anew for each event, so a resize or a strip change takes effect at once.
  const ClientSize client = hooks_.clientSize ? hooks_.clientSize() : ClientSize{};
  return clientToRemote(x, y, client.width, client.height, messages.remoteWidth(),
                        messages.remoteHeight());
}

void ViewerInputRouter::onKey(uint32_t vk, bool down, const Modifiers& mods) {
  enter();
  if (vk == kFullscreenKey) {
    // Local only, connected or not; its key-up is swallowed too so the host never sees F11.
    if (down && hooks_.toggleFullscreen) hooks_.toggleFullscreen();
    return;
  }
  if (down) {
    keyDownProcedure(target_, vk, mods);
  } else {
    keyUpProcedure(target_, vk, mods);
  }
}

void ViewerInputRouter::onText(std::string_view utf8) {
  enter();
  characterProcedure(target_, utf8);
}

void ViewerInputRouter::onMouseMove(int x, int y) {
  enter();
  if (target_.controller == nullptr || !target_.controller->connected()) return;
  const RemotePoint p = toRemote(x, y);
  auto& messages = target_.controller->controlMessages();
  sendMouseMove(target_.controller, p.normX, p.normY, messages.remoteWidth(),
                messages.remoteHeight(), kViewerWindowDisplay);
}

void ViewerInputRouter::onButton(int button, bool down, int x, int y) {
  enter();
  if (button < 0 || button > 2) return;
  // Capture comes before the connection test, so a release still ends it when the connection
  // dropped while the button was down. Button 2 is sent without capture.
  if (button != 2 && hooks_.captureMouse) hooks_.captureMouse(down);
  if (target_.controller == nullptr || !target_.controller->connected()) return;
  const RemotePoint p = toRemote(x, y);
  if (down) {
    sendMouseDown(target_.controller, button, p.normX, p.normY, kViewerWindowDisplay);
  } else {
    sendMouseUp(target_.controller, button, p.normX, p.normY, kViewerWindowDisplay);
  }
}

void ViewerInputRouter::onWheel(int delta120, int x, int y) {
  enter();
  if (target_.controller == nullptr || !target_.controller->connected()) return;
  const RemotePoint p = toRemote(x, y);
  // The vertical sign is reversed: a delta of 120 goes out as -120.0, with no horizontal part.
  sendScroll(target_.controller, 0.0, -static_cast<double>(delta120), p.normX, p.normY,
             kViewerWindowDisplay);
}

void ViewerInputRouter::onFocus(bool focused) {
  enter();
  if (target_.controller == nullptr) return;
  if (focus_ != nullptr) {
    // The router's own address stands for its window in the shared focus set.
    focus_->setFocused(this, focused);
  } else {
    target_.controller->setViewerWindowActive(focused);
  }
  if (!focused) {
    // The key-up of a modifier held now may go to another window, which would leave the key
    // pressed on the host.
    releaseModifiers(target_.controller);
    QLOG(1, "Viewer", "Viewer window blur — released modifiers, pausing congestion feedback");
  } else {
    QLOG(1, "Viewer", "Viewer window focus — resuming congestion feedback");
  }
}

}  // namespace quendix::viewer_windows
