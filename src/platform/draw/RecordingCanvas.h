#pragma once

#include <string>
#include <vector>

#include "platform/draw/Canvas.h"

namespace quendix::platform::draw {

// A Canvas that draws nothing and records every call, so tests can say what is drawn where
// without fonts or pixels. Text widths are 7 pixels per code point. Any one thread.
class RecordingCanvas final : public Canvas {
 public:
  static constexpr float kAdvancePx = 7;

  enum class Op {
    Clear,
    FillRect,
    FillRoundedRect,
    StrokeRoundedRect,
    FillTopLeftRoundedRect,
    FillEllipse,
    StrokeEllipse,
    PushClipRect,
    PushClipEllipse,
    PopClip,
    DrawBitmap,
    DrawText,
  };

  struct Call {
    Op op;
    RectF rect;  // ellipses: the bounding box
    Colour colour;
    float radius = 0;
    float strokeWidth = 0;
    std::string text = {};
    int formatId = 0;  // 0 when no format
    Align align = Align::Leading;
    float opacity = 1;
  };

  RecordingCanvas(int width, int height) : width_(width), height_(height) {}

  const std::vector<Call>& calls() const { return calls_; }
  void reset() { calls_.clear(); }

  // The drawn texts' calls with exactly this text, in drawing order.
  std::vector<Call> textCalls(const std::string& text) const;
  // The first call of `op` whose rectangle is exactly `rect`; nullptr when none.
  const Call* find(Op op, const RectF& rect) const;

  int width() const override { return width_; }
  int height() const override { return height_; }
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
  int width_;
  int height_;
  std::vector<Call> calls_;
};

}  // namespace quendix::platform::draw
