/*
 * Turns base64 text into a bitmap and picks the background colour to show behind it.
 * decodeBase64Bitmap cleans and decodes the text, hands the bytes to the picture codec and, if the
 * caller asked for a colour, passes the bitmap to edgeAverageColour. That function samples a few
 * fixed points instead of the whole picture, so its cost does not grow with picture size.
 */
#include "ui/Pictures.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "platform/Base64.h"
#include "platform/draw/ImageCodec.h"
#include "ui/Palette.h"

namespace quendix::ui {
namespace {

using platform::draw::Bitmap;
using platform::draw::Colour;

struct Sums {
  double red = 0, green = 0, blue = 0;
  int opaque = 0;
  int transparent = 0;

  // A pixel counts as opaque from alpha 128 up. Fainter pixels are only counted, so their colour
  // never pulls the average.
  void add(const Bitmap::Pixel& p) {
    if (p.alpha >= 128) {
      red += p.red;
      green += p.green;
      blue += p.blue;
      ++opaque;
    } else {
      ++transparent;
    }
  }
};

uint8_t toByte(double unit) {
  return static_cast<uint8_t>(std::lround(std::clamp(unit, 0.0, 1.0) * 255.0));
}

}  // namespace

EdgeColour edgeAverageColour(const Bitmap& picture) {
  EdgeColour result;
  int w = picture.width();
  int h = picture.height();
  // Must come before sampling: with a width of 0 the point w - 1 would be -1.
  if (picture.empty()) return result;
  Sums edge;
  // Corners and side midpoints. In a tiny picture points coincide and are counted repeatedly; at 1
  // × 1 all eight are (0, 0).
  const int edgePoints[8][2] = {{0, 0},     {w - 1, 0},     {0, h - 1},     {w - 1, h - 1},
                                {w / 2, 0}, {w / 2, h - 1}, {0, h / 2},     {w - 1, h / 2}};
  for (const auto& p : edgePoints) edge.add(picture.pixel(p[0], p[1]));
  // A tie of four against four counts as an opaque border.
  if (edge.opaque < edge.transparent) {
    // A picture on a transparent background: show it inset on a colour that contrasts with it.
    result.inset = true;
    Sums inner;
    const int innerPoints[9][2] = {{w / 4, h / 4},         {(3 * w) / 4, h / 4},
                                   {w / 2, h / 2},         {w / 4, (3 * h) / 4},
                                   {(3 * w) / 4, (3 * h) / 4}, {w / 3, h / 3},
                                   {(2 * w) / 3, (2 * h) / 3}, {w / 2, h / 4},
                                   {w / 2, (3 * h) / 4}};
    for (const auto& p : innerPoints) inner.add(picture.pixel(p[0], p[1]));
    // With no opaque inner point either, the default colour stays and only inset is set.
    if (inner.opaque > 0) {
      double r = inner.red / inner.opaque / 255.0;
      double g = inner.green / inner.opaque / 255.0;
      double b = inner.blue / inner.opaque / 255.0;
      // Weighted brightness from 0 to 1: a white drawing gives 1.0 and gets the dark colour, a
      // black one gives 0 and gets the light colour.
      double luminance = 0.299 * r + 0.587 * g + 0.114 * b;
      result.colour = luminance > 0.5 ? palette::kPictureDefault : palette::kPictureLight;
    }
    return result;
  }
  if (edge.opaque > 0) {
    result.colour = Colour{toByte(edge.red / edge.opaque / 255.0),
                           toByte(edge.green / edge.opaque / 255.0),
                           toByte(edge.blue / edge.opaque / 255.0), 255};
  }
  return result;
}

std::optional<Bitmap> decodeBase64Bitmap(const std::string& base64, EdgeColour* colour) {
  if (base64.empty()) return std::nullopt;
  std::string compact;
  compact.reserve(base64.size());
  for (char c : base64) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    compact += c;
  }
  while (compact.size() % 4 != 0) compact += '=';
  std::optional<std::string> bytes = platform::base64Decode(compact);
  if (!bytes || bytes->empty()) return std::nullopt;
  std::optional<Bitmap> picture =
      platform::draw::decodePicture(std::as_bytes(std::span<const char>(*bytes)));
  if (!picture) return std::nullopt;
  // Written only on success, so after a failure the caller's colour keeps its old value.
  if (colour != nullptr) *colour = edgeAverageColour(*picture);
  return picture;
}

}  // namespace quendix::ui
