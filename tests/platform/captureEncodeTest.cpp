#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/H264Decoder.h"
#include "platform/H264Encoder.h"
#include "platform/capture/Nv12Converter.h"

namespace quendix::platform {
namespace {

// A desktop-like NV12 picture: flat background, a bar whose position follows n.
Nv12Buffer picture(uint32_t width, uint32_t height, int n) {
  Nv12Buffer b;
  b.width = width;
  b.height = height;
  b.stride = width;
  b.data.assign(static_cast<size_t>(width) * height * 3 / 2, 128);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const bool bar = (x / 16) == static_cast<uint32_t>(n % static_cast<int>(width / 16));
      b.luma()[static_cast<size_t>(y) * width + x] = bar ? 220 : static_cast<uint8_t>(40 + y % 64);
    }
  }
  return b;
}

H264EncoderSettings viewerSettings(uint32_t width, uint32_t height) {
  H264EncoderSettings s;
  s.width = width;
  s.height = height;
  s.fps = 30;
  s.crf = 26;
  s.crfMax = 27;
  s.vbvMaxBitrateKbit = 1500;
  s.vbvBufferKbit = 50;
  return s;
}

Nv12Planes planes(const Nv12Buffer& b) { return {b.luma(), b.chroma(), b.stride}; }

TEST(H264EncoderTest, ViewerSettingsReachTheEncoder) {
  auto encoder = H264Encoder::create();
  std::string err;
  ASSERT_TRUE(encoder->open(viewerSettings(320, 240), err)) << err;
  const H264EncoderParameters p = encoder->parameters();
  EXPECT_EQ(p.width, 320U);
  EXPECT_EQ(p.height, 240U);
  EXPECT_EQ(p.fpsNum, 30U);
  EXPECT_EQ(p.fpsDen, 1U);
  EXPECT_EQ(p.bframes, 0);
  EXPECT_EQ(p.lookahead, 0);          // zero latency: every picture comes out at once
  EXPECT_GE(p.keyintMax, 500000000);  // x264 clamps "never", but no periodic keyframes
  EXPECT_FLOAT_EQ(p.crf, 26.0F);
  EXPECT_FLOAT_EQ(p.crfMax, 27.0F);
  EXPECT_EQ(p.vbvMaxBitrate, 1500);
  EXPECT_EQ(p.vbvBufferSize, 50);
  EXPECT_FALSE(p.fullRange);
  EXPECT_EQ(p.colorPrim, 1);
  EXPECT_EQ(p.transfer, 1);
  EXPECT_EQ(p.colMatrix, 1);
  EXPECT_TRUE(p.repeatHeaders);
  EXPECT_TRUE(p.annexb);
}

