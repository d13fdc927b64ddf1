#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/capture/Nv12Converter.h"
#include "platform/fake/FakeScreenDuplication.h"

namespace quendix::platform {
namespace {

struct Yuv {
  int y, u, v;
};

Yuv centre(const Nv12Buffer& b) {
  const uint32_t x = b.width / 2 & ~1U;
  const uint32_t y = b.height / 2 & ~1U;
  const uint8_t* uv = b.chroma() + static_cast<size_t>(y / 2) * b.stride + x;
  return {b.luma()[static_cast<size_t>(y) * b.stride + x], uv[0], uv[1]};
}

// Pure colours against their BT.709 studio-range values, on one thread and on slice threads.
TEST(Nv12ConverterTest, PureColoursGiveBt709StudioRangeValues) {
  struct Case {
    const char* name;
    uint8_t b, g, r;
    Yuv want;
  };
  const Case cases[] = {
      {"red", 0, 0, 255, {63, 102, 240}},  {"green", 0, 255, 0, {173, 42, 26}},
      {"blue", 255, 0, 0, {32, 240, 118}}, {"white", 255, 255, 255, {235, 128, 128}},
      {"black", 0, 0, 0, {16, 128, 128}},
  };
  for (int threads : {1, 4}) {
    Nv12Converter converter(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " threads=" + std::to_string(threads));
      const BgraImage src = FakeScreenSource::solid(320, 240, c.b, c.g, c.r);
      Nv12Buffer out;
      ASSERT_TRUE(converter.convert(src, out));
      ASSERT_EQ(out.width, 320U);
      ASSERT_EQ(out.height, 240U);
      ASSERT_GE(out.stride, out.width);
      ASSERT_EQ(out.data.size(), static_cast<size_t>(out.stride) * 240 * 3 / 2);
      const Yuv got = centre(out);
      EXPECT_NEAR(got.y, c.want.y, 1);
      EXPECT_NEAR(got.u, c.want.u, 1);
      EXPECT_NEAR(got.v, c.want.v, 1);
    }
  }
}

// Threads split the picture: a picture with distinct halves must come out the same either way,
// and every row must be written (a missed slice would leave the fill value behind).
TEST(Nv12ConverterTest, SliceThreadsWriteEveryRowLikeOneThread) {
  BgraImage src = FakeScreenSource::solid(640, 360, 0, 0, 255);
  for (uint32_t y = 0; y < src.height; ++y) {
    for (uint32_t x = 0; x < src.width; ++x) {
      uint8_t* p = &src.pixels[static_cast<size_t>(y) * src.stride + x * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x ^ y);
    }
  }
  Nv12Converter single(1);
  Nv12Converter sliced(4);
  Nv12Buffer a;
  Nv12Buffer b;
  ASSERT_TRUE(single.convert(src, a));
  b.data.assign(a.data.size(), 0xAB);
  b.width = a.width;
  b.height = a.height;
  b.stride = a.stride;
  ASSERT_TRUE(sliced.convert(src, b));
  ASSERT_EQ(a.stride, b.stride);
  for (uint32_t row = 0; row < a.height * 3 / 2; ++row) {
    for (uint32_t x = 0; x < a.width; ++x) {
      const size_t i = static_cast<size_t>(row) * a.stride + x;
      ASSERT_NEAR(a.data[i], b.data[i], 1) << "row " << row << " column " << x;
    }
  }
}

// Odd native sizes crop the last column and row (an odd size cannot be encoded); a smaller
// output scales; too-small or short sources are refused.
TEST(Nv12ConverterTest, OddSizesCropToEvenAndBadSourcesAreRefused) {
  Nv12Converter converter(1);
  // Left part red, the odd last column and row blue: cropping leaves no blue at all.
  BgraImage src = FakeScreenSource::solid(101, 75, 0, 0, 255);
  for (uint32_t y = 0; y < src.height; ++y) {
    for (uint32_t x = 0; x < src.width; ++x) {
      if (x == 100 || y == 74) {
        uint8_t* p = &src.pixels[static_cast<size_t>(y) * src.stride + x * 4];
        p[0] = 255;
        p[2] = 0;
      }
    }
  }
  Nv12Buffer out;
  ASSERT_TRUE(converter.convert(src, out));
  EXPECT_EQ(out.width, 100U);
  EXPECT_EQ(out.height, 74U);
  EXPECT_NEAR(out.luma()[static_cast<size_t>(73) * out.stride + 99], 63, 1);
  const uint8_t* lastUv = out.chroma() + static_cast<size_t>(36) * out.stride + 98;
  EXPECT_NEAR(lastUv[0], 102, 1);
  EXPECT_NEAR(lastUv[1], 240, 1);

  ASSERT_TRUE(converter.convert(FakeScreenSource::solid(256, 144, 0, 0, 255), out, 129, 73));
  EXPECT_EQ(out.width, 128U);
  EXPECT_EQ(out.height, 72U);
  EXPECT_NEAR(centre(out).y, 63, 1);

  BgraImage shortImage = FakeScreenSource::solid(64, 64, 0, 0, 0);
  shortImage.pixels.resize(100);
  EXPECT_FALSE(converter.convert(shortImage, out));
  EXPECT_FALSE(converter.convert(FakeScreenSource::solid(1, 1, 0, 0, 0), out));
  BgraImage narrowStride = FakeScreenSource::solid(64, 64, 0, 0, 0);
  narrowStride.stride = 100;
  EXPECT_FALSE(converter.convert(narrowStride, out));
}

}  // namespace
}  // namespace quendix::platform
