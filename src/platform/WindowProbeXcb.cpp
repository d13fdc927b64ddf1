/*
 * Finds the top-level X window under a desktop point, the client window inside it and the process
 * id it claims, and reads a process's start time and program name from /proc. openXcbWindowProbe
 * connects, picks the screen's root window and hands both to an XcbWindowProbe, which owns the
 * connection until its destructor. windowAt holds the mutex for its whole chain of requests, and
 * its helpers hasWmState and clientOf rely on that lock. The /proc readers touch neither the
 * connection nor the lock.
 */
#include <limits.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/WindowProbe.h"
#include "platform/XcbConnect.h"

namespace quendix::platform {
namespace {

// XCB replies are malloc'ed and belong to the caller, so they are released with free. A failed
// request gives a null reply, for which the deleter does not run.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> reply(T* p) {
  return Reply<T>(p, &std::free);
}

// Creates the atom if the server does not have it yet. XCB_ATOM_NONE on failure, which makes the
// lookups that need the atom be skipped.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  auto r = reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

class XcbWindowProbe final : public WindowProbe {
 public:
  XcbWindowProbe(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {
    wmState_ = internAtom(c_, "WM_STATE");
    wmPid_ = internAtom(c_, "_NET_WM_PID");
  }
  ~XcbWindowProbe() override { xcb_disconnect(c_); }
  XcbWindowProbe(const XcbWindowProbe&) = delete;
  XcbWindowProbe& operator=(const XcbWindowProbe&) = delete;

  std::optional<WindowAtPoint> windowAt(int32_t x, int32_t y) override {
    std::lock_guard lock(mutex_);
    // An XCB connection that has failed stays failed, so from then on every call ends here.
    if (xcb_connection_has_error(c_) != 0) return std::nullopt;
    // The protocol carries 16-bit coordinates; without this test x = 70000 would wrap to 4464 and
    // name the wrong window.
    if (x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX) return std::nullopt;
    // Translating from the root to itself leaves the point unchanged; what is wanted is the
    // reply's `child`, the mapped child of the root that contains the point.
    auto t = reply(xcb_translate_coordinates_reply(
        c_,
        xcb_translate_coordinates(c_, root_, root_, static_cast<int16_t>(x),
                                  static_cast<int16_t>(y)),
        nullptr));
    if (!t || t->child == XCB_WINDOW_NONE) return std::nullopt;
    WindowAtPoint out;
    out.window = t->child;
    // Attributes and geometry of the top-level window travel with the client search.
    const auto attrCookie = xcb_get_window_attributes(c_, out.window);
    const auto geomCookie = xcb_get_geometry(c_, out.window);
    out.client = clientOf(out.window);
    auto attr = reply(xcb_get_window_attributes_reply(c_, attrCookie, nullptr));
    auto geom = reply(xcb_get_geometry_reply(c_, geomCookie, nullptr));
    // The window may be destroyed between the requests; its replies are then null and the point
    // counts as having no window.
    if (!attr || !geom) return std::nullopt;
    out.viewable = attr->map_state == XCB_MAP_STATE_VIEWABLE;
    out.left = geom->x;
    out.top = geom->y;
    // X reports the size without the border, while x and y are the border's outer corner: 800 wide
    // with a border of 2 gives 804.
    out.width = geom->width + 2 * geom->border_width;
    out.height = geom->height + 2 * geom->border_width;
    if (wmPid_ != XCB_ATOM_NONE) {
      auto p = reply(xcb_get_property_reply(
          c_, xcb_get_property(c_, 0, out.client, wmPid_, XCB_ATOM_CARDINAL, 0, 1), nullptr));
      // The length is in bytes, so 4 means that one 32-bit value is present. Anything else leaves
      // pid at 0.
      if (p && p->format == 32 && xcb_get_property_value_length(p.get()) >= 4) {
        std::memcpy(&out.pid, xcb_get_property_value(p.get()), 4);
      }
    }
    return out;
  }

  std::optional<uint64_t> processStartTime(uint32_t pid) override {
    return readProcessStartTime(pid);
  }
  std::string processImageName(uint32_t pid) override { return readProcessImageName(pid); }

 private:
  bool hasWmState(xcb_window_t w) {
    if (wmState_ == XCB_ATOM_NONE) return false;
    // Asks for zero bytes of data, as the type alone tells whether the property exists.
    auto p = reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, wmState_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
    return p && p->type != XCB_ATOM_NONE;
  }

  // The window carrying WM_STATE: the top-level window itself without a window manager, else
  // the first such window below its frame (breadth first, a few levels deep).
  xcb_window_t clientOf(xcb_window_t top) {
    if (hasWmState(top)) return top;
    std::vector<xcb_window_t> level{top};
    // Round 0 tests the children of `top` and round 3 the fourth level below it. Each window
    // tested costs a round trip, so the depth limit bounds the time spent under the lock.
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
      std::vector<xcb_window_t> next;
      for (xcb_window_t w : level) {
        auto q = reply(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
        // A window that vanished during the search is passed over and the rest of its level is
        // still searched.
        if (!q) continue;
        const xcb_window_t* children = xcb_query_tree_children(q.get());
        const int n = xcb_query_tree_children_length(q.get());
        for (int i = 0; i < n; ++i) {
          if (hasWmState(children[i])) return children[i];
          next.push_back(children[i]);
        }
      }
      level = std::move(next);
    }
    return top;
  }

  std::mutex mutex_;
  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_atom_t wmState_ = XCB_ATOM_NONE;
  xcb_atom_t wmPid_ = XCB_ATOM_NONE;
};

}  // namespace

std::optional<uint64_t> readProcessStartTime(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  // The command name (field 2) may hold spaces and parentheses: count from the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  // The first word after the ')' is field 3, so 20 reads leave field 22 in `field`.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long long value = std::strtoull(field.c_str(), &end, 10);
  // The whole word must be a number; "12x" is refused rather than read as 12.
  if (end == field.c_str() || *end != '\0') return std::nullopt;
  return static_cast<uint64_t>(value);
}

std::string readProcessImageName(uint32_t pid) {
  if (pid == 0) return {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[PATH_MAX];
  // readlink adds no terminator, so the string below is built from the returned length. A process
  // that is gone or may not be inspected gives -1 and thus an empty name.
  const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<size_t>(n));
  // A replaced binary reads "<path> (deleted)"; the name is still the one it ran as.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    // "/usr/bin/app (deleted)" becomes "/usr/bin/app", and the last step returns "app".
    path.resize(path.size() - kDeleted.size());
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::unique_ptr<WindowProbe> openXcbWindowProbe(const std::string& display, std::string& error) {
  int screenNumber = 0;
  xcb_connection_t* c = xcbConnect(display.c_str(), &screenNumber);
  if (c == nullptr || xcb_connection_has_error(c) != 0) {
    error = "cannot connect to display '" + display + "'";
    // xcb_connect returns an object even when it fails, and that object must still be released.
    if (c != nullptr) xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // The screen number comes from the display name: ":0.1" moves one screen on. A number past the
  // last screen runs `rem` down to 0, which is reported below.
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    error = "no screen";
    xcb_disconnect(c);
    return nullptr;
  }
  return std::make_unique<XcbWindowProbe>(c, it.data->root);
}

}  // namespace quendix::platform
