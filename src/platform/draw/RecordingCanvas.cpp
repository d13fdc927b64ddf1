/*
 * Turns each drawing request into one Call appended to calls_, so the list's order is the drawing
 * order. The two lookups scan that list from the front. A method fills just the Call fields it has
 * values for and leaves the others at their defaults. Ellipses are stored as their bounding box,
 * so they can be looked up by rectangle like the other shapes. Measuring text records nothing.
 */
#include "platform/draw/RecordingCanvas.h"

#include <cmath>

namespace quendix::platform::draw {
namespace {

// Centre (10, 10) with radii 4 and 3 gives {6, 7, 14, 13}; pass the same box to find() to look up
// an ellipse.
RectF box(PointF c, float rx, float ry) { return RectF{c.x - rx, c.y - ry, c.x + rx, c.y + ry}; }

size_t codePoints(std::string_view utf8) {
  size_t n = 0;
  for (char ch : utf8) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" (0xC3 0xA9) counts
    // once.
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::vector<RecordingCanvas::Call> RecordingCanvas::textCalls(const std::string& text) const {
  std::vector<Call> out;
  for (const Call& call : calls_) {
    if (call.op == Op::DrawText && call.text == text) out.push_back(call);
  }
  return out;
}

// The pointer goes into calls_, so it is valid only until the next recorded call or reset();
// textCalls() returns copies, which outlive both.
const RecordingCanvas::Call* RecordingCanvas::find(Op op, const RectF& rect) const {
  for (const Call& call : calls_) {
    if (call.op == op && call.rect == rect) return &call;
  }
  return nullptr;
}

void RecordingCanvas::clear(Colour colour) {
  calls_.push_back({Op::Clear, RectF{0, 0, float(width_), float(height_)}, colour});
}
void RecordingCanvas::fillRect(const RectF& rect, Colour colour) {
  calls_.push_back({Op::FillRect, rect, colour});
}
void RecordingCanvas::fillRoundedRect(const RectF& rect, float radius, Colour colour) {
  calls_.push_back({Op::FillRoundedRect, rect, colour, radius});
}
void RecordingCanvas::strokeRoundedRect(const RectF& rect, float radius, Colour colour,
                                        float strokeWidth) {
  calls_.push_back({Op::StrokeRoundedRect, rect, colour, radius, strokeWidth});
}
void RecordingCanvas::fillTopLeftRoundedRect(const RectF& rect, float radius, Colour colour) {
  calls_.push_back({Op::FillTopLeftRoundedRect, rect, colour, radius});
}
void RecordingCanvas::fillEllipse(PointF centre, float rx, float ry, Colour colour) {
  calls_.push_back({Op::FillEllipse, box(centre, rx, ry), colour});
}
void RecordingCanvas::strokeEllipse(PointF centre, float rx, float ry, Colour colour,
                                    float strokeWidth) {
  // The 0 fills the radius slot, so that strokeWidth lands in its own field.
  calls_.push_back({Op::StrokeEllipse, box(centre, rx, ry), colour, 0, strokeWidth});
}
void RecordingCanvas::pushClipRect(const RectF& rect) {
  calls_.push_back({Op::PushClipRect, rect, {}});
}
void RecordingCanvas::pushClipEllipse(PointF centre, float rx, float ry) {
  calls_.push_back({Op::PushClipEllipse, box(centre, rx, ry), {}});
}
void RecordingCanvas::popClip() { calls_.push_back({Op::PopClip, {}, {}}); }
void RecordingCanvas::drawBitmap(const Bitmap&, const RectF& dest, float opacity) {
  Call call{Op::DrawBitmap, dest, {}};
  call.opacity = opacity;
  calls_.push_back(call);
}
void RecordingCanvas::drawText(std::string_view utf8, const RectF& rect, const TextFormat* format,
                               Colour colour, Align align) {
  // Without a format no call is recorded, so textCalls() will not find the text.
  if (format == nullptr) return;
  Call call{Op::DrawText, rect, colour};
  call.text = std::string(utf8);
  call.formatId = format->id;
  call.align = align;
  calls_.push_back(call);
}
float RecordingCanvas::textWidth(std::string_view utf8, const TextFormat* format, float maxWidth,
                                 float) {
  if (utf8.empty()) return 0;
  if (format == nullptr) return 50;
  // "abc" measures 21, or 20 when maxWidth is 20. Rounding up comes after the limit, so a maxWidth
  // of 20.5 gives 21.
  return std::ceil(std::min(maxWidth, kAdvancePx * static_cast<float>(codePoints(utf8))));
}

}  // namespace quendix::platform::draw
