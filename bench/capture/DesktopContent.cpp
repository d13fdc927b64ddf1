/*
 * Paints a repeatable synthetic desktop into a BGRA buffer. desktopImage draws in layers from back
 * to front, and every layer goes through fill, which clips at the right and bottom edges. The same
 * arguments give the same pixels, so two calls differ just by scroll or tick.
 */
#include "DesktopContent.h"

#include <cstring>

namespace quendix::platform::bench {
namespace {

void fill(BgraImage& img, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t bgra) {
  for (uint32_t y = y0; y < y0 + h && y < img.height; ++y) {
    auto* row =
        reinterpret_cast<uint32_t*>(img.pixels.data() + static_cast<size_t>(y) * img.stride);
    for (uint32_t x = x0; x < x0 + w && x < img.width; ++x) row[x] = bgra;
  }
}

// A pseudo-glyph: a 7×12 pattern from a hash of the character index.
void glyph(BgraImage& img, uint32_t x0, uint32_t y0, uint32_t seed, uint32_t ink) {
  uint32_t bits = seed * 2654435761U;
  // Rows 0 and 11 stay blank, which keeps text lines apart; each row re-mixes the hash and uses
  // bits 8 to 14.
  for (uint32_t y = 1; y < 11; ++y) {
    bits = bits * 1103515245U + 12345U;
    for (uint32_t x = 0; x < 7; ++x) {
      if ((bits >> (x + 8)) & 1U) fill(img, x0 + x, y0 + y, 1, 1, ink);
    }
  }
}

}  // namespace

BgraImage desktopImage(uint32_t width, uint32_t height, int scroll, int tick) {
  BgraImage img{width, height, width * 4, std::vector<uint8_t>(size_t{width} * height * 4)};
  fill(img, 0, 0, width, height, 0xFF2D5A88);  // wallpaper blue
  for (uint32_t y = 0; y < height; ++y) {      // with a soft vertical gradient
    const uint32_t shade =
        0xFF000000U | ((0x20 + y * 0x40 / height) << 8) | (0x40 + y * 0x30 / height);
    fill(img, 0, y, width, 1, shade);
  }
  // A window with a title bar and text.
  const uint32_t wx = width / 8;
  const uint32_t wy = height / 10;
  const uint32_t ww = width * 3 / 4;
  const uint32_t wh = height * 3 / 4;
  fill(img, wx, wy, ww, wh, 0xFFF4F4F4);
  fill(img, wx, wy, ww, 30, 0xFF3C3C3C);
  // Stops before a glyph row would cross the window's bottom: at 1080 lines that gives 48 rows.
  for (uint32_t row = 0; wy + 40 + row * 16 + 12 < wy + wh; ++row) {
    // The text depends on line, not row, so a scroll of 3 moves the same text up 48 pixels.
    const uint32_t line = row + static_cast<uint32_t>(scroll);
    const uint32_t chars = 40 + (line * 37) % 120;
    for (uint32_t c = 0; c < chars && wx + 10 + c * 8 + 8 < wx + ww; ++c) {
      if ((line * 131 + c * 17) % 11 == 0) continue;  // word gaps
      glyph(img, wx + 10 + c * 8, wy + 40 + row * 16, line * 977 + c, 0xFF202020);
    }
  }
  // A task bar with a clock.
  fill(img, 0, height - 40, width, 40, 0xFF202830);
  for (uint32_t c = 0; c < 10; ++c) {
    glyph(img, width - 100 + c * 8, height - 30, static_cast<uint32_t>(tick) * 13 + c, 0xFFFFFFFF);
  }
  return img;
}

}  // namespace quendix::platform::bench
