/*
 * Draws shapes, bitmaps and text into an image surface in memory. Each shape call builds a path on
 * the shared Cairo context, sets the colour and then fills or strokes, which also consumes the
 * path. Text goes through one reused Pango layout that is set up afresh by layOut() before it is
 * measured or shown. Clips are saved context states, so pushes and pops must pair up. Resizing
 * replaces the surface, context and layout together, and with them any open clips, while the
 * cached font descriptions live on.
 */
#include "platform/draw/CairoCanvas.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "platform/draw/FontSystem.h"
#include "platform/draw/IconFont.h"

namespace quendix::platform::draw {

struct CairoCanvas::Impl {
  const FontSystem* fonts = nullptr;
  int width = 1;
  int height = 1;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  PangoContext* context = nullptr;
  PangoLayout* layout = nullptr;  // reused by every text: layouts are costly to create
  // Counts the context states saved by the pushClip calls and not yet restored.
  int clipDepth = 0;
  // Font descriptions by family/weight/size, made once.
  std::unordered_map<std::string, PangoFontDescription*> descriptions;

  ~Impl() {
    release();
    for (auto& [key, description] : descriptions) pango_font_description_free(description);
  }

  // Frees in reverse order of creation. The pointers are nulled so that create() and the
  // destructor can both call this at any time, and the clip count restarts because the saved
  // states die with the context.
  void release() {
    if (layout != nullptr) g_object_unref(layout);
    if (context != nullptr) g_object_unref(context);
    if (cr != nullptr) cairo_destroy(cr);
    if (surface != nullptr) cairo_surface_destroy(surface);
    layout = nullptr;
    context = nullptr;
    cr = nullptr;
    surface = nullptr;
    clipDepth = 0;
  }

  // Serves both the first set-up and every resize. The new surface starts fully transparent.
  void create(int w, int h) {
    release();
    width = std::max(1, w);
    height = std::max(1, h);
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cr = cairo_create(surface);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    // The default map belongs to Pango and the other to the FontSystem, so neither is released
    // here.
    PangoFontMap* map = fonts != nullptr ? static_cast<PangoFontMap*>(fonts->nativeFontMap())
                                         : pango_cairo_font_map_get_default();
    context = pango_font_map_create_context(map);
    // Unhinted metrics and unrounded glyph positions: widths do not jump with the size, so
    // measured texts line up with what is drawn. Greyscale antialiasing is the same everywhere.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_cairo_context_set_resolution(context, 96.0);
    pango_context_set_round_glyph_positions(context, FALSE);
    pango_context_set_language(context, pango_language_from_string("en-us"));
    // Passes the context's target and transformation on to Pango, after the options are set and
    // before the layout is made from it.
    pango_cairo_update_context(cr, context);
    layout = pango_layout_new(context);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }

  void setColour(Colour c) {
    cairo_set_source_rgba(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0);
  }

  // Adds nothing for an empty rectangle, so the fill or stroke that follows draws nothing. The
  // radius is limited to half the smaller side: 15 on a 100×20 rectangle becomes 10.
  void roundedPath(const RectF& r, float radius) {
    double w = r.width();
    double h = r.height();
    if (w <= 0 || h <= 0) return;
    double rad = std::clamp<double>(radius, 0.0, std::min(w, h) / 2.0);
    if (rad <= 0) {
      cairo_rectangle(cr, r.left, r.top, w, h);
      return;
    }
    // Without a new sub-path, Cairo would draw a line from a leftover current point to the first
    // arc. The arcs run clockwise from the top right, and Cairo joins them with the straight
    // sides.
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.right - rad, r.top + rad, rad, -M_PI / 2, 0);
    cairo_arc(cr, r.right - rad, r.bottom - rad, rad, 0, M_PI / 2);
    cairo_arc(cr, r.left + rad, r.bottom - rad, rad, M_PI / 2, M_PI);
    cairo_arc(cr, r.left + rad, r.top + rad, rad, M_PI, 1.5 * M_PI);
    cairo_close_path(cr);
  }

  // Scales a unit circle to the radii. The path survives the restore, but the scale does not, so a
  // later stroke has the same thickness all round. Zero radii must return early, as a zero scale
  // would put the context into an error state.
  void ellipsePath(PointF c, float rx, float ry) {
    if (rx <= 0 || ry <= 0) return;
    cairo_save(cr);
    cairo_translate(cr, c.x, c.y);
    cairo_scale(cr, rx, ry);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
  }

