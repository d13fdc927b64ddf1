#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/draw/Bitmap.h"

// What one frame of the main window is drawn with: float pixels of the client area (one unit
// is one pixel, no DPI scaling), colours as 8-bit RGBA. Implementations: CairoCanvas (Cairo +
// Pango on an image surface) and RecordingCanvas (tests). GUI thread only.
namespace quendix::platform::draw {

struct Colour {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 255;

  // 0xRRGGBB, opaque.
  static constexpr Colour fromHex(uint32_t rgb, uint8_t alpha = 255) {
    return Colour{static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                  static_cast<uint8_t>(rgb), alpha};
  }
  friend constexpr bool operator==(const Colour&, const Colour&) = default;
};

struct PointF {
  float x = 0;
  float y = 0;
};

struct RectF {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
  constexpr float width() const { return right - left; }
  constexpr float height() const { return bottom - top; }
  friend constexpr bool operator==(const RectF&, const RectF&) = default;
};

enum class Align { Leading, Centre, Trailing };

// A text style: family, weight (400, 600, 700), absolute size in pixels, and the horizontal
// alignment used when a draw asks for none. Texts are always centred vertically in their
// rectangle and wrap at word or character boundaries at its width. Plain value: the canvas
// turns it into a font description itself. `id` names the format in recordings.
struct TextFormat {
  int id = 0;
  std::string family;
  int weight = 400;
  float sizePx = 14;
  Align defaultAlign = Align::Leading;
};

class Canvas {
 public:
  virtual ~Canvas() = default;

  virtual int width() const = 0;
  virtual int height() const = 0;

  virtual void clear(Colour colour) = 0;
  virtual void fillRect(const RectF& rect, Colour colour) = 0;
  // Radii are clamped to half the smaller side.
  virtual void fillRoundedRect(const RectF& rect, float radius, Colour colour) = 0;
  virtual void strokeRoundedRect(const RectF& rect, float radius, Colour colour,
                                 float strokeWidth) = 0;
  // A rectangle whose top-left corner alone is rounded (the page area beside the sidebar).
  virtual void fillTopLeftRoundedRect(const RectF& rect, float radius, Colour colour) = 0;
  virtual void fillEllipse(PointF centre, float rx, float ry, Colour colour) = 0;
  virtual void strokeEllipse(PointF centre, float rx, float ry, Colour colour,
                             float strokeWidth) = 0;

  // Clips nest; every push is matched by one popClip().
  virtual void pushClipRect(const RectF& rect) = 0;
  virtual void pushClipEllipse(PointF centre, float rx, float ry) = 0;
  virtual void popClip() = 0;

  // Scales the bitmap into `dest` with bilinear filtering.
  virtual void drawBitmap(const Bitmap& bitmap, const RectF& dest, float opacity) = 0;

  // UTF-8 text in `rect`, centred vertically; nothing when `format` is null. Icon formats take
  // the icon code points of IconFont.h.
  virtual void drawText(std::string_view utf8, const RectF& rect, const TextFormat* format,
                        Colour colour, Align align) = 0;
  // The laid-out width of `utf8` at most `maxWidth` wide, rounded up to whole pixels; 0 for an
  // empty text; 50 when it cannot be measured.
  virtual float textWidth(std::string_view utf8, const TextFormat* format, float maxWidth,
                          float maxHeight) = 0;
};

}  // namespace quendix::platform::draw
