/*
 * Turns committed cursor images and remote positions into pixels and rectangles for drawing.
 * Native pointers and overlays take separate paths: cursorRasterGeometry gives the raster size and
 * hotspot that premultiplyAndResize can then fill, while refreshOverlayPixels keeps a
 * premultiplied copy current and subViewerOverlayGeometry places it in the view. The fit functions
 * share one rule: the axis that runs out first takes the full view and the other follows from the
 * aspect ratio. No function keeps state between calls; the overlay's cached revision and size live
 * in the caller's variables.
 */
#include "viewer/CursorShapeRaster.h"

#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "viewer/DisplayTopology.h"

namespace quendix::viewer {
namespace {

// Truncation toward zero that saturates instead of overflowing (peer positions are unchecked).
int32_t truncSaturate(float v) {
  // Written as a negated comparison so that NaN lands here too and becomes 0. Casting an
  // out-of-range float to int32_t is undefined, and 2147483520 is the largest float below 2^31.
  if (!(v > -2147483520.0f)) return v != v ? 0 : -2147483520;
  if (v >= 2147483520.0f) return 2147483520;
  return static_cast<int32_t>(v);
}

}  // namespace

CursorRaster cursorRasterGeometry(uint32_t width, uint32_t height, int32_t hotspotX,
                                  int32_t hotspotY, int32_t remoteWidth, int32_t remoteHeight,
                                  int32_t renderWidth, int32_t renderHeight) {
  CursorRaster r;
  if (width == 0 || height == 0 || remoteWidth <= 0 || remoteHeight <= 0 || renderWidth <= 0 ||
      renderHeight <= 0) {
    return r;
  }
  // The side limit overtakes the scale limit above 128 pixels, since 512 / 128 = 4. A 256-pixel
  // side asked to scale by 3 gets 512 / 256 = 2. The division relies on the zero check above.
  const auto capped = [](float scale, uint32_t side) {
    scale = std::min(scale, kMaxCursorScale);
    const float sideCap = static_cast<float>(kMaxCursorRasterSide) / static_cast<float>(side);
    return std::min(scale, sideCap);
  };
  // Each axis is capped on its own, so a cap can change the cursor's proportions: 400 x 100 at
  // scale 2 becomes 512 x 200.
  r.scaleX = capped(static_cast<float>(renderWidth) / static_cast<float>(remoteWidth), width);
  r.scaleY = capped(static_cast<float>(renderHeight) / static_cast<float>(remoteHeight), height);
  r.scaledWidth = static_cast<float>(width) * r.scaleX;
  r.scaledHeight = static_cast<float>(height) * r.scaleY;
  // A strongly reduced image keeps at least one pixel: 16 pixels at scale 0.02 give 0.32, which
  // rounds to 0 and is raised to 1.
  r.rasterWidth = std::clamp<int32_t>(static_cast<int32_t>(std::lround(r.scaledWidth)), 1,
                                      kMaxCursorRasterSide);
  r.rasterHeight = std::clamp<int32_t>(static_cast<int32_t>(std::lround(r.scaledHeight)), 1,
                                       kMaxCursorRasterSide);
  // Rounding can push the hotspot just past the image: 31 of 32 pixels at scale 0.5 gives 15.5,
  // rounded to 16, while the last raster column is 15.
  r.hotspotX = std::clamp<int32_t>(
      static_cast<int32_t>(std::lround(static_cast<float>(hotspotX) * r.scaleX)), 0,
      r.rasterWidth - 1);
  r.hotspotY = std::clamp<int32_t>(
      static_cast<int32_t>(std::lround(static_cast<float>(hotspotY) * r.scaleY)), 0,
      r.rasterHeight - 1);
  return r;
}

void premultiplyOverlayPixels(const uint8_t* source, uint8_t* destination, size_t pixelCount) {
  // Shared by both loops: with 10 pixels the vector loop handles 8 and the plain loop finishes the
  // last 2.
  size_t i = 0;
#if defined(__SSE2__)
  // Four pixels at a time in 16-bit lanes: c × a + 127 fits 16 bits, and for such an x,
  // x / 255 = (x + 1 + (x >> 8)) >> 8 exactly. The compiler does not vectorise the plain loop.
  const __m128i zero = _mm_setzero_si128();
  const __m128i bias = _mm_set1_epi16(127);
  const __m128i one = _mm_set1_epi16(1);
  const __m128i alphaLanes = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
  const auto half = [&](__m128i v) {
    // Copies word 3 of each half into that half's four lanes, so every channel is multiplied by
    // its own pixel's alpha.
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xFF), 0xFF);
    const __m128i x = _mm_add_epi16(_mm_mullo_epi16(v, alpha), bias);
    // The shifts must be logical because x can exceed 32767. For c = 200 and a = 128, x is 25727,
    // and (25727 + 1 + 100) >> 8 gives 100, as 25727 / 255 does.
    const __m128i q = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, one), _mm_srli_epi16(x, 8)), 8);
    return _mm_or_si128(_mm_andnot_si128(alphaLanes, q), _mm_and_si128(alphaLanes, v));
  };
  for (; i + 4 <= pixelCount; i += 4) {
    // Each block is read whole before it is written, so source and destination may be the same
    // buffer. Neither needs 16-byte alignment.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i * 4));
    const __m128i low = half(_mm_unpacklo_epi8(v, zero));
    const __m128i high = half(_mm_unpackhi_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i * 4), _mm_packus_epi16(low, high));
  }
