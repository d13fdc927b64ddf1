#pragma once

#include <memory>
#include <string>

#include "platform/draw/Canvas.h"

namespace quendix::platform::draw {

class FontSystem;

// A Canvas on a Cairo image surface of its own (32-bit premultiplied BGRA), texts laid out by
// Pango. Needs no display: the owner copies the pixels to the screen, or to a file. Geometry is
// antialiased, texts in greyscale with unhinted metrics (stable widths for layout). GUI thread.
class CairoCanvas final : public Canvas {
 public:
  // `fonts` (may be null: the system's fonts) must outlive the canvas. Sides below 1 become 1.
  CairoCanvas(const FontSystem* fonts, int width, int height);
  ~CairoCanvas() override;
  CairoCanvas(const CairoCanvas&) = delete;
  CairoCanvas& operator=(const CairoCanvas&) = delete;

  // A new surface of this size; the old pixels are dropped.
  void resize(int width, int height);

  // The pixels of the surface (after the drawing calls so far).
  const uint8_t* pixels();
  int stride() const;
  // A copy of the pixels as a bitmap.
  Bitmap snapshot();
  [[nodiscard]] bool writePng(const std::string& path);

  int width() const override;
  int height() const override;
  void clear(Colour colour) override;
  void fillRect(const RectF& rect, Colour colour) override;
  void fillRoundedRect(const RectF& rect, float radius, Colour colour) override;
  void strokeRoundedRect(const RectF& rect, float radius, Colour colour,
                         float strokeWidth) override;
  void fillTopLeftRoundedRect(const RectF& rect, float radius, Colour colour) override;
  void fillEllipse(PointF centre, float rx, float ry, Colour colour) override;
  void strokeEllipse(PointF centre, float rx, float ry, Colour colour, float strokeWidth) override;
  void pushClipRect(const RectF& rect) override;
  void pushClipEllipse(PointF centre, float rx, float ry) override;
  void popClip() override;
  void drawBitmap(const Bitmap& bitmap, const RectF& dest, float opacity) override;
  void drawText(std::string_view utf8, const RectF& rect, const TextFormat* format, Colour colour,
                Align align) override;
  float textWidth(std::string_view utf8, const TextFormat* format, float maxWidth,
                  float maxHeight) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendix::platform::draw
