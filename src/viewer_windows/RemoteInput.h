#pragma once
// Remote input of a session window: the senders of the "input" channel with their gates, the
// key, key-up and character procedures over the session's key bookkeeping, the modifier
// releases on focus loss, and the mapping of a client pixel to normalised remote coordinates.
// GUI thread only (every session window's input is handled there).
#include <cstdint>
#include <string>
#include <string_view>

#include "viewer_windows/KeyMapping.h"

namespace quendix::viewer {
class ViewerController;
}

namespace quendix::viewer_windows {

// The display index of the viewer window's own display: its mouse messages carry no
// "displayIndex".
inline constexpr int kViewerWindowDisplay = -1;

// Senders. Each drops its message unless the controller has a peer and its "input" channel
// is open (the common gate) and, where noted, the host lets this viewer control its input.
// `controller` may be null (no session controller): nothing is sent.
void sendKeyDown(viewer::ViewerController* controller, const KeyEvent& key);  // + permission
void sendKeyUp(viewer::ViewerController* controller, const KeyEvent& key);    // + permission
// Button 0 left, 1 middle, 2 right; a display index below 0 is left out of the message.
void sendMouseDown(viewer::ViewerController* controller, int button, double normX, double normY,
                   int displayIndex);  // + permission
void sendMouseUp(viewer::ViewerController* controller, int button, double normX, double normY,
                 int displayIndex);  // + permission
void sendMouseMove(viewer::ViewerController* controller, double normX, double normY,
                   int screenWidth, int screenHeight, int displayIndex);  // + permission
void sendScroll(viewer::ViewerController* controller, double deltaX, double deltaY, double normX,
                double normY, int displayIndex);                                    // + permission
void sendTextInput(viewer::ViewerController* controller, const std::string& utf8);  // + perm.
// Common gate only: the caller (the session menu) checks the permission itself.
void sendSpecialKey(viewer::ViewerController* controller, const std::string& key);
// Always stores the setting in the controller's copy; sends under the common gate.
void setBlockInput(viewer::ViewerController* controller, bool enable);

// Whether the host currently takes input from this viewer (its override and grant state).
[[nodiscard]] bool inputPermitted(viewer::ViewerController& controller);

// What the key procedures act on: the session's controller and key bookkeeping, either of
// which may be missing.
struct InputTarget {
  viewer::ViewerController* controller = nullptr;
  KeyBookkeeping* keys = nullptr;
};

// Key-down (also auto-repeat). `vk` is the side-specific virtual key; `mods` the modifier
// state including this key. Nothing, not even bookkeeping, unless the session is connected.
void keyDownProcedure(const InputTarget& target, uint32_t vk, const Modifiers& mods);
// Key-up: the code recorded at key-down, else the code the key has now.
void keyUpProcedure(const InputTarget& target, uint32_t vk, const Modifiers& mods);
// The drop rules rely on a key's text arriving after its key-down, which plain XIM keeps and
// an asynchronous input method (IBus, Fcitx) may not: the viewer is meant to run on XIM.
// Typed text (UTF-8, one or more whole code points): each code point is one character for
// the drop rules and is sent as its own "text-input". Malformed UTF-8 is dropped with a log
// line.
void characterProcedure(const InputTarget& target, std::string_view utf8);
// The eight modifier releases of a window that lost the keyboard focus (key code 0, every
// flag false), each through the permission gate. The pressed-key record stays as it is.
void releaseModifiers(viewer::ViewerController* controller);

struct RemotePoint {
  double normX = 0.0;
  double normY = 0.0;
};
// A client pixel to coordinates normalised to the remote screen as the picture is fitted into
// the client area (same aspect rule as the presentation). Unclamped: the black bars give
// values outside 0..1. Zero when the remote size or the client size is not known (a minimised
// window has a zero client area).
[[nodiscard]] RemotePoint clientToRemote(int x, int y, int clientWidth, int clientHeight,
                                         int remoteWidth, int remoteHeight);

}  // namespace quendix::viewer_windows
