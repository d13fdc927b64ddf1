/*
 * Feeds the decoder clips encoded on the spot and checks the strict rhythm its callers rely on:
 * one send, one picture, then a request for more input. Other cases change the picture size in
 * mid-stream, take away the keyframe that later frames refer to, and send noise or calls in the
 * wrong state. A bad unit may be refused by send or simply yield no picture, but it must not crash
 * or block the decoder.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "X264ClipEncoder.h"
#include "platform/H264Decoder.h"

namespace quendix::platform {
namespace {

using quendix::testing::ClipEncoder;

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
    // The expected luma is x + y + 4n, wrapped at 256: at x 50 and y 100, frame 0 gives 150 and
    // frame 27 gives 258, which wraps to 2. The row is found by stride, since rows may be padded
    // beyond the 320 pixels.
    EXPECT_NEAR(row[50], (50 + 100 + 4 * n) & 0xFF, 6);
    // Exactly one picture per unit: nothing is held back.
    EXPECT_EQ(decoder->receive(picture, code), Status::kNeedMoreInput);
  }
}

TEST(H264DecoderTest, SizeChangeIsReportedOnTheFirstPictureOfTheNewSize) {
  auto decoder = H264Decoder::create();
  // Opened without a size, so the decoder has to learn it from the stream. That first size does
  // not count as a change.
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
  // The third argument is large here so that frames 1 and 2 are not keyframes; the assertion on
  // frame 1 confirms it for that one.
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
  // Refusing the frame in send is acceptable too. Only if it was taken must receive report that
  // there is no picture.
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
  // The same decoder recovers on a keyframe without being closed and opened again.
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
  // A fixed seed gives the same noise on every run, so a failure can be repeated. The top byte is
  // used because the low bits of such a generator repeat quickly.
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  for (int i = 0; i < 8; ++i) {
    const Status s = decoder->send(noise.data(), noise.size(), code);
    EXPECT_NE(s, Status::kNotAccepting);
    // Takes out whatever pictures the noise produced, so the next send has no excuse to answer
    // kNotAccepting.
    while (decoder->receive(picture, code) == Status::kOk) {
    }
  }
  decoder->close();
  EXPECT_FALSE(decoder->isOpen());
}

}  // namespace
}  // namespace quendix::platform
