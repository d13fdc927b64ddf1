/*
 * Checks the edge colour picked for a picture, the decoding of base64 pictures and the UTF-8 text
 * helpers. Pictures are painted in memory by framed; for the decoding test asBase64Png turns one
 * into PNG text by way of a temporary file. Table rows are traced by their input or label, so a
 * failure shows which row broke.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Base64.h"
#include "platform/draw/ImageCodec.h"
#include "ui/Palette.h"
#include "ui/Pictures.h"
#include "ui/Utf8Text.h"

namespace quendix::ui {
namespace {

using platform::draw::Bitmap;
using platform::draw::Colour;

// A w × h picture whose border ring of `border` pixels is `edge` and whose inside is `inner`
// (BGRA, premultiplied).
Bitmap framed(int w, int h, int border, Bitmap::Pixel edge, Bitmap::Pixel inner) {
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A border of at least half the size leaves no inside: with w = h = 10 and border 5, x < 5
      // or x >= 5 covers every pixel.
      bool onEdge = x < border || y < border || x >= w - border || y >= h - border;
      const Bitmap::Pixel& p = onEdge ? edge : inner;
      uint8_t* d = pixels.data() + (static_cast<size_t>(y) * w + x) * 4;
      d[0] = p.blue, d[1] = p.green, d[2] = p.red, d[3] = p.alpha;
    }
  }
  return Bitmap(w, h, w * 4, std::move(pixels));
}

std::string asBase64Png(const Bitmap& bitmap) {
  std::string path = (std::filesystem::temp_directory_path() / "qx-pictures-test.png").string();
  // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_TRUE(platform::draw::writePng(bitmap, path));
  // Binary mode keeps newline translation from altering the PNG bytes.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return platform::base64Encode(bytes);
}

TEST(EdgeColourTest, OpaquePhotoLightLogoDarkLogoAndOnePixel) {
  const Bitmap::Pixel clear{0, 0, 0, 0};
  struct Case {
    const char* what;
    Bitmap picture;
    Colour colour;
    bool inset;
  };
  // Pixel lists blue first and Colour red first, so the edge {10, 20, 200} is expected back as
  // {200, 20, 10}. A clear edge expects inset and a backdrop that contrasts with the logo; an
  // empty bitmap gets the default without inset.
  const Case cases[] = {
      {"opaque photo", framed(40, 30, 2, {10, 20, 200, 255}, {0, 0, 0, 255}),
       Colour{200, 20, 10, 255}, false},
      {"light logo on transparent", framed(40, 40, 8, clear, {240, 240, 240, 255}),
       palette::kPictureDefault, true},
      {"dark logo on transparent", framed(40, 40, 8, clear, {20, 20, 30, 255}),
       palette::kPictureLight, true},
      {"transparent picture", framed(10, 10, 5, clear, clear), palette::kPictureDefault, true},
      {"one pixel", framed(1, 1, 1, {0, 128, 0, 255}, {0, 128, 0, 255}), Colour{0, 128, 0, 255},
       false},
      {"empty", Bitmap(), palette::kPictureDefault, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EdgeColour result = edgeAverageColour(k.picture);
    EXPECT_EQ(result.colour, k.colour);
    EXPECT_EQ(result.inset, k.inset);
  }
}

TEST(DecodeBase64BitmapTest, DecodesPicturesAndRefusesTheRest) {
  std::string text = asBase64Png(framed(8, 8, 1, {10, 20, 200, 255}, {0, 0, 0, 255}));
  // Line breaks inside and missing padding are accepted.
  std::string wrapped = text.substr(0, 10) + "\r\n" + text.substr(10);
  while (!wrapped.empty() && wrapped.back() == '=') wrapped.pop_back();
  EdgeColour colour;
  std::optional<Bitmap> picture = decodeBase64Bitmap(wrapped, &colour);
  // Fatal, because the lines below dereference the optional.
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width(), 8);
  EXPECT_EQ(colour.colour, (Colour{200, 20, 10, 255}));
  for (const char* bad : {"", "not base64!", "aGVsbG8gd29ybGQ="}) {
    SCOPED_TRACE(bad);
    // Fresh for each input, so the check shows that a refused text leaves the default colour in
    // place.
    EdgeColour untouched;
    EXPECT_FALSE(decodeBase64Bitmap(bad, &untouched).has_value());
    EXPECT_EQ(untouched.colour, kDefaultPictureColour);
  }
}

TEST(Utf8TextTest, GroupsIdsAndUpperCasesFirstCodePoints) {
  EXPECT_EQ(groupId("123456789"), "123 456 789");
  EXPECT_EQ(groupId("123456"), "123 456");
  EXPECT_EQ(groupId(""), "");
  struct Case {
    const char* in;
    const char* out;
  };
  // Only the first code point comes back, however many bytes it takes; one without case, such as
  // the emoji, is unchanged.
  const Case cases[] = {{"office-pc", "O"}, {"çiğdem", "Ç"}, {"ışık", "I"}, {"şule", "Ş"},
                        {"ğ", "Ğ"},         {"žan", "Ž"},    {"😀x", "😀"}, {"", ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    EXPECT_EQ(upperFirstCodePoint(k.in), k.out);
  }
  std::string text = "a😀";
  // Removes all four bytes of the emoji, not just the last one.
  EXPECT_TRUE(popLastCodePoint(text));
  EXPECT_EQ(text, "a");
  // Seven bytes (1 + 2 + 4) but three code points.
  EXPECT_EQ(codePointCount("Ağ😀"), 3u);
}

}  // namespace
}  // namespace quendix::ui
