/*
 * Draws with the real canvas, fonts and picture codec, then judges the results by reading back
 * single pixels or counting lit ones. Exact values are expected where a fill is opaque, and a
 * tolerance of one step where blending or alpha conversion rounds. The codec cases also feed in
 * damaged or oversized headers, which must be refused with an empty result. The recording canvas
 * is checked for what it stores and for its simple text measure. Fonts and the logo are read from
 * disk, so the tests depend on those files being in place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/draw/CairoCanvas.h"
#include "platform/draw/FontSystem.h"
#include "platform/draw/IconFont.h"
#include "platform/draw/ImageCodec.h"
#include "platform/draw/RecordingCanvas.h"

namespace quendix::platform::draw {
namespace {

// A file that cannot be opened gives an empty vector, so a missing font or picture only shows up
// in the check that uses the bytes.
std::vector<char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The span borrows the vector's memory. A temporary vector passed in lives only until the end of
// the calling expression.
std::span<const std::byte> bytesOf(const std::vector<char>& v) {
  return std::as_bytes(std::span<const char>(v));
}

// Rows are stride bytes apart, which need not be width times 4. A pixel is stored as blue, green,
// red, alpha, hence the swapped indexes for a Colour that takes red first. The bytes are returned
// as stored, with no division by alpha.
Colour pixelAt(CairoCanvas& canvas, int x, int y) {
  const uint8_t* p = canvas.pixels() + static_cast<size_t>(y) * canvas.stride() + x * 4;
  return Colour{p[2], p[1], p[0], p[3]};
}

// QUENDIX_SOURCE_DIR must be set in the environment, since a std::string cannot be built from a
// null pointer.
std::string logoPath() {
  return std::string(std::getenv("QUENDIX_SOURCE_DIR")) + "/src/resources/logo.png";
}

TEST(CairoCanvasTest, FillsExactColoursAndRoundsOnlyTheTopLeftCorner) {
  CairoCanvas canvas(nullptr, 100, 80);
  canvas.clear(Colour::fromHex(0x1E1E2E));
  // With radius 10 the corner arc is centred on (30, 20). The middle of pixel (21, 11) is about 12
  // away from it, so that pixel must keep the background colour.
  canvas.fillTopLeftRoundedRect(RectF{20, 10, 100, 80}, 10, Colour::fromHex(0x2B2B3C));
  canvas.fillRect(RectF{50, 50, 60, 60}, Colour::fromHex(0xFF2D55));
  EXPECT_EQ(pixelAt(canvas, 55, 55), Colour::fromHex(0xFF2D55));
  EXPECT_EQ(pixelAt(canvas, 21, 11), Colour::fromHex(0x1E1E2E));  // outside the round corner
  EXPECT_EQ(pixelAt(canvas, 98, 11), Colour::fromHex(0x2B2B3C));  // the other corners are square
  EXPECT_EQ(pixelAt(canvas, 21, 78), Colour::fromHex(0x2B2B3C));
  EXPECT_EQ(pixelAt(canvas, 5, 5), Colour::fromHex(0x1E1E2E));
}

TEST(CairoCanvasTest, ClipsNestAndTranslucentFillsBlend) {
  CairoCanvas canvas(nullptr, 40, 40);
  canvas.clear(Colour::fromHex(0x2B2B3C));
  canvas.pushClipRect(RectF{0, 0, 20, 40});
  // The circle reaches from x 10 to 30 but the rectangle clip ends at 20, so only the left half of
  // the disc may be painted. The points checked below lie in both clips, in the circle only and in
  // the rectangle only.
  canvas.pushClipEllipse(PointF{20, 20}, 10, 10);
  canvas.fillRect(RectF{0, 0, 40, 40}, Colour::fromHex(0xFFFFFF));
  canvas.popClip();
  canvas.popClip();
  canvas.popClip();  // one too many: ignored
  EXPECT_EQ(pixelAt(canvas, 15, 20), Colour::fromHex(0xFFFFFF));
  EXPECT_EQ(pixelAt(canvas, 25, 20), Colour::fromHex(0x2B2B3C));  // right of the rectangle clip
  EXPECT_EQ(pixelAt(canvas, 2, 2), Colour::fromHex(0x2B2B3C));    // outside the circle
  // This area lies outside both earlier clips, so it darkens only if the pops really removed them.
  // Black at alpha 115 leaves 140/255 of the backdrop: red 43 becomes about 24 (0x18) and blue 60
  // about 33 (0x21).
  canvas.fillRect(RectF{30, 30, 40, 40}, Colour{0, 0, 0, 115});
  Colour dim = pixelAt(canvas, 35, 35);
  EXPECT_NEAR(dim.red, 0x18, 1);
  EXPECT_NEAR(dim.blue, 0x21, 1);
}

TEST(CairoCanvasTest, TextsAndIconsDrawAndMeasure) {
  std::unique_ptr<FontSystem> fonts = FontSystem::create();
  ASSERT_NE(fonts, nullptr);
  ASSERT_TRUE(fonts->registerEmbeddedFont(
      bytesOf(readFile("/usr/share/fonts/truetype/material-design-icons-iconfont/"
                       "MaterialIcons-Regular.ttf")),
      "icons"));
  CairoCanvas canvas(fonts.get(), 120, 40);
  TextFormat body{1, "DejaVu Sans", 400, 14, Align::Leading};
  TextFormat icon{2, kIconFontFamily, 400, 16, Align::Centre};
  EXPECT_EQ(canvas.textWidth("", &body, 1000, 100), 0);
  EXPECT_EQ(canvas.textWidth("abc", nullptr, 1000, 100), 50);
  float narrow = canvas.textWidth("ii", &body, 1000, 100);
  float wide = canvas.textWidth("WWWW", &body, 1000, 100);
  EXPECT_GT(narrow, 0);
  EXPECT_GT(wide, narrow);
  // Holds only for a whole number, so measured widths must come out in full pixels.
  EXPECT_EQ(wide, std::ceil(wide));

  // Counts the pixels that white text on black leaves more than half lit, so faint smoothed edges
  // do not count. The clear at the start keeps one call from seeing the ink of the one before.
  auto inked = [&](const std::string& text, const TextFormat& format) {
    canvas.clear(Colour::fromHex(0x000000));
    canvas.drawText(text, RectF{0, 0, 120, 40}, &format, Colour::fromHex(0xFFFFFF), Align::Centre);
    int lit = 0;
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 120; ++x) lit += pixelAt(canvas, x, y).red > 128;
    }
    return lit;
  };
  EXPECT_GT(inked("Ağ", body), 20);
  EXPECT_GT(inked("\uE80F", icon), 20);  // home, through the table
  EXPECT_EQ(inked("\uE001", icon), 0);   // not in the table: nothing
}

TEST(IconFontTest, MapsEveryIconCodePoint) {
  // Pins the table size, so adding or removing an icon means changing this number too.
  EXPECT_EQ(iconTableSize(), 41);
  EXPECT_EQ(materialIconFor(0xE80F), 0xE88Au);
  EXPECT_EQ(materialIconFor(0xE8C8), 0xE14Du);
  // Zero stands for "no icon"; a plain letter such as "A" is not in the table.
  EXPECT_EQ(materialIconFor(0x41), 0u);
  // The outer two code points are translated, and the unknown one in the middle is dropped without
  // a placeholder.
  EXPECT_EQ(mapIconText("\uE921\uE001\uE922"), "\uE931\uE3C6");
}

TEST(FontSystemTest, RegistersFontsPrivately) {
  std::unique_ptr<FontSystem> fonts = FontSystem::create();
  ASSERT_NE(fonts, nullptr);
  EXPECT_FALSE(fonts->hasFamily("No Such Family Anywhere"));
  std::vector<char> garbage(4096, 'x');
  EXPECT_FALSE(fonts->registerEmbeddedFont(bytesOf(garbage), "garbage"));
  EXPECT_FALSE(fonts->registerEmbeddedFont({}, "empty"));
  EXPECT_TRUE(fonts->registerEmbeddedFont(
      bytesOf(readFile("/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Bold.ttf")),
      "mono"));
  // The family is looked up by the font's own name, not by the "mono" label passed in at
  // registration.
  EXPECT_TRUE(fonts->hasFamily("JetBrains Mono"));
}

TEST(ImageCodecTest, DecodesPremultipliedAndRefusesBadInput) {
  std::optional<Bitmap> logo = decodePictureFile(logoPath());
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(logo->width(), 663);
  EXPECT_EQ(logo->height(), 182);

  // A half-transparent pixel round trip: written premultiplied, read back premultiplied.
  std::vector<uint8_t> pixels = {0x40, 0x20, 0x60, 0x80, 0, 0, 0, 0};
  // Two pixels of 4 bytes make the stride of 8. In the first, no colour exceeds the alpha of 0x80,
  // as premultiplied data requires.
  Bitmap source(2, 1, 8, pixels);
  std::string path = (std::filesystem::temp_directory_path() / "qx-draw-test.png").string();
  ASSERT_TRUE(writePng(source, path));
  std::optional<Bitmap> back = decodePictureFile(path);
  // Removed before the assertion, which would leave the test on failure and the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(back.has_value());
  Bitmap::Pixel p = back->pixel(0, 0);
  // PNG stores colours without premultiplying, so they are scaled up on writing and down again on
  // reading, and rounding may shift them by one. Alpha is not scaled and must match exactly.
  EXPECT_NEAR(p.blue, 0x40, 1);
  EXPECT_NEAR(p.green, 0x20, 1);
  EXPECT_NEAR(p.red, 0x60, 1);
  EXPECT_EQ(p.alpha, 0x80);
  EXPECT_EQ(back->pixel(1, 0).alpha, 0);

  std::vector<char> garbage(100, 'q');
  EXPECT_FALSE(decodePicture(bytesOf(garbage)).has_value());
  EXPECT_FALSE(decodePicture({}).has_value());
  EXPECT_FALSE(decodePictureFile("/nonexistent/picture.png").has_value());
  // A PNG whose header claims 5000 × 5000 pixels is refused before its pixels are allocated.
  std::vector<char> png = readFile(logoPath());
  // PNG numbers are stored with the highest byte first: 5000 is written as 00 00 13 88.
  auto putBig = [&](size_t at, uint32_t v) {
    png[at] = static_cast<char>(v >> 24);
    png[at + 1] = static_cast<char>(v >> 16);
    png[at + 2] = static_cast<char>(v >> 8);
    png[at + 3] = static_cast<char>(v);
  };
  // The 8-byte signature, a 4-byte length and the 4-byte chunk type come first, so the width is at
  // offset 16 and the height at 20.
  putBig(16, 5000);
  putBig(20, 5000);
  EXPECT_FALSE(decodePicture(bytesOf(png)).has_value());

  // GIF and BMP loaders size their buffers from the headers before any check of ours could
  // run, so those headers are read first: a 65281-wide GIF screen and a BMP whose pixel offset
  // lies 2.5 GB past its end are refused without decoding.
  std::vector<char> gif = {'G', 'I', 'F', '8', '9', 'a', '\x01', '\xff', '\xff', '\x21', 0, 0, 0};
  EXPECT_FALSE(decodePicture(bytesOf(gif)).has_value());
  // The fill value also lands in the four bytes at offset 10, where a BMP keeps its pixel offset:
  // 0x95959595 is about 2.5 billion.
  std::vector<char> bmp(64, '\x95');
  bmp[0] = 'B';
  bmp[1] = 'M';
  EXPECT_FALSE(decodePicture(bytesOf(bmp)).has_value());
  // Formats other than PNG, JPEG, BMP and GIF never reach a loader.
  std::vector<char> tiff = {'I', 'I', '*', 0, 8, 0, 0, 0, 0, 0};
  EXPECT_FALSE(decodePicture(bytesOf(tiff)).has_value());
}

TEST(ImageCodecTest, ScalesByAreaAveraging) {
  // Four pixels of 0, 40, 80 and 120 average to 60; a 3-to-2 scale weighs the middle column
  // half into each side.
  Bitmap square(2, 2, 8, {0, 0, 0, 255, 40, 40, 40, 255, 80, 80, 80, 255, 120, 120, 120, 255});
  Bitmap one = scalePicture(square, 1, 1);
  ASSERT_EQ(one.width(), 1);
  // Picking the nearest pixel would return one of the four source values, never 60.
  EXPECT_EQ(one.pixel(0, 0).red, 60);
  Bitmap row(3, 1, 12, {0, 0, 0, 255, 90, 90, 90, 255, 180, 180, 180, 255});
  Bitmap two = scalePicture(row, 2, 1);
  EXPECT_EQ(two.pixel(0, 0).red, 30);   // (0 × 1 + 90 × 0.5) / 1.5
  EXPECT_EQ(two.pixel(1, 0).red, 150);  // (90 × 0.5 + 180 × 1) / 1.5
  // An empty source or a zero target size gives an empty bitmap, not an error.
  EXPECT_TRUE(scalePicture(Bitmap(), 4, 4).empty());
  EXPECT_TRUE(scalePicture(square, 0, 4).empty());
}

TEST(RecordingCanvasTest, RecordsCallsAndMeasuresSevenPixelsPerCodePoint) {
  RecordingCanvas canvas(100, 100);
  TextFormat format{3, "Inter", 400, 14, Align::Leading};
  canvas.drawText("Ağ", RectF{1, 2, 3, 4}, &format, Colour::fromHex(0x123456), Align::Centre);
  // Without a format the call is dropped, which is why just one call is recorded.
  canvas.drawText("skipped", RectF{}, nullptr, Colour{}, Align::Leading);
  ASSERT_EQ(canvas.calls().size(), 1u);
  EXPECT_EQ(canvas.calls()[0].formatId, 3);
  // The recorded alignment comes from the draw call; the format itself says Leading.
  EXPECT_EQ(canvas.calls()[0].align, Align::Centre);
  // Two code points of 7 pixels each. The text is three bytes long in UTF-8, so counting bytes
  // would give 21.
  EXPECT_EQ(canvas.textWidth("Ağ", &format, 1000, 100), 14);
  EXPECT_EQ(canvas.textWidth("", &format, 1000, 100), 0);
}

}  // namespace
}  // namespace quendix::platform::draw
