/*
 * Reports the displayed pointer's name and image over one xcb connection, which the source object
 * owns and closes. The opening function connects, checks the extension, selects cursor notices on
 * the root and hands the connection over. The first name request makes a full query; later ones
 * read queued notices and update the remembered name. Both public calls hold the same mutex,
 * because they share the connection, the atom cache and the sequence number that notices are
 * compared with.
 */
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/CursorKindSource.h"
#include "platform/XcbConnect.h"

namespace quendix::platform {
namespace {

// xcb replies come from malloc, so std::free is the matching deleter; a failed request gives an
// empty pointer.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> reply(T* p) {
  return Reply<T>(p, &std::free);
}

// XFixes hands premultiplied ARGB words; callers want straight alpha in B, G, R, A order.
void unpremultiply(const uint32_t* argb, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    const uint32_t p = argb[i];
    const uint32_t a = p >> 24;
    uint32_t r = (p >> 16) & 0xFF;
    uint32_t g = (p >> 8) & 0xFF;
    uint32_t b = p & 0xFF;
    // Alpha 0 would divide by zero below and leaves no colour to recover, so the pixel becomes all
    // zero.
    if (a == 0) {
      r = g = b = 0;
    } else if (a < 255) {
      // Adding a / 2 rounds to nearest: r = 64 with a = 128 gives (16320 + 64) / 128 = 128. The
      // cap catches a channel larger than its alpha, which would otherwise wrap in the cast to a
      // byte.
      r = std::min<uint32_t>(255, (r * 255 + a / 2) / a);
      g = std::min<uint32_t>(255, (g * 255 + a / 2) / a);
      b = std::min<uint32_t>(255, (b * 255 + a / 2) / a);
    }
    out[i * 4] = static_cast<uint8_t>(b);
    out[i * 4 + 1] = static_cast<uint8_t>(g);
    out[i * 4 + 2] = static_cast<uint8_t>(r);
    out[i * 4 + 3] = static_cast<uint8_t>(a);
  }
}

// Follows the displayed cursor through CursorNotify events selected on the root, so a report
// costs no round trip; names are resolved once per atom.
class XfixesCursorKindSource final : public CursorKindSource {
 public:
  XfixesCursorKindSource(xcb_connection_t* c, uint8_t firstEvent)
      : c_(c), firstEvent_(firstEvent) {}
  ~XfixesCursorKindSource() override { xcb_disconnect(c_); }
  XfixesCursorKindSource(const XfixesCursorKindSource&) = delete;
  XfixesCursorKindSource& operator=(const XfixesCursorKindSource&) = delete;

  std::optional<std::string> currentName() override {
    std::lock_guard lock(mutex_);
    if (xcb_connection_has_error(c_) != 0) return std::nullopt;
    if (!known_) {
      // The first answer comes from a query; notices older than it are dropped below.
      auto img = queryLocked();
      if (!img) return std::nullopt;
      name_ = img->name;
      known_ = true;
    }
    drainLocked();
    // A connection lost while draining looks like an empty queue to the loop, so the error state
    // is checked again before the name is trusted.
    if (xcb_connection_has_error(c_) != 0) return std::nullopt;
    return name_;
  }

  std::optional<CursorImage> image() override {
    std::lock_guard lock(mutex_);
    if (xcb_connection_has_error(c_) != 0) return std::nullopt;
    return queryLocked();
  }