#endif
  for (; i < pixelCount; ++i) {
    const uint8_t* s = source + i * 4;
    uint8_t* d = destination + i * 4;
    const unsigned a = s[3];
    d[0] = premultiplyOverlay(s[0], static_cast<uint8_t>(a));
    d[1] = premultiplyOverlay(s[1], static_cast<uint8_t>(a));
    d[2] = premultiplyOverlay(s[2], static_cast<uint8_t>(a));
    d[3] = static_cast<uint8_t>(a);
  }
}

bool refreshOverlayPixels(const CommittedCursorShape* shape, std::vector<uint8_t>& pixels,
                          uint64_t& revision, uint32_t& width, uint32_t& height) {
  // Revision 0 stands for no image on both sides. The exact size check also guards the read below,
  // which trusts width and height. Repeated calls without a usable shape report a change just
  // once.
  if (!shape || shape->revision == 0 || shape->width == 0 || shape->height == 0 ||
      shape->pixels.size() != size_t(shape->width) * shape->height * 4) {
    const bool had = revision != 0;
    pixels.clear();
    revision = 0;
    width = height = 0;
    return had;
  }
  // Pixels are not compared, so a changed image needs a new revision or size to be picked up.
  if (shape->revision == revision && shape->width == width && shape->height == height) {
    return false;
  }
  pixels.resize(shape->pixels.size());
  premultiplyOverlayPixels(shape->pixels.data(), pixels.data(),
                           size_t(shape->width) * shape->height);
  revision = shape->revision;
  width = shape->width;
  height = shape->height;
  return true;
}

