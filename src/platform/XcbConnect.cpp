/*
 * Serialises xcb_connect behind one function-local mutex, held until the attempt returns, and
 * passes an empty display as null.
 */
#include "platform/XcbConnect.h"

#include <mutex>

namespace quendix::platform {

xcb_connection_t* xcbConnect(const char* display, int* screenNumber) {
  static std::mutex connecting;
  std::lock_guard lock(connecting);
  return xcb_connect(display != nullptr && display[0] != '\0' ? display : nullptr, screenNumber);
}

}  // namespace quendix::platform