 private:
  std::optional<CursorImage> queryLocked() {
    const xcb_xfixes_get_cursor_image_and_name_cookie_t cookie =
        xcb_xfixes_get_cursor_image_and_name(c_);
    auto r = reply(xcb_xfixes_get_cursor_image_and_name_reply(c_, cookie, nullptr));
    if (!r) return std::nullopt;
    minSequence_ = cookie.sequence;
    CursorImage out;
    out.width = r->width;
    out.height = r->height;
    out.hotspotX = r->xhot;
    out.hotspotY = r->yhot;
    out.serial = r->cursor_serial;
    const size_t count = static_cast<size_t>(r->width) * r->height;
    // The pixel list must cover width times height before it is read; a shorter one fails the
    // query instead of running past the reply.
    if (static_cast<size_t>(xcb_xfixes_get_cursor_image_and_name_cursor_image_length(r.get())) <
        count) {
      return std::nullopt;
    }
    out.bgra.resize(count * 4);
    unpremultiply(xcb_xfixes_get_cursor_image_and_name_cursor_image(r.get()), count,
                  out.bgra.data());
    const int nameLength = xcb_xfixes_get_cursor_image_and_name_name_length(r.get());
    if (nameLength > 0) {
      out.name.assign(xcb_xfixes_get_cursor_image_and_name_name(r.get()),
                      static_cast<size_t>(nameLength));
    }
    // The reply pairs the atom with its name, so a later notice for this cursor needs no lookup.
    if (r->cursor_atom != XCB_ATOM_NONE) atomNames_[r->cursor_atom] = out.name;
    return out;
  }

  void drainLocked() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      // The top bit only marks events sent with SendEvent; without it the plain event number
      // remains.
      const uint8_t type = ev->response_type & 0x7F;
      // The signed difference keeps the order right when the 32-bit counter wraps: 2 - 0xFFFFFFFE
      // is 4, so the later notice still passes.
      if (type == firstEvent_ + XCB_XFIXES_CURSOR_NOTIFY &&
          static_cast<int32_t>(ev->full_sequence - minSequence_) >= 0) {
        const auto* cn = reinterpret_cast<const xcb_xfixes_cursor_notify_event_t*>(ev);
        name_ = atomName(cn->name);
      }
      // Each polled event is owned here and must be freed, whether it matched or not.
      std::free(ev);
    }
  }

  std::string atomName(xcb_atom_t atom) {
    if (atom == XCB_ATOM_NONE) return {};
    if (auto it = atomNames_.find(atom); it != atomNames_.end()) return it->second;
    auto r = reply(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
    std::string name;
    if (r) {
      name.assign(xcb_get_atom_name_name(r.get()),
                  static_cast<size_t>(xcb_get_atom_name_name_length(r.get())));
    }
    atomNames_[atom] = name;
    return name;
  }

  std::mutex mutex_;
  xcb_connection_t* c_;
  uint8_t firstEvent_;
  bool known_ = false;
  std::string name_;
  uint32_t minSequence_ = 0;
  std::map<xcb_atom_t, std::string> atomNames_;
};

}  // namespace

std::unique_ptr<CursorKindSource> openXfixesCursorKindSource(const std::string& display,
                                                             std::string& error) {
  int screenNumber = 0;
  xcb_connection_t* c = xcbConnect(display.c_str(), &screenNumber);
  if (c == nullptr || xcb_connection_has_error(c) != 0) {
    error = "cannot connect to display '" + display + "'";
    if (c != nullptr) xcb_disconnect(c);
    return nullptr;
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (ext == nullptr || ext->present == 0) {
    error = "no XFixes extension";
    xcb_disconnect(c);
    return nullptr;
  }
  // A client has to negotiate the XFixes version before it sends other XFixes requests, so this
  // comes ahead of the selection below.
  auto version = reply(xcb_xfixes_query_version_reply(
      c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr));
  if (!version || version->major_version < 2) {
    error = "XFixes 2.0 or later is needed for cursor names";
    xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    error = "no screen";
    xcb_disconnect(c);
    return nullptr;
  }
  const xcb_window_t root = it.data->root;
  xcb_xfixes_select_cursor_input(c, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  // The selection would otherwise wait in xcb's output buffer, and no notices arrive until the
  // server has it.
  xcb_flush(c);
  return std::make_unique<XfixesCursorKindSource>(c, ext->first_event);
}

}  // namespace quendix::platform