void resizeBilinear(const uint8_t* source, int32_t width, int32_t height, uint8_t* destination,
                    int32_t rasterWidth, int32_t rasterHeight) {
  if (width <= 0 || height <= 0 || rasterWidth <= 0 || rasterHeight <= 0) return;
  // Going from 4 rows to 7 gives a step of 3 / 6 = 0.5, so row 6 lands exactly on source row 3. A
  // single output row samples row 0.
  const double stepY =
      height < 2 ? 0.0
                 : static_cast<double>(height - 1) / (rasterHeight < 2 ? 1 : rasterHeight - 1);
  const double stepX =
      width < 2 ? 0.0 : static_cast<double>(width - 1) / (rasterWidth < 2 ? 1 : rasterWidth - 1);
  const auto pixel = [&](int32_t y, int32_t x) { return source + (size_t(y) * width + x) * 4; };
  for (int32_t i = 0; i < rasterHeight; ++i) {
    const double sy = i * stepY;
    const int32_t y0 = static_cast<int32_t>(std::floor(sy));
    const double fy = sy - y0;
    const int32_t ya = std::clamp(y0, 0, height - 1);
    // On the last row the lower neighbour clamps back onto the row itself, which keeps the read
    // inside the source.
    const int32_t yb = std::clamp(y0 + 1, 0, height - 1);
    for (int32_t j = 0; j < rasterWidth; ++j) {
      const double sx = j * stepX;
      const int32_t x0 = static_cast<int32_t>(std::floor(sx));
      const double fx = sx - x0;
      const int32_t xa = std::clamp(x0, 0, width - 1);
      const int32_t xb = std::clamp(x0 + 1, 0, width - 1);
      const uint8_t* p00 = pixel(ya, xa);
      const uint8_t* p01 = pixel(ya, xb);
      const uint8_t* p10 = pixel(yb, xa);
      const uint8_t* p11 = pixel(yb, xb);
      uint8_t* d = destination + (size_t(i) * rasterWidth + j) * 4;
      for (int c = 0; c < 4; ++c) {
        // The four weights add up to 1. With fx = fy = 0.5 and samples 0, 0, 0 and 255 the sum is
        // 63.75, stored as 64. The clamp below absorbs floating-point error before the cast.
        const double v = (1 - fy) * (1 - fx) * p00[c] + (1 - fy) * fx * p01[c] +
                         fy * (1 - fx) * p10[c] + fy * fx * p11[c];
        d[c] = static_cast<uint8_t>(std::trunc(std::clamp(v, 0.0, 255.0) + 0.5));
      }
    }
  }
}

std::vector<uint8_t> premultiplyAndResize(const std::vector<uint8_t>& pixels, int32_t width,
                                          int32_t height, int32_t rasterWidth,
                                          int32_t rasterHeight) {
  if (width <= 0 || height <= 0 || rasterWidth <= 0 || rasterHeight <= 0 ||
      rasterWidth > kMaxCursorRasterSide || rasterHeight > kMaxCursorRasterSide) {
    return {};
  }
  const size_t bytes = size_t(width) * size_t(height) * 4;
  // Extra bytes at the end are tolerated and left out of the copy, whereas refreshOverlayPixels
  // insists on the exact size.
  if (pixels.size() < bytes) return {};
  std::vector<uint8_t> out(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(bytes));
  // Has to come before the resize: otherwise the colour hidden in fully transparent pixels would
  // be blended into the visible edge.
  for (size_t i = 0; i < bytes; i += 4) {
    const uint8_t a = out[i + 3];
    out[i] = premultiplyNative(out[i], a);
    out[i + 1] = premultiplyNative(out[i + 1], a);
    out[i + 2] = premultiplyNative(out[i + 2], a);
  }
  if (rasterWidth == width && rasterHeight == height) return out;
  std::vector<uint8_t> resized(size_t(rasterWidth) * size_t(rasterHeight) * 4);
  resizeBilinear(out.data(), width, height, resized.data(), rasterWidth, rasterHeight);
  return resized;
}

RenderSize cursorRenderSize(int32_t remoteWidth, int32_t remoteHeight, int32_t viewWidth,
                            int32_t viewHeight) {
  if (remoteWidth <= 0 || remoteHeight <= 0 || viewWidth <= 0 || viewHeight <= 0) return {};
  const float aspect = static_cast<float>(remoteWidth) / static_cast<float>(remoteHeight);
  const float viewAspect = static_cast<float>(viewWidth) / static_cast<float>(viewHeight);
  float w, h;
  // A 2000 x 1000 screen in an 800 x 800 view is limited by width and gives 800 x 400. A very thin
  // screen can round to 0 on one side, for which cursorRasterGeometry returns an empty raster.
  if (aspect > viewAspect) {
    w = static_cast<float>(viewWidth);
    h = static_cast<float>(viewWidth) / aspect;
  } else {
    w = static_cast<float>(viewHeight) * aspect;
    h = static_cast<float>(viewHeight);
  }
  return {static_cast<int32_t>(std::lround(w)), static_cast<int32_t>(std::lround(h))};
}

