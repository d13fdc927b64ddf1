#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "viewer/CursorShapeRaster.h"

namespace quendix::viewer {
namespace {

TEST(CursorRaster, GeometryScalesLikeTheVideoAndClampsTheHotspot) {
  // 32x32, hotspot (10,5), 1920x1080 shown in 960x540: 16x16, hotspot (5,3) (2.5 rounds up).
  CursorRaster r = cursorRasterGeometry(32, 32, 10, 5, 1920, 1080, 960, 540);
  EXPECT_EQ(r.rasterWidth, 16);
  EXPECT_EQ(r.rasterHeight, 16);
  EXPECT_EQ(r.hotspotX, 5);
  EXPECT_EQ(r.hotspotY, 3);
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
  EXPECT_EQ(g.x, 480);
  EXPECT_EQ(g.y, 300);
  EXPECT_EQ(g.drawWidth, 16);
  EXPECT_EQ(g.drawHeight, 16);
  ASSERT_TRUE(subViewerOverlayGeometry(1280, 1024, 640, 512, 2147483647, -2147483647, 0, 0, g));
  EXPECT_EQ(g.drawWidth, 0);  // no image: the arrow at its own size
  EXPECT_FALSE(subViewerOverlayGeometry(0, 1080, 960, 600, 0, 0, 32, 32, g));
}

}  // namespace
}  // namespace quendix::viewer
