#pragma once
// Opening an X connection. libXau keeps the authority file's name in a static buffer, so two
// threads connecting at once race inside xcb_connect; every connection of ours opens here,
// one at a time. The connection itself is then the caller's alone.
#include <xcb/xcb.h>

namespace quendix::platform {

// As xcb_connect: `display` null (or empty) means $DISPLAY. Never null; check
// xcb_connection_has_error.
xcb_connection_t* xcbConnect(const char* display, int* screenNumber);

}  // namespace quendix::platform
