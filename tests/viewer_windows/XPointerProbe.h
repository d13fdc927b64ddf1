#pragma once
// What the X server shows of the pointer now, read with XFixes: the window tests compare the
// native cursor they expect with it (size and hotspot).
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <ostream>

namespace quendix::testing {

struct ShownCursor {
  int width = 0, height = 0, hotX = 0, hotY = 0;
  bool operator==(const ShownCursor&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ShownCursor& c) {
  return out << c.width << "x" << c.height << " hot " << c.hotX << "," << c.hotY;
}

// The pointer image on the server named by $DISPLAY; zeros when it cannot be read.
inline ShownCursor shownCursor() {
  ShownCursor shown;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  free(xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 4, 0),
                                      nullptr));
  xcb_xfixes_get_cursor_image_reply_t* reply = xcb_xfixes_get_cursor_image_reply(
      connection, xcb_xfixes_get_cursor_image(connection), nullptr);
  if (reply != nullptr) {
    shown = {reply->width, reply->height, reply->xhot, reply->yhot};
    free(reply);
  }
  xcb_disconnect(connection);
  return shown;
}

}  // namespace quendix::testing
