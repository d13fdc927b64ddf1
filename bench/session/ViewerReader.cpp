/*
 * A background thread polls the X server. About once a second it works out where the host's
 * picture lies on screen, and in between it grabs the marker row, turns the blocks into a number
 * and records each number higher than the last with the time it was read. Callers take copies of
 * that record under the mutex, which also covers the window size.
 */
#include "ViewerReader.h"

#include <algorithm>
#include <cstdio>

#include "platform/gui/PopupMenu.h"

namespace quendix::bench {

using namespace std::chrono_literals;

ViewerReader::ViewerReader(const std::string& display, uint32_t window, const HostPainter& painter)
    : window_(window), painter_(painter) {
  c_ = xcb_connect(display.c_str(), nullptr);
  // Without a connection the thread never starts, so nothing is ever recorded. The destructor
  // still disconnects, because XCB returns an object to be released even on error.
  if (xcb_connection_has_error(c_)) return;
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  thread_ = std::thread([this] { loop(); });
}

ViewerReader::~ViewerReader() {
  stop_ = true;
  // The thread uses the connection, so it has to end before the disconnect.
  if (thread_.joinable()) thread_.join();
  if (c_) xcb_disconnect(c_);
}

std::vector<Presented> ViewerReader::since(uint32_t first) const {
  std::lock_guard lock(mutex_);
  std::vector<Presented> out;
  for (const Presented& p : seen_)
    if (p.value >= first) out.push_back(p);
  return out;
}

bool ViewerReader::locate() {
  auto* geo = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), nullptr);
  auto* pos = xcb_translate_coordinates_reply(
      c_, xcb_translate_coordinates(c_, window_, root_, 0, 0), nullptr);
  bool ok = geo && pos && geo->width > 0 && geo->height > 0;
  if (ok) {
    std::lock_guard lock(mutex_);
    w_ = geo->width;
    h_ = geo->height;
    // The session menu strip sits at the top of the window; the picture is fitted into
    // the rest with bars.
    const int strip = platform::gui::kMenuBarHeight;
    // At least 1, so that a window no taller than the strip still gives a positive scale.
    const int videoH = std::max(1, h_ - strip);
    const int width = painter_.width(), height = painter_.height();
    // The tighter side decides. A 1920x1080 picture in 960x640 gets min(0.5, 0.59) = 0.5 and is
    // 960x540, which leaves bars of 50 pixels above and below.
    scale_ = std::min(static_cast<double>(w_) / width, static_cast<double>(videoH) / height);
    ox_ = pos->dst_x + (w_ - width * scale_) / 2;
    oy_ = pos->dst_y + strip + (videoH - height * scale_) / 2;
  }
  free(geo);
  free(pos);
  return ok;
}

std::optional<uint32_t> ViewerReader::read() {
  const int x0 = static_cast<int>(ox_ + kMarkX * scale_);
  const int y0 = static_cast<int>(oy_ + kMarkY * scale_);
  const int w = static_cast<int>(kMarkBlocks * kBlock * scale_) + 1;
  const int h = static_cast<int>(kBlock * scale_) + 1;
  // Taken from the root window, hence the screen coordinates from locate().
  auto* image =
      xcb_get_image_reply(c_,
                          xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_,
                                        static_cast<int16_t>(x0), static_cast<int16_t>(y0),
                                        static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u),
                          nullptr);
  if (!image) return std::nullopt;
  std::optional<uint32_t> out;
  if (xcb_get_image_data_length(image) >= w * h * 4) {
    const uint8_t* p = xcb_get_image_data(image);
    uint32_t value = 0;
    int ones = 0;
    bool clear = true;
    for (int i = 0; i < kMarkBlocks && clear; ++i) {
      const int cx = static_cast<int>((i * kBlock + kBlock / 2) * scale_);
      const int cy = static_cast<int>(kBlock / 2 * scale_);
      int sum = 0;
      for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx) sum += p[((cy + dy) * w + cx + dx) * 4 + 1];
      const int mean = sum / 49;
      if (debug_) std::fprintf(stderr, "%d ", mean);
      if (mean > 64 && mean < 192) clear = false;  // neither black nor white: mid-change
      const bool bit = mean >= 128;
      // Lowest bit first: white, black, white and then only black reads as 5. The block after the
      // value must match the parity of its ones, here two, so black.
      if (i < kBits) {
        value |= static_cast<uint32_t>(bit) << i;
        ones += bit;
      } else if (bit != static_cast<bool>(ones & 1)) {
        clear = false;
      }
    }
    if (debug_) std::fprintf(stderr, "-> %s\n", clear ? "ok" : "unclear");
    if (clear) out = value;
  }
  free(image);
  return out;
}

void ViewerReader::loop() {
  auto nextLocate = Clock::now();
  bool located = false;
  while (!stop_) {
    if (Clock::now() >= nextLocate) {
      located = locate();
      nextLocate = Clock::now() + 1s;
    }
    if (located) {
      std::optional<uint32_t> v = read();
      const int64_t at = nowNs();
      ++reads_;
      // A reset value also counts as unclear below; 0 is exempt from the check against the
      // painter.
      if (v && *v != 0 && painter_.stamp(*v) == 0) {
        ++misread_;
        v.reset();
      }
      if (!v) ++unclear_;
      if (v && *v < latest_) ++stale_;
      // Only a rise is recorded, so a picture read many times keeps its first time and the record
      // stays in ascending order.
      if (v && *v > latest_) {
        std::lock_guard lock(mutex_);
        seen_.push_back({*v, at});
        latest_ = *v;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace quendix::bench
