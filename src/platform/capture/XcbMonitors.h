#pragma once
// Shared by the X11 display list and the X11 duplication (which re-reads the list when RandR
// reports a change). Private to platform/capture.
#include <xcb/xcb.h>

#include <vector>

#include "platform/capture/DisplayEnumerator.h"

namespace quendix::platform {

// The RandR 1.5 active monitors of `screen`, else the root window as one display named
// "screen"; primary marked. Empty on failure. Blocks for a few round trips.
std::vector<MonitorDesc> queryMonitors(xcb_connection_t* connection, const xcb_screen_t* screen);

// The screen the connection was opened for, or null.
const xcb_screen_t* screenOf(xcb_connection_t* connection, int screenNumber);

}  // namespace quendix::platform
