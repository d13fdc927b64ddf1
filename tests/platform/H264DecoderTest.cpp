#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "platform/H264Decoder.h"

namespace quendix::platform {
namespace {

// Encodes a short synthetic clip the way the host does (zerolatency, one unit per frame).
class ClipEncoder {
 public:
  ClipEncoder(int width, int height, int keyint) : width_(width), height_(height) {
    x264_param_default_preset(&param_, "veryfast", "zerolatency");
    param_.i_width = width;
    param_.i_height = height;
    param_.i_csp = X264_CSP_I420;
    param_.i_fps_num = 30;
    param_.i_fps_den = 1;
    param_.i_keyint_max = keyint;
    param_.b_repeat_headers = 1;
    param_.b_annexb = 1;
    param_.i_log_level = X264_LOG_NONE;
    x264_param_apply_profile(&param_, "high");
    encoder_ = x264_encoder_open(&param_);
    x264_picture_alloc(&picture_, X264_CSP_I420, width, height);
  }
  ~ClipEncoder() {
    x264_picture_clean(&picture_);
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
  }
  ClipEncoder(const ClipEncoder&) = delete;
  ClipEncoder& operator=(const ClipEncoder&) = delete;

  // One access unit for frame n: a moving gradient with a luma level that follows n.
  std::vector<uint8_t> frame(int n, bool forceKeyframe = false) {
    for (int y = 0; y < height_; ++y) {
      uint8_t* row = picture_.img.plane[0] + y * picture_.img.i_stride[0];
      for (int x = 0; x < width_; ++x) row[x] = static_cast<uint8_t>((x + y + 4 * n) & 0xFF);
    }
    for (int p = 1; p < 3; ++p) {
      for (int y = 0; y < height_ / 2; ++y) {
        uint8_t* row = picture_.img.plane[p] + y * picture_.img.i_stride[p];
        for (int x = 0; x < width_ / 2; ++x) row[x] = static_cast<uint8_t>(96 + p * 32);
      }
    }
    picture_.i_pts = n;
    picture_.i_type = forceKeyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t out;
    const int bytes = x264_encoder_encode(encoder_, &nals, &nalCount, &picture_, &out);
    lastWasKeyframe_ = out.b_keyframe != 0;
    if (bytes <= 0) return {};
    return std::vector<uint8_t>(nals[0].p_payload, nals[0].p_payload + bytes);
  }
  bool lastWasKeyframe() const { return lastWasKeyframe_; }
  bool ok() const { return encoder_ != nullptr; }

 private:
  int width_;
  int height_;
  x264_param_t param_{};
  x264_t* encoder_ = nullptr;
  x264_picture_t picture_{};
  bool lastWasKeyframe_ = false;
};

using Status = H264Decoder::Status;

TEST(H264DecoderTest, OnePicturePerAccessUnitWithStridesAndSize) {
  ClipEncoder encoder(320, 240, 30);
  ASSERT_TRUE(encoder.ok());
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder->open(320, 240));
  EXPECT_FALSE(decoder->hardware());
  for (int n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    const auto unit = encoder.frame(n);
    ASSERT_FALSE(unit.empty());
    int32_t code = 0;
    ASSERT_EQ(decoder->send(unit.data(), unit.size(), code), Status::kOk) << code;
    DecodedPicture picture;
    ASSERT_EQ(decoder->receive(picture, code), Status::kOk) << code;
    EXPECT_EQ(picture.width, 320);
    EXPECT_EQ(picture.height, 240);
    EXPECT_EQ(picture.format, PixelFormat::kI420);
    EXPECT_GE(picture.strides[0], 320);
    EXPECT_FALSE(picture.formatChanged);
    // The luma gradient survives coding within a few steps (a row well inside the picture).
    const uint8_t* row = picture.planes[0] + 100 * picture.strides[0];
    EXPECT_NEAR(row[50], (50 + 100 + 4 * n) & 0xFF, 6);
    // Exactly one picture per unit: nothing is held back.
    EXPECT_EQ(decoder->receive(picture, code), Status::kNeedMoreInput);
  }
}

TEST(H264DecoderTest, SizeChangeIsReportedOnTheFirstPictureOfTheNewSize) {
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder->open(0, 0));
  int32_t code = 0;
  DecodedPicture picture;
  {
    ClipEncoder small(320, 240, 30);
    const auto unit = small.frame(0);
    ASSERT_EQ(decoder->send(unit.data(), unit.size(), code), Status::kOk);
    ASSERT_EQ(decoder->receive(picture, code), Status::kOk);
    EXPECT_FALSE(picture.formatChanged);
  }
  ClipEncoder large(640, 360, 30);
  const auto unit = large.frame(0);
  ASSERT_EQ(decoder->send(unit.data(), unit.size(), code), Status::kOk);
  ASSERT_EQ(decoder->receive(picture, code), Status::kOk);
  EXPECT_TRUE(picture.formatChanged);
  EXPECT_EQ(picture.width, 640);
  EXPECT_EQ(picture.height, 360);
}

TEST(H264DecoderTest, PFrameWithoutItsKeyframeGivesNoPicture) {
  ClipEncoder encoder(320, 240, 250);
  const auto key = encoder.frame(0);
  ASSERT_TRUE(encoder.lastWasKeyframe());
  const auto p1 = encoder.frame(1);
  ASSERT_FALSE(encoder.lastWasKeyframe());
  const auto p2 = encoder.frame(2);

  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder->open(320, 240));
  int32_t code = 0;
  DecodedPicture picture;
  // A fresh decoder shows nothing until a keyframe: a caller sees "no picture" and recovers.
  const Status sent = decoder->send(p1.data(), p1.size(), code);
  if (sent == Status::kOk) {
    EXPECT_EQ(decoder->receive(picture, code), Status::kNeedMoreInput);
  }

  // After a flush the same holds: the reference chain is gone until the next keyframe.
  ASSERT_EQ(decoder->send(key.data(), key.size(), code), Status::kOk);
  ASSERT_EQ(decoder->receive(picture, code), Status::kOk);
  decoder->flush();
  if (decoder->send(p2.data(), p2.size(), code) == Status::kOk) {
    EXPECT_EQ(decoder->receive(picture, code), Status::kNeedMoreInput);
  }
  ASSERT_EQ(decoder->send(key.data(), key.size(), code), Status::kOk);
  EXPECT_EQ(decoder->receive(picture, code), Status::kOk);
}

TEST(H264DecoderTest, GarbageAndMisuseAreErrorsNotCrashes) {
  auto decoder = H264Decoder::create();
  int32_t code = 0;
  DecodedPicture picture;
  const uint8_t junk[] = {0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0x00, 0x12};
  EXPECT_EQ(decoder->send(junk, sizeof(junk), code), Status::kError);  // not open
  EXPECT_EQ(decoder->receive(picture, code), Status::kError);
  ASSERT_TRUE(decoder->open(64, 64));
  EXPECT_EQ(decoder->send(nullptr, 0, code), Status::kError);
  std::vector<uint8_t> noise(4096);
  uint32_t x = 12345;
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  for (int i = 0; i < 8; ++i) {
    const Status s = decoder->send(noise.data(), noise.size(), code);
    EXPECT_NE(s, Status::kNotAccepting);
    while (decoder->receive(picture, code) == Status::kOk) {
    }
  }
  decoder->close();
  EXPECT_FALSE(decoder->isOpen());
}

}  // namespace
}  // namespace quendix::platform
