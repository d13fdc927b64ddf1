#pragma once
// The viewer window's input events turned into remote input, apart from the native window so
// that every rule runs without a display. GUI thread only.
#include <cstdint>
#include <functional>
#include <set>
#include <string_view>

#include "viewer_windows/RemoteInput.h"

namespace quendix::viewer_windows {

// Which windows of one session hold the keyboard focus. The session's congestion feedback runs
// while any of them does, so focus moving from one session window to another never pauses it,
// whatever order the two windows learn of the move in.
class SessionFocus {
 public:
  // `controller` may be null; it must outlive this object.
  explicit SessionFocus(viewer::ViewerController* controller) : controller_(controller) {}
  // `window` identifies a session window (the viewer window or a SubViewer).
  void setFocused(const void* window, bool focused);
  [[nodiscard]] bool anyFocused() const { return !focused_.empty(); }

 private:
  viewer::ViewerController* controller_;
  std::set<const void*> focused_;
};

// Virtual key of F11, which toggles full screen and never reaches the host.
inline constexpr uint32_t kFullscreenKey = 0x7A;

class ViewerInputRouter {
 public:
  struct ClientSize {
    int width = 0;
    int height = 0;
  };
  struct Hooks {
    // The client area's size now; required.
    std::function<ClientSize()> clientSize;
    // Left and middle buttons hold the pointer while down, so a drag that leaves the window
    // still ends with its button-up.
    std::function<void(bool capture)> captureMouse;
    std::function<void()> toggleFullscreen;
    // Runs first on every event: the window's session becomes the current one.
    std::function<void()> makeCurrent;
  };

  // `target` and `focus` (may be null) must outlive the router.
  ViewerInputRouter(InputTarget target, SessionFocus* focus, Hooks hooks)
      : target_(target), focus_(focus), hooks_(std::move(hooks)) {}

  // `vk` side-specific; `mods` the modifier state with this key's change applied. Auto-repeat
  // key-downs come here like the first one.
  void onKey(uint32_t vk, bool down, const Modifiers& mods);
  void onText(std::string_view utf8);
  void onMouseMove(int x, int y);
  // Button 0 left, 1 middle, 2 right; (x, y) in client pixels.
  void onButton(int button, bool down, int x, int y);
  // `delta120`: wheel movement in 120ths of a notch, positive away from the user.
  void onWheel(int delta120, int x, int y);
  void onFocus(bool focused);

 private:
  [[nodiscard]] RemotePoint toRemote(int x, int y) const;
  void enter() const;

  InputTarget target_;
  SessionFocus* focus_;
  Hooks hooks_;
};

}  // namespace quendix::viewer_windows
