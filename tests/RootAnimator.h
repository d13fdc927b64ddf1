#pragma once
// Repaints a corner of an X display's root window with a new colour about 30 times a second,
// so a capture of it keeps delivering new images.
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace quendix::testing {

class RootAnimator {
 public:
  explicit RootAnimator(const std::string& display) {
    thread_ = std::thread([this, display] {
      xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
      if (xcb_connection_has_error(c) == 0) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, screen->root, 0, nullptr);
        for (uint32_t n = 0; !stop_; ++n) {
          const uint32_t rgb = 0x203040U + (n * 0x0B0713U & 0xFFFFFFU);
          xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
          const xcb_rectangle_t r{static_cast<int16_t>(n % 200), 40, 240, 160};
          xcb_poly_fill_rectangle(c, screen->root, gc, 1, &r);
          free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
          std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
      }
      xcb_disconnect(c);
    });
  }
  RootAnimator(const RootAnimator&) = delete;
  RootAnimator& operator=(const RootAnimator&) = delete;
  ~RootAnimator() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quendix::testing
