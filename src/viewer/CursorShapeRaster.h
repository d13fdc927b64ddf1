#pragma once
// Pixel work on committed cursor images: the native pointer's raster size and hotspot, the two
// premultiply rules, bilinear resizing and the geometry of the SubViewer overlay.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quendix::viewer {

struct CommittedCursorShape;

struct CursorRaster {
  float scaleX = 1.0f;
  float scaleY = 1.0f;
  float scaledWidth = 0.0f;
  float scaledHeight = 0.0f;
  int32_t rasterWidth = 0;
  int32_t rasterHeight = 0;
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
};

// A pointer image never needs more: the host sends at most 512 x 512, and a host announcing
// a tiny screen must not blow a small shape up into gigabytes.
inline constexpr float kMaxCursorScale = 4.0f;
inline constexpr int32_t kMaxCursorRasterSide = 512;

// The image scaled like the video (render / remote per axis, at most kMaxCursorScale, and
// further down so that neither side exceeds kMaxCursorRasterSide); zeros for an empty image or
// a non-positive size.
[[nodiscard]] CursorRaster cursorRasterGeometry(uint32_t width, uint32_t height, int32_t hotspotX,
                                                int32_t hotspotY, int32_t remoteWidth,
                                                int32_t remoteHeight, int32_t renderWidth,
                                                int32_t renderHeight);

// The native pointer's rule: alpha 0 clears the colour, 255 keeps it, else c × a / 255.
[[nodiscard]] inline uint8_t premultiplyNative(uint8_t c, uint8_t a) {
  if (a == 0) return 0;
  if (a == 255) return c;
  return static_cast<uint8_t>(unsigned{c} * a / 255u);
}
// The overlay texture's rule: (c × a + 127) / 255, rounded to nearest.
[[nodiscard]] inline uint8_t premultiplyOverlay(uint8_t c, uint8_t a) {
  return static_cast<uint8_t>((unsigned{c} * a + 127u) / 255u);
}

// Straight BGRA → premultiplied BGRA (overlay rule), `pixelCount` pixels; alpha kept.
void premultiplyOverlayPixels(const uint8_t* source, uint8_t* destination, size_t pixelCount);

// Brings a premultiplied overlay (`pixels`, made from the shape `revision`, `width` x `height`)
// up to `shape`, which may be null. A shape of the same revision and size copies nothing; a new
// one is premultiplied; none, or one whose pixels are not width x height x 4 bytes, clears the
// overlay. True when the overlay's pixels changed.
bool refreshOverlayPixels(const CommittedCursorShape* shape, std::vector<uint8_t>& pixels,
                          uint64_t& revision, uint32_t& width, uint32_t& height);

// 4-channel bilinear resize, corners onto corners. `destination` holds W × H × 4 bytes.
void resizeBilinear(const uint8_t* source, int32_t width, int32_t height, uint8_t* destination,
                    int32_t rasterWidth, int32_t rasterHeight);

// The native rule applied to a width × height × 4 image, then resized to the raster size when
// it differs. Empty for a short image, a non-positive size or a raster side over
// kMaxCursorRasterSide.
[[nodiscard]] std::vector<uint8_t> premultiplyAndResize(const std::vector<uint8_t>& pixels,
                                                        int32_t width, int32_t height,
                                                        int32_t rasterWidth, int32_t rasterHeight);

// The rendered size of a remote screen fitted into a view in floats (aspect kept), rounded.
struct RenderSize {
  int32_t width = 0;
  int32_t height = 0;
};
[[nodiscard]] RenderSize cursorRenderSize(int32_t remoteWidth, int32_t remoteHeight,
                                          int32_t viewWidth, int32_t viewHeight);

// The remote screen inside a view by the float fit, edges rounded; shifted down by `topInset`
// (a menu strip above the video area). False for an empty view.
struct IntRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const IntRect&) const = default;
};
[[nodiscard]] bool fitVideoRect(int32_t remoteWidth, int32_t remoteHeight, int32_t viewWidth,
                                int32_t viewHeight, int32_t topInset, IntRect& out);

// Where a SubViewer draws the remote cursor: the float fit of the frame in the view, the image's
// top-left at the remote position, its size scaled like the picture and the picture as clip.
struct OverlayGeometry {
  float renderWidth = 0, renderHeight = 0, left = 0, top = 0;
  int32_t x = 0, y = 0;
  int32_t drawWidth = 0, drawHeight = 0;  // for an image of the given size; 0 without one
  IntRect clip;
};
// False when the frame or the view is empty.
[[nodiscard]] bool subViewerOverlayGeometry(int32_t frameWidth, int32_t frameHeight,
                                            int32_t viewWidth, int32_t viewHeight, int32_t cursorX,
                                            int32_t cursorY, uint32_t imageWidth,
                                            uint32_t imageHeight, OverlayGeometry& out);

}  // namespace quendix::viewer