bool fitVideoRect(int32_t remoteWidth, int32_t remoteHeight, int32_t viewWidth, int32_t viewHeight,
                  int32_t topInset, IntRect& out) {
  if (viewWidth < 1 || viewHeight < 1) return false;
  // A missing remote side is replaced by the view's side, so with both missing the picture fills
  // the view.
  const float rw = static_cast<float>(remoteWidth < 1 ? viewWidth : remoteWidth);
  const float rh = static_cast<float>(remoteHeight < 1 ? viewHeight : remoteHeight);
  const float aspect = rw / rh;
  const float vw = static_cast<float>(viewWidth);
  const float vh = static_cast<float>(viewHeight);
  float w, h, x = 0, y = 0;
  // With 1600 x 800 in a 1000 x 1000 view and an inset of 20, h is 500 and y is 250, so the
  // rectangle runs from 270 to 770.
  if (aspect > vw / vh) {
    w = vw;
    h = vw / aspect;
    y = (vh - h) * 0.5f;
  } else {
    w = vh * aspect;
    h = vh;
    x = (vw - w) * 0.5f;
  }
  // Edges are rounded, not the size, so the width can differ by one from cursorRenderSize: w =
  // 100.2 in a 101-pixel view spans 0 to 101.
  out.left = static_cast<int32_t>(std::lround(x));
  out.top = static_cast<int32_t>(std::lround(y)) + topInset;
  out.right = static_cast<int32_t>(std::lround(x + w));
  out.bottom = static_cast<int32_t>(std::lround(y + h)) + topInset;
  return true;
}

bool subViewerOverlayGeometry(int32_t frameWidth, int32_t frameHeight, int32_t viewWidth,
                              int32_t viewHeight, int32_t cursorX, int32_t cursorY,
                              uint32_t imageWidth, uint32_t imageHeight, OverlayGeometry& out) {
  // Cleared first, so a false return leaves zeros; fitVideoRect leaves its output untouched
  // instead.
  out = {};
  if (frameWidth <= 0 || frameHeight <= 0 || viewWidth <= 0 || viewHeight <= 0) return false;
  const float fw = static_cast<float>(frameWidth);
  const float fh = static_cast<float>(frameHeight);
  const float vw = static_cast<float>(viewWidth);
  const float vh = static_cast<float>(viewHeight);
  const float a = fw / fh;
  if (a > vw / vh) {
    out.renderWidth = vw;
    out.renderHeight = vw / a;
    out.top = (vh - out.renderHeight) * 0.5f;
  } else {
    out.renderWidth = a * vh;
    out.renderHeight = vh;
    out.left = (vw - out.renderWidth) * 0.5f;
  }
  // For a 2000 x 1000 frame in a 1000 x 1000 view, cursor (1000, 500) maps to (500, 500), the
  // 250-pixel top bar included. Positions outside the frame are not pulled in; the clip covers
  // them.
  out.x = truncSaturate(static_cast<float>(cursorX) / fw * out.renderWidth + out.left);
  out.y = truncSaturate(out.top + static_cast<float>(cursorY) / fh * out.renderHeight);
  if (imageWidth > 0 && imageHeight > 0) {
    // Unlike the native raster, this size has no upper cap, just a minimum of one pixel.
    out.drawWidth = std::max<int32_t>(
        1,
        static_cast<int32_t>(std::lround(out.renderWidth / fw * static_cast<float>(imageWidth))));
    out.drawHeight = std::max<int32_t>(
        1,
        static_cast<int32_t>(std::lround(out.renderHeight / fh * static_cast<float>(imageHeight))));
  }
  // Edges are truncated here, not rounded as in fitVideoRect: a top of 62.5 becomes 62.
  out.clip = {static_cast<int32_t>(out.left), static_cast<int32_t>(out.top),
              static_cast<int32_t>(out.left + out.renderWidth),
              static_cast<int32_t>(out.top + out.renderHeight)};
  return true;
}

}  // namespace quendix::viewer
