/*
 * Draws a text centred on black and returns it as a tightly packed BGRA image. Pango lays out and
 * measures the text on a Cairo surface, and the pixels are copied out before that surface is
 * destroyed, so the result owns all it holds.
 */
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>

#include "platform/gui/VideoPresenter.h"

namespace quendix::platform::gui {

BgraImage renderPausedFrame(int width, int height, const std::string& text, int textPx,
                            uint32_t rgb) {
  BgraImage image;
  if (width <= 0 || height <= 0) return image;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // Cairo reports failure through an error surface, not a null pointer, and that surface must be
  // released too.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return image;
  }
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);

  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("sans-serif");
  pango_font_description_set_weight(font, PANGO_WEIGHT_NORMAL);
  // The height is the em size in pixels, as a font height of −textPx asks for elsewhere.
  pango_font_description_set_absolute_size(font, std::max(textPx, 1) * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  int textWidth = 0;
  int textHeight = 0;
  pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                       (rgb & 0xFF) / 255.0);
  // A 200-pixel text in a 640-pixel image starts at x = 220; a text wider than the image starts at
  // a negative x and loses both ends.
  cairo_move_to(cr, (width - textWidth) / 2, (height - textHeight) / 2);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
  cairo_destroy(cr);

  // Pending drawing must reach memory before the pixels are read directly.
  cairo_surface_flush(surface);
  // Cairo's ARGB32 is B, G, R, A in memory on this little-endian machine; opaque throughout.
  const uint8_t* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * height * 4);
  // Cairo chooses the stride, so rows are copied singly to drop any padding.
  for (int y = 0; y < height; ++y) {
    std::memcpy(image.pixels.data() + static_cast<size_t>(y) * width * 4,
                data + static_cast<size_t>(y) * stride, static_cast<size_t>(width) * 4);
  }
  cairo_surface_destroy(surface);
  return image;
}

}  // namespace quendix::platform::gui