TEST(H264EncoderTest, BadSettingsAreRefusedWithAReason) {
  struct Case {
    const char* name;
    H264EncoderSettings settings;
  };
  H264EncoderSettings odd = viewerSettings(321, 240);
  H264EncoderSettings zero = viewerSettings(0, 240);
  H264EncoderSettings preset = viewerSettings(320, 240);
  preset.preset = "warpspeed";
  H264EncoderSettings profile = viewerSettings(320, 240);
  profile.profile = "ultra";
  const Case cases[] = {
      {"odd width", odd}, {"zero", zero}, {"preset", preset}, {"profile", profile}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoder = H264Encoder::create();
    std::string err;
    EXPECT_FALSE(encoder->open(c.settings, err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(encoder->isOpen());
    H264EncodedFrame out;
    const Nv12Buffer b = picture(320, 240, 0);
    EXPECT_FALSE(encoder->encode(planes(b), 0, false, out));
    EXPECT_EQ(encoder->reconfigure({1000000, 0, true, -1}), -1);
  }
}

// First picture IDR, later ones not unless forced; every unit decodes to a picture of the size;
// the timestamp comes back with the unit.
TEST(H264EncoderTest, FirstFrameAndForcedFramesAreIdrAndEveryUnitDecodes) {
  auto encoder = H264Encoder::create();
  std::string err;
  ASSERT_TRUE(encoder->open(viewerSettings(320, 240), err)) << err;
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder->open(320, 240));
  for (int n = 0; n < 12; ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    const Nv12Buffer b = picture(320, 240, n);
    const bool force = n == 7;
    H264EncodedFrame out;
    ASSERT_TRUE(encoder->encode(planes(b), 100 + n, force, out));
    ASSERT_GT(out.size, 0U);
    EXPECT_EQ(out.isKeyframe, n == 0 || force);
    EXPECT_EQ(out.pts, 100 + n);
    EXPECT_FALSE(out.oversize);
    EXPECT_GT(out.crfAvg, 0.0F);
    int32_t code = 0;
    ASSERT_EQ(decoder->send(out.data, out.size, code), H264Decoder::Status::kOk) << code;
    DecodedPicture pic;
    ASSERT_EQ(decoder->receive(pic, code), H264Decoder::Status::kOk) << code;
    EXPECT_EQ(pic.width, 320);
    EXPECT_EQ(pic.height, 240);
    EXPECT_EQ(pic.matrix, ColourMatrix::kBt709);
    EXPECT_EQ(pic.range, ColourRange::kLimited);
    // The bar's column is bright in the decoded picture.
    const int barX = (n % 20) * 16 + 8;
    EXPECT_GT(pic.planes[0][120 * pic.strides[0] + barX], 180);
  }
}

// x264 applies a reconfiguration at the next picture.
TEST(H264EncoderTest, ReconfiguredRateShowsAfterTheNextFrame) {
  auto encoder = H264Encoder::create();
  std::string err;
  ASSERT_TRUE(encoder->open(viewerSettings(320, 240), err)) << err;
  H264EncodedFrame out;
  Nv12Buffer b = picture(320, 240, 0);
  ASSERT_TRUE(encoder->encode(planes(b), 0, false, out));

  EXPECT_GE(encoder->reconfigure({3000000, 0, true, 30}), 0);
  b = picture(320, 240, 1);
  ASSERT_TRUE(encoder->encode(planes(b), 1, false, out));
  H264EncoderParameters p = encoder->parameters();
  EXPECT_EQ(p.vbvMaxBitrate, 3000);
  EXPECT_EQ(p.vbvBufferSize, 100);  // one frame's worth: ceil(3000 / 30)
  EXPECT_FLOAT_EQ(p.crfMax, 30.0F);

  // An explicit buffer wins over the derived one; no cap keeps the cap.
  EXPECT_GE(encoder->reconfigure({2000000, 400, true, -1}), 0);
  ASSERT_TRUE(encoder->encode(planes(b), 2, false, out));
  p = encoder->parameters();
  EXPECT_EQ(p.vbvMaxBitrate, 2000);
  EXPECT_EQ(p.vbvBufferSize, 400);
  EXPECT_FLOAT_EQ(p.crfMax, 30.0F);
}

// The viewer drops frames over its limit: the VBV buffer never exceeds the limit, and a frame
// over it is flagged so the caller can drop it.
TEST(H264EncoderTest, FrameLimitCapsTheBufferAndFlagsOversizeFrames) {
  H264EncoderSettings s = viewerSettings(640, 480);
  s.vbvMaxBitrateKbit = 400000;
  s.vbvBufferKbit = 40000;  // 5 MB, far over the viewer's limit
  auto encoder = H264Encoder::create();
  std::string err;
  ASSERT_TRUE(encoder->open(s, err)) << err;
  const auto underLimit = [](const H264EncoderParameters& p) {
    return p.vbvBufferSize > 0 &&
           p.vbvBufferSize * 1000 / 8 < static_cast<int>(kMaxViewerFrameBytes);
  };
  EXPECT_TRUE(underLimit(encoder->parameters())) << encoder->parameters().vbvBufferSize;
  Nv12Buffer flat = picture(640, 480, 0);
  H264EncodedFrame out;
  ASSERT_TRUE(encoder->encode(planes(flat), 0, false, out));
  EXPECT_GE(encoder->reconfigure({900000000, 40000, false, -1}), 0);
  ASSERT_TRUE(encoder->encode(planes(flat), 1, false, out));
  EXPECT_TRUE(underLimit(encoder->parameters())) << encoder->parameters().vbvBufferSize;

  // Noise at a tiny limit: the VBV keeps even noise under it.
  s.maxFrameBytes = 2000;
  s.crf = 10;
  s.crfMax = 0;
  ASSERT_TRUE(encoder->open(s, err)) << err;
  Nv12Buffer noise = picture(640, 480, 0);
  std::mt19937 rng(7);
  for (uint8_t& v : noise.data) v = static_cast<uint8_t>(rng());
  ASSERT_TRUE(encoder->encode(planes(noise), 0, false, out));
  EXPECT_LE(out.size, 2000U);
  EXPECT_FALSE(out.oversize);

  // Without VBV nothing holds it back: the unit still comes out, flagged for the caller.
  s.vbvMaxBitrateKbit = 0;
  s.vbvBufferKbit = 0;
  ASSERT_TRUE(encoder->open(s, err)) << err;
  ASSERT_TRUE(encoder->encode(planes(noise), 0, false, out));
  EXPECT_GT(out.size, 2000U);
  EXPECT_TRUE(out.oversize);
}

}  // namespace
}  // namespace quendix::platform
