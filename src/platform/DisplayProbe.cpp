/*
 * Opens a short-lived connection to the default display, checks that its chosen screen exists with
 * a non-zero size, and closes it again.
 */
#include "platform/DisplayProbe.h"

#include <xcb/xcb.h>

#include "platform/XcbConnect.h"

namespace quendix::platform {

bool displayIsAvailable() {
  int screenNumber = 0;
  xcb_connection_t* connection = xcbConnect(nullptr, &screenNumber);
  bool available = false;
  if (xcb_connection_has_error(connection) == 0) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Running out of screens leaves rem at 0, which counts as unavailable.
    for (int i = 0; it.rem > 0 && i < screenNumber; ++i) xcb_screen_next(&it);
    available = it.rem > 0 && it.data->width_in_pixels > 0 && it.data->height_in_pixels > 0;
  }
  xcb_disconnect(connection);  // also frees a connection that failed
  return available;
}

}  // namespace quendix::platform
