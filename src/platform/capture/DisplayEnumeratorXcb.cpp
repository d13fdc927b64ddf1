/*
 * Lists the monitors of the X server and tells whether capture can work at all. list() opens a
 * connection of its own, finds the screen that connection names, and hands both to
 * queryMonitors(), which callers with a live connection can also use directly. queryMonitors()
 * asks RandR first, falls back to the whole screen as one monitor, and then marks the primary. The
 * results are plain values, so they outlive the connection they came from.
 */
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "platform/XcbConnect.h"
#include "platform/capture/DisplayEnumerator.h"
#include "platform/capture/XcbMonitors.h"

namespace quendix::platform {

// Picks the first rectangle that covers desktop point (0, 0). With 1920-wide monitors at x = 0 and
// x = 1920, the second fails d.x <= 0; with two mirrored at the origin, only the earlier one is
// marked. If none covers the origin, none is primary.
void markPrimaryDisplay(std::vector<MonitorDesc>& displays) {
  bool found = false;
  for (MonitorDesc& d : displays) {
    const bool containsOrigin = d.x <= 0 && d.y <= 0 && d.x + d.width > 0 && d.y + d.height > 0;
    d.isPrimary = !found && containsOrigin;
    found = found || containsOrigin;
  }
}

// The result points into setup data owned by the connection, so it must not be used after
// xcb_disconnect. Null when screenNumber is past the last root.
const xcb_screen_t* screenOf(xcb_connection_t* connection, int screenNumber) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == screenNumber) return it.data;
  }
  return nullptr;
}

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// XCB replies are malloc'ed and belong to the caller; the wrapper frees them on every return path.
template <typename T>
Reply<T> reply(T* p) {
  return Reply<T>(p, &std::free);
}

std::vector<MonitorDesc> randrMonitors(xcb_connection_t* c, const xcb_screen_t* screen) {
  std::vector<MonitorDesc> out;
  // Cached by XCB and owned by the connection, so unlike the replies below it must not be freed.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (ext == nullptr || ext->present == 0) return out;
  // GetMonitors exists from RandR 1.5 on; with an older server the list stays empty and the caller
  // falls back.
  auto version = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  if (!version || version->major_version < 1 ||
      (version->major_version == 1 && version->minor_version < 5)) {
    return out;
  }
  // The final 1 asks for active monitors only.
  auto monitors =
      reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
  if (!monitors) return out;
  for (xcb_randr_monitor_info_iterator_t it =
           xcb_randr_get_monitors_monitors_iterator(monitors.get());
       it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    if (m->width == 0 || m->height == 0) continue;
    MonitorDesc d;
    d.x = m->x;
    d.y = m->y;
    d.width = m->width;
    d.height = m->height;
    // Costs one round trip per monitor. A failed lookup leaves the name unset but keeps the
    // monitor.
    auto name = reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, m->name), nullptr));
    // The name in the reply is not NUL-terminated, hence the explicit length.
    if (name)
      d.name.assign(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
    out.push_back(std::move(d));
  }
  return out;
}

class DisplayEnumeratorXcb final : public DisplayEnumerator {
 public:
  std::vector<MonitorDesc> list() override {
    int screenNumber = 0;
    xcb_connection_t* c = xcbConnect(nullptr, &screenNumber);
    std::vector<MonitorDesc> out;
    if (c != nullptr && xcb_connection_has_error(c) == 0) {
      if (const xcb_screen_t* screen = screenOf(c, screenNumber)) out = queryMonitors(c, screen);
    }
    // A connection in the error state must be released too, so only null skips this.
    if (c != nullptr) xcb_disconnect(c);
    return out;
  }
};

}  // namespace

std::vector<MonitorDesc> queryMonitors(xcb_connection_t* c, const xcb_screen_t* screen) {
  if (c == nullptr || screen == nullptr || xcb_connection_has_error(c) != 0) return {};
  // Xvfb and some drivers never set RandR's primary flag, so primary is decided by position.
  std::vector<MonitorDesc> out = randrMonitors(c, screen);
  // Without RandR monitors the whole screen counts as one. It starts at (0, 0), so
  // markPrimaryDisplay() turns its false flag into true.
  if (out.empty() && screen->width_in_pixels > 0 && screen->height_in_pixels > 0) {
    out.push_back({0, 0, screen->width_in_pixels, screen->height_in_pixels, "screen", false});
  }
  markPrimaryDisplay(out);
  return out;
}

std::unique_ptr<DisplayEnumerator> DisplayEnumerator::create() {
  return std::make_unique<DisplayEnumeratorXcb>();
}

bool captureIsAvailable() {
  // A missing $DISPLAY would make XCB fall back to nothing useful; say so without trying.
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') return false;
  // Makes and drops a full connection on each call, so this is no check for a hot path.
  return !DisplayEnumerator::create()->list().empty();
}

}  // namespace quendix::platform