  // The map keeps ownership of the result, so callers must not free it. The key holds the size
  // with six decimals, as in "Sans|400|14.000000".
  PangoFontDescription* description(const TextFormat& format) {
    std::string key = format.family + "|" + std::to_string(format.weight) + "|" +
                      std::to_string(format.sizePx);
    auto it = descriptions.find(key);
    if (it != descriptions.end()) return it->second;
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, format.family.c_str());
    pango_font_description_set_weight(d, static_cast<PangoWeight>(format.weight));
    // Pango counts in 1/1024 units: 14 pixels become 14336.
    pango_font_description_set_absolute_size(d, format.sizePx * PANGO_SCALE);
    descriptions.emplace(key, d);
    return d;
  }

  // Lays `text` out; false when there is nothing to lay out.
  bool layOut(std::string_view utf8, const TextFormat& format, double width, Align align) {
    std::string text(utf8);
    // Mapping comes before the empty check, because an icon text with no mapped code point ends up
    // empty.
    if (format.family == kIconFontFamily) text = mapIconText(text);
    if (text.empty()) return false;
    pango_layout_set_font_description(layout, description(format));
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    // A width of 120 becomes 122880 units; -1 turns wrapping off.
    pango_layout_set_width(layout, width > 0 ? static_cast<int>(width * PANGO_SCALE) : -1);
    pango_layout_set_alignment(layout, align == Align::Centre     ? PANGO_ALIGN_CENTER
                                       : align == Align::Trailing ? PANGO_ALIGN_RIGHT
                                                                  : PANGO_ALIGN_LEFT);
    return true;
  }
};

CairoCanvas::CairoCanvas(const FontSystem* fonts, int width, int height)
    : impl_(std::make_unique<Impl>()) {
  // Must be set before create(), which picks the font map from it.
  impl_->fonts = fonts;
  impl_->create(width, height);
}

CairoCanvas::~CairoCanvas() = default;

// Pointers from an earlier pixels() call are invalid after this.
void CairoCanvas::resize(int width, int height) { impl_->create(width, height); }

const uint8_t* CairoCanvas::pixels() {
  // Cairo may hold back drawing; the flush completes it before the memory is read directly.
  cairo_surface_flush(impl_->surface);
  return cairo_image_surface_get_data(impl_->surface);
}

int CairoCanvas::stride() const { return cairo_image_surface_get_stride(impl_->surface); }

Bitmap CairoCanvas::snapshot() {
  const uint8_t* data = pixels();
  size_t bytes = static_cast<size_t>(stride()) * impl_->height;
  return Bitmap(impl_->width, impl_->height, stride(), std::vector<uint8_t>(data, data + bytes));
}

