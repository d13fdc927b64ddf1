#pragma once
// An X client beside the program under test that watches what its windows ask of the window
// manager (there is none on the test's own X server) and reads their properties.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace quendix::testing {

// Asks for what the window manager hears: client messages sent to the root window.
class RootWatcher {
 public:
  explicit RootWatcher(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_) != 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
  }
  ~RootWatcher() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  RootWatcher(const RootWatcher&) = delete;
  RootWatcher& operator=(const RootWatcher&) = delete;

  [[nodiscard]] bool ok() const {
    return connection_ != nullptr && xcb_connection_has_error(connection_) == 0;
  }
  xcb_connection_t* connection() { return connection_; }
  [[nodiscard]] xcb_window_t root() const { return root_; }

  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(strlen(name)), name),
        nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return atom;
  }

  struct Message {
    xcb_window_t window = 0;
    xcb_atom_t type = 0;
    uint32_t data[5] = {};
  };
  // Client messages received so far (kept; other events are dropped).
  const std::vector<Message>& messages() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
        const auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
        Message kept;
        kept.window = m->window;
        kept.type = m->type;
        for (int i = 0; i < 5; ++i) kept.data[i] = m->data.data32[i];
        messages_.push_back(kept);
      }
      free(event);
    }
    return messages_;
  }
  bool received(xcb_window_t window, xcb_atom_t type,
                const std::function<bool(const Message&)>& matches = {}) {
    for (const Message& m : messages()) {
      if (m.window == window && m.type == type && (!matches || matches(m))) return true;
    }
    return false;
  }

  [[nodiscard]] bool viewable(xcb_window_t window) {
    xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, window), nullptr);
    const bool viewable = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    free(reply);
    return viewable;
  }

  // True when another client holds the keyboard: this one's own grab is refused.
  [[nodiscard]] bool keyboardHeldElsewhere() {
    xcb_grab_keyboard_reply_t* reply =
        xcb_grab_keyboard_reply(connection_,
                                xcb_grab_keyboard(connection_, 0, root_, XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                nullptr);
    const bool refused = reply == nullptr || reply->status != XCB_GRAB_STATUS_SUCCESS;
    free(reply);
    if (!refused) {
      xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
      xcb_flush(connection_);
    }
    return refused;
  }

  // The window's WM_HINTS flags (0 without the property).
  [[nodiscard]] uint32_t wmHintFlags(xcb_window_t window) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9),
        nullptr);
    uint32_t flags = 0;
    if (reply != nullptr && xcb_get_property_value_length(reply) >= 4) {
      flags = static_cast<const uint32_t*>(xcb_get_property_value(reply))[0];
    }
    free(reply);
    return flags;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  std::vector<Message> messages_;
};

}  // namespace quendix::testing
