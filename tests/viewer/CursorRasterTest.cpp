/*
 * Pins the arithmetic that puts a host's cursor over the video: scaling the image and its hotspot,
 * premultiplying alpha, bilinear resizing, placing video and cursor in a view, and keeping an
 * overlay buffer up to date. The expected values are worked by hand or come from a plain formula.
 * Only the overlay refresh depends on earlier calls, and the state it needs is held by the caller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "viewer/CursorShapeRaster.h"
#include "viewer/DisplayTopology.h"

namespace quendix::viewer {
namespace {

TEST(CursorRaster, GeometryScalesLikeTheVideoAndClampsTheHotspot) {
  // 32x32, hotspot (10,5), 1920x1080 shown in 960x540: 16x16, hotspot (5,3) (2.5 rounds up).
  CursorRaster r = cursorRasterGeometry(32, 32, 10, 5, 1920, 1080, 960, 540);
  EXPECT_EQ(r.rasterWidth, 16);
  EXPECT_EQ(r.rasterHeight, 16);
  EXPECT_EQ(r.hotspotX, 5);
  EXPECT_EQ(r.hotspotY, 3);
  // Half of 100 is 50, past the last column of a 16 px raster, so it stops at 15; a negative row
  // stops at 0.
  r = cursorRasterGeometry(32, 32, 100, -4, 1920, 1080, 960, 540);
  EXPECT_EQ(r.hotspotX, 15);
  EXPECT_EQ(r.hotspotY, 0);
  r = cursorRasterGeometry(1, 1, 0, 0, 1920, 1080, 10, 10);  // never below one pixel
  EXPECT_EQ(r.rasterWidth, 1);
  EXPECT_EQ(r.rasterHeight, 1);
  r = cursorRasterGeometry(0, 32, 1, 1, 1920, 1080, 960, 540);
  EXPECT_EQ(r.rasterWidth, 0);
  EXPECT_FLOAT_EQ(r.scaleX, 1.0f);
  r = cursorRasterGeometry(32, 32, 1, 1, 1920, 0, 960, 540);
  EXPECT_EQ(r.rasterHeight, 0);
}

TEST(CursorRaster, BothPremultiplyRulesOverEveryPair) {
  std::vector<uint8_t> source(65536 * 4), overlay(65536 * 4);
  for (int c = 0; c < 256; ++c) {
    for (int a = 0; a < 256; ++a) {
      // The native rule truncates and the overlay rule rounds to the nearest value. For c=1 and
      // a=128 the quotient is about 0.502, so native gives 0 and overlay 1.
      const int want = a == 0 ? 0 : a == 255 ? c : c * a / 255;
      ASSERT_EQ(premultiplyNative(uint8_t(c), uint8_t(a)), want) << c << " " << a;
      const int rounded = static_cast<int>(std::floor(c * a / 255.0 + 0.5));
      ASSERT_EQ(premultiplyOverlay(uint8_t(c), uint8_t(a)), rounded) << c << " " << a;
      uint8_t* p = &source[(size_t(c) * 256 + a) * 4];
      p[0] = uint8_t(c);
      p[1] = uint8_t(255 - c);
      p[2] = uint8_t(c / 2);
      p[3] = uint8_t(a);
    }
  }
  premultiplyOverlayPixels(source.data(), overlay.data(), 65536);
  for (size_t i = 0; i < source.size(); i += 4) {
    for (int ch = 0; ch < 3; ++ch) {
      ASSERT_EQ(overlay[i + ch], premultiplyOverlay(source[i + ch], source[i + 3])) << i;
    }
    ASSERT_EQ(overlay[i + 3], source[i + 3]);
  }
  // A count that is no multiple of the vector width: the tail follows the same rule.
  std::vector<uint8_t> tail(7 * 4);
  // Pixel 1001 is c=3, a=233, since 3 * 256 + 233 = 1001, so the tail works on partly transparent
  // colours.
  premultiplyOverlayPixels(source.data() + 4 * 1001, tail.data(), 7);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), overlay.begin() + 4 * 1001));
  const std::vector<uint8_t> pixel = {200, 100, 50, 128};
  EXPECT_EQ(premultiplyAndResize(pixel, 1, 1, 1, 1), (std::vector<uint8_t>{100, 50, 25, 128}));
}

TEST(CursorRaster, BilinearMapsCornersOntoCorners) {
  // 2x2 image with distinct corners resized to 5x3.
  const std::vector<uint8_t> src = {0, 0,   0, 255, 200, 0, 0,  255,  //
                                    0, 100, 0, 255, 0,   0, 40, 255};
  std::vector<uint8_t> dst(5 * 3 * 4);
  resizeBilinear(src.data(), 2, 2, dst.data(), 5, 3);
  auto at = [&](int y, int x, int c) { return dst[(size_t(y) * 5 + x) * 4 + c]; };
  EXPECT_EQ(at(0, 0, 0), 0);
  EXPECT_EQ(at(0, 4, 0), 200);
  EXPECT_EQ(at(2, 0, 1), 100);
  EXPECT_EQ(at(2, 4, 2), 40);
  // Column x reads source position x * (2 - 1) / (5 - 1): column 2 gives 0.5, the middle of 0 and
  // 200. Row 1 of 3 likewise lies midway between 0 and 100.
  EXPECT_EQ(at(0, 2, 0), 100);  // half way
  EXPECT_EQ(at(1, 0, 1), 50);
  // Resizing through premultiplyAndResize gives the raster size.
  EXPECT_EQ(premultiplyAndResize(src, 2, 2, 5, 3).size(), 5u * 3 * 4);
  EXPECT_TRUE(premultiplyAndResize(src, 3, 2, 5, 3).empty());  // short image
}

TEST(CursorRaster, VideoRectAndOverlayGeometry) {
  IntRect rect;
  ASSERT_TRUE(fitVideoRect(1920, 1080, 960, 600, 0, rect));
  EXPECT_EQ(rect, (IntRect{0, 30, 960, 570}));
  // The fifth argument shifts the fitted rectangle down without resizing it: 30..570 becomes
  // 50..590.
  ASSERT_TRUE(fitVideoRect(1920, 1080, 960, 600, 20, rect));
  EXPECT_EQ(rect, (IntRect{0, 50, 960, 590}));
  ASSERT_TRUE(fitVideoRect(0, 0, 800, 600, 0, rect));  // unknown remote: the whole view
  EXPECT_EQ(rect, (IntRect{0, 0, 800, 600}));
  EXPECT_FALSE(fitVideoRect(1920, 1080, 0, 600, 0, rect));
  const RenderSize render = cursorRenderSize(1920, 1080, 960, 600);
  EXPECT_EQ(render.width, 960);
  EXPECT_EQ(render.height, 540);

  OverlayGeometry g;
  ASSERT_TRUE(subViewerOverlayGeometry(1920, 1080, 960, 600, 960, 540, 32, 32, g));
  EXPECT_EQ(g.clip, (IntRect{0, 30, 960, 570}));
  // 960,540 is the middle of the remote screen; halved it is 480,270, and the 30 px bar above the
  // video makes y 300.
  EXPECT_EQ(g.x, 480);
  EXPECT_EQ(g.y, 300);
  EXPECT_EQ(g.drawWidth, 16);
  EXPECT_EQ(g.drawHeight, 16);
  ASSERT_TRUE(subViewerOverlayGeometry(1280, 1024, 640, 512, 2147483647, -2147483647, 0, 0, g));
  EXPECT_EQ(g.drawWidth, 0);  // no image: the arrow at its own size
  // Unlike fitVideoRect, an unknown remote size gives no overlay, as there is no scale to place
  // the cursor with.
  EXPECT_FALSE(subViewerOverlayGeometry(0, 1080, 960, 600, 0, 0, 32, 32, g));
}

// The SubViewer overlay is premultiplied again only for another revision or size; the same
// shape read again leaves the pixels (and their buffer) alone.
TEST(CursorRaster, OverlayIsRebuiltOnlyForANewRevisionOrSize) {
  // bytes is separate from w * h so that a step can hold too few pixels: the 4x4 shape needs 64
  // bytes and gets 16.
  auto shape = [](uint64_t revision, uint32_t w, uint32_t h, size_t bytes) {
    CommittedCursorShape s;
    s.revision = revision;
    s.width = w;
    s.height = h;
    s.pixels.assign(bytes, 0);
    for (size_t i = 3; i < bytes; i += 4) s.pixels[i - 3] = 200, s.pixels[i] = 128;
    return s;
  };
  std::vector<uint8_t> pixels;
  uint64_t revision = 0;
  uint32_t width = 0, height = 0;
  // The steps run in order on the same buffer, and the last fields give the state after each. The
  // 4x1 step has the same 16 bytes and revision as the 2x2 before it, so only the size tells them
  // apart.
  struct Step {
    const char* name;
    std::optional<CommittedCursorShape> shape;
    bool changed;
    uint64_t revision;
    uint32_t width;
  };
  const std::vector<Step> steps = {
      {"none while empty", std::nullopt, false, 0, 0},
      {"first image", shape(5, 2, 2, 16), true, 5, 2},
      {"same revision and size", shape(5, 2, 2, 16), false, 5, 2},
      {"new revision", shape(6, 2, 2, 16), true, 6, 2},
      {"same revision, new size", shape(6, 4, 1, 16), true, 6, 4},
      {"short image clears", shape(7, 4, 4, 16), true, 0, 0},
      {"revision 0 while empty", shape(0, 2, 2, 16), false, 0, 0},
      {"image again", shape(8, 2, 2, 16), true, 8, 2},
      {"none clears", std::nullopt, true, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const uint8_t* before = pixels.data();
    const bool changed =
        refreshOverlayPixels(step.shape ? &*step.shape : nullptr, pixels, revision, width, height);
    EXPECT_EQ(changed, step.changed);
    EXPECT_EQ(revision, step.revision);
    EXPECT_EQ(width, step.width);
    if (!changed) {
      EXPECT_EQ(pixels.data(), before);
    }
    // Revision 0 marks an empty overlay, which is why an image that carries revision 0 is not
    // taken up.
    if (revision != 0) {
      ASSERT_EQ(pixels.size(), size_t(width) * height * 4);
      EXPECT_EQ(pixels[0], premultiplyOverlay(200, 128));
      EXPECT_EQ(pixels[3], 128);
    } else {
      EXPECT_TRUE(pixels.empty());
    }
  }
}

}  // namespace
}  // namespace quendix::viewer
