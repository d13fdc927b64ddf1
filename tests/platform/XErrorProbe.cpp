#include "platform/XErrorProbe.h"

#include <X11/Xlib.h>

namespace quendix::platform::gui::test {

bool sendToAGoneWindow() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.format = 32;
  // Beyond the ids of the first clients of a server.
  const ::Window gone = 0x3ffffff;
  event.xclient.window = gone;
  XSendEvent(display, gone, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

}  // namespace quendix::platform::gui::test
