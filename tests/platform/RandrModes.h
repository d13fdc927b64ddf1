#pragma once
// Adds modes to the first connected output of an X server through RandR, as a test fixture
// (Xvfb starts with one mode, its start size).
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace quendix::testing {

// Creates a WxH mode (a plain 60 Hz timing) and offers it on every connected output. False
// when the server has no RandR or refuses.
inline bool addRandrMode(const std::string& display, uint16_t width, uint16_t height) {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screenNumber);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  bool ok = false;
  auto* version = xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr);
  if (version) {
    const std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
    xcb_randr_mode_info_t info{};
    info.width = width;
    info.height = height;
    info.htotal = static_cast<uint16_t>(width + 160);
    info.hsync_start = static_cast<uint16_t>(width + 48);
    info.hsync_end = static_cast<uint16_t>(width + 80);
    info.vtotal = static_cast<uint16_t>(height + 30);
    info.vsync_start = static_cast<uint16_t>(height + 3);
    info.vsync_end = static_cast<uint16_t>(height + 8);
    info.dot_clock = static_cast<uint32_t>(info.htotal) * info.vtotal * 60;
    info.name_len = static_cast<uint16_t>(name.size());
    auto* created = xcb_randr_create_mode_reply(
        c, xcb_randr_create_mode(c, root, info, static_cast<uint32_t>(name.size()), name.data()),
        nullptr);
    auto* res = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr);
    if (created && res) {
      const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(res);
      for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(res); ++i) {
        auto* cookieError =
            xcb_request_check(c, xcb_randr_add_output_mode_checked(c, outputs[i], created->mode));
        ok = cookieError == nullptr || ok;
        std::free(cookieError);
      }
    }
    std::free(created);
    std::free(res);
    std::free(version);
  }
  xcb_disconnect(c);
  return ok;
}

}  // namespace quendix::testing