bool CairoCanvas::writePng(const std::string& path) {
  cairo_surface_flush(impl_->surface);
  return cairo_surface_write_to_png(impl_->surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

int CairoCanvas::width() const { return impl_->width; }
int CairoCanvas::height() const { return impl_->height; }

void CairoCanvas::clear(Colour colour) {
  cairo_save(impl_->cr);
  // The source operator replaces pixels instead of blending, so a transparent colour really
  // erases. An open clip still limits the area.
  cairo_set_operator(impl_->cr, CAIRO_OPERATOR_SOURCE);
  impl_->setColour(colour);
  cairo_paint(impl_->cr);
  cairo_restore(impl_->cr);
}

void CairoCanvas::fillRect(const RectF& r, Colour colour) {
  // Cairo would accept negative sides and draw the rectangle mirrored, so inverted ones stop here.
  if (r.width() <= 0 || r.height() <= 0) return;
  cairo_rectangle(impl_->cr, r.left, r.top, r.width(), r.height());
  impl_->setColour(colour);
  cairo_fill(impl_->cr);
}

void CairoCanvas::fillRoundedRect(const RectF& r, float radius, Colour colour) {
  impl_->roundedPath(r, radius);
  impl_->setColour(colour);
  cairo_fill(impl_->cr);
}

// The line is centred on the outline: a width of 2 reaches one pixel beyond the rectangle.
void CairoCanvas::strokeRoundedRect(const RectF& r, float radius, Colour colour,
                                    float strokeWidth) {
  impl_->roundedPath(r, radius);
  impl_->setColour(colour);
  cairo_set_line_width(impl_->cr, strokeWidth);
  cairo_stroke(impl_->cr);
}

void CairoCanvas::fillTopLeftRoundedRect(const RectF& r, float radius, Colour colour) {
  if (r.width() <= 0 || r.height() <= 0) return;
  double rad = std::clamp<double>(radius, 0.0, std::min(r.width(), r.height()) / 2.0);
  cairo_t* cr = impl_->cr;
  cairo_move_to(cr, r.left, r.top + rad);
  // Increasing angles turn clockwise on the y-down surface: from the left edge up to the top.
  cairo_arc(cr, r.left + rad, r.top + rad, rad, M_PI, 1.5 * M_PI);
  cairo_line_to(cr, r.right, r.top);
  cairo_line_to(cr, r.right, r.bottom);
  cairo_line_to(cr, r.left, r.bottom);
  cairo_close_path(cr);
  impl_->setColour(colour);
  cairo_fill(cr);
}

void CairoCanvas::fillEllipse(PointF centre, float rx, float ry, Colour colour) {
  impl_->ellipsePath(centre, rx, ry);
  impl_->setColour(colour);
  cairo_fill(impl_->cr);
}

void CairoCanvas::strokeEllipse(PointF centre, float rx, float ry, Colour colour,
                                float strokeWidth) {
  impl_->ellipsePath(centre, rx, ry);
  impl_->setColour(colour);
  cairo_set_line_width(impl_->cr, strokeWidth);
  cairo_stroke(impl_->cr);
}

void CairoCanvas::pushClipRect(const RectF& r) {
  cairo_save(impl_->cr);
  // Negative sides become zero, which gives an empty clip that hides all drawing until the
  // matching pop. The new clip is intersected with the one in force.
  cairo_rectangle(impl_->cr, r.left, r.top, std::max(0.0f, r.width()), std::max(0.0f, r.height()));
  cairo_clip(impl_->cr);
  ++impl_->clipDepth;
}

void CairoCanvas::pushClipEllipse(PointF centre, float rx, float ry) {
  cairo_save(impl_->cr);
  // A radius of zero or less leaves the path empty, so everything is clipped away, yet the push
  // still counts.
  impl_->ellipsePath(centre, rx, ry);
  cairo_clip(impl_->cr);
  ++impl_->clipDepth;
}

void CairoCanvas::popClip() {
  // Restoring without a matching save would put the context into an error state and stop all later
  // drawing.
  if (impl_->clipDepth == 0) return;
  --impl_->clipDepth;
  cairo_restore(impl_->cr);
}

void CairoCanvas::drawBitmap(const Bitmap& bitmap, const RectF& dest, float opacity) {
  if (bitmap.empty() || dest.width() <= 0 || dest.height() <= 0) return;
  // Cairo only reads the pixels here; the bitmap's bytes are never written.
  cairo_surface_t* source = cairo_image_surface_create_for_data(
      const_cast<unsigned char*>(bitmap.data()), CAIRO_FORMAT_ARGB32, bitmap.width(),
      bitmap.height(), bitmap.stride());
  // Cairo reports failure through the status of the returned surface, not by a null pointer.
  if (cairo_surface_status(source) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(source);
    return;
  }
  cairo_t* cr = impl_->cr;
  cairo_save(cr);
  cairo_rectangle(cr, dest.left, dest.top, dest.width(), dest.height());
  // The clip is set while coordinates are still those of the canvas. It also confines the paint,
  // which the padding below would otherwise spread beyond the destination.
  cairo_clip(cr);
  cairo_translate(cr, dest.left, dest.top);
  // A bitmap 100 wide drawn into 50 pixels gets a scale of 0.5.
  cairo_scale(cr, dest.width() / bitmap.width(), dest.height() / bitmap.height());
  cairo_set_source_surface(cr, source, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  // Repeats the border pixels, so filtering does not blend the edges with transparency.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  if (opacity >= 1.0f) {
    cairo_paint(cr);
  } else {
    cairo_paint_with_alpha(cr, opacity);
  }
  // Makes the context let go of the source, which only borrows the bitmap's bytes, before that
  // source is destroyed.
  cairo_restore(cr);
  cairo_surface_destroy(source);
}

void CairoCanvas::drawText(std::string_view utf8, const RectF& rect, const TextFormat* format,
                           Colour colour, Align align) {
  if (format == nullptr || !impl_->layOut(utf8, *format, rect.width(), align)) return;
  PangoRectangle logical;
  pango_layout_get_extents(impl_->layout, nullptr, &logical);
  double layoutHeight = static_cast<double>(logical.height) / PANGO_SCALE;
  // Pango has no vertical alignment: centre the block by hand, as every format asks.
  double y = rect.top + (rect.height() - layoutHeight) / 2.0;
  cairo_move_to(impl_->cr, rect.left, y);
  impl_->setColour(colour);
  pango_cairo_show_layout(impl_->cr, impl_->layout);
}

float CairoCanvas::textWidth(std::string_view utf8, const TextFormat* format, float maxWidth,
                             float /*maxHeight*/) {
  if (utf8.empty()) return 0;
  // The fallback of 50 also applies to icon texts in which nothing is mapped.
  if (format == nullptr || !impl_->layOut(utf8, *format, maxWidth, Align::Leading)) return 50;
  PangoRectangle logical;
  pango_layout_get_extents(impl_->layout, nullptr, &logical);
  // Rounding up keeps the text from wrapping when it is drawn at this width: 51300 units are about
  // 50.1 pixels and give 51.
  return std::ceil(static_cast<float>(logical.width) / PANGO_SCALE);
}

}  // namespace quendix::platform::draw
