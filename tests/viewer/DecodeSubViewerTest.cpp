// The further displays' decoder: lazy creation per size, CPU pictures presented, bounded
// output, and failures that only cost the frame.
#include "viewer/SubViewerDecoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "viewer/DecodeTestSupport.h"
#include "receiver/ReceiverTestSupport.h"

namespace quendix::viewer {
namespace {

using testing::ClipEncoder;
using testing::LogCapture;
using testing::ScriptedDecoder;

// Exercises SubViewerDecoder through single calls that take one encoded unit, a key flag, a size
// and a present callback, and return whether a picture was decoded. Two tests feed real x264
// frames and check what reaches the callback; the third injects a ScriptedDecoder through the
// factory to force failed opens, refused sends and endless output. Decoder state carries over
// between calls, so the order of frames within a test matters. Presented holds plain numbers
// copied during the callback, so later checks never touch the picture's planes.
struct Presented {
  int width = 0;
  int height = 0;
  int stride = 0;
};

TEST(DecodeSubViewerTest, FirstFrameCreatesTheDecoderAndASizeChangeRecreatesIt) {
  ClipEncoder small(320, 240, 30);
  ClipEncoder large(480, 272, 30);
  SubViewerDecoder decoder;
  std::vector<Presented> shown;
  auto present = [&](const platform::DecodedPicture& p) {
    shown.push_back({p.width, p.height, p.strides[0]});
    return true;
  };
  // Must exist before the first decode call, because the decoder is created there and its init
  // line is counted below.
  LogCapture log;
  for (int n = 0; n < 3; ++n) {
    const auto unit = small.frame(n);
    EXPECT_TRUE(decoder.decodeSubViewerFrame(unit.data(), static_cast<uint32_t>(unit.size()),
                                             n == 0, 320, 240, present));
  }
  const auto unit = large.frame(0);
  EXPECT_TRUE(decoder.decodeSubViewerFrame(unit.data(), static_cast<uint32_t>(unit.size()), true,
                                           480, 272, present));
  ASSERT_EQ(shown.size(), 4u);  // CPU pictures are presented
  EXPECT_EQ(shown[0].width, 320);
  // Rows may be padded, so the stride is only bounded from below by the width.
  EXPECT_GE(shown[0].stride, 320);
  EXPECT_EQ(shown[3].width, 480);
  EXPECT_EQ(shown[3].height, 272);
  // Three frames of this size but one init line: the decoder was reused for the second and third.
  EXPECT_EQ(log.countContaining("SubViewer decoder init: 320x240 DXVA=no"), 1);
  EXPECT_EQ(log.countContaining("SubViewer decoder init: 480x272 DXVA=no"), 1);
  EXPECT_EQ(decoder.decoderWidth(), 480);
  EXPECT_FALSE(decoder.hardwareDecode());
}

TEST(DecodeSubViewerTest, AUnitWithoutAPictureReturnsFalseWithoutAnError) {
  ClipEncoder encoder(320, 240, 250);
  const auto key = encoder.frame(0);
  const auto p1 = encoder.frame(1);
  SubViewerDecoder decoder;
  int shown = 0;
  auto present = [&](const platform::DecodedPicture&) { return ++shown > 0; };
  // A P-frame into a fresh decoder: nothing comes out, the decoder stays.
  EXPECT_FALSE(decoder.decodeSubViewerFrame(p1.data(), static_cast<uint32_t>(p1.size()), false,
                                            320, 240, present));
  // The false result alone would not tell a missing picture from a failed open; this separates the
  // two.
  EXPECT_TRUE(decoder.decoderReady());
  EXPECT_TRUE(decoder.decodeSubViewerFrame(key.data(), static_cast<uint32_t>(key.size()), true,
                                           320, 240, present));
  EXPECT_EQ(shown, 1);
  // A presentation that refuses the picture does not change what was decoded.
  const auto p2 = encoder.frame(2);
  EXPECT_TRUE(decoder.decodeSubViewerFrame(p2.data(), static_cast<uint32_t>(p2.size()), false,
                                           320, 240,
                                           [](const platform::DecodedPicture&) { return false; }));
  // After the queue discards the decoder, the next frame creates a new one.
  decoder.releaseDecoder();
  EXPECT_FALSE(decoder.decoderReady());
  EXPECT_EQ(decoder.decoderWidth(), 0);
  EXPECT_TRUE(decoder.decodeSubViewerFrame(key.data(), static_cast<uint32_t>(key.size()), true,
                                           320, 240, present));
  // The key frame was shown once before the release and once after; p1 gave no picture and p2 went
  // to the other callback.
  EXPECT_EQ(shown, 2);
}

TEST(DecodeSubViewerTest, ScriptedDecoderAnswers) {
  using S = ScriptedDecoder::Status;
  // Empty scripts fall back to ScriptedDecoder's defaults: send accepts, receive asks for more
  // input unless endless is set.
  struct Case {
    const char* name;
    bool openFails;
    bool endless;
    std::vector<S> sends;
    std::vector<S> receives;
    bool result;
    int presented;
    int receiveCalls;
  };
  // In send-refused-still-drains, the first receive yields a picture and the second finds the
  // script empty and ends the drain: 1 presented, 2 calls. In receive-error-ends-the-call, the
  // error stops the loop with the last kOk unread, and the earlier picture keeps the result true.
  const Case cases[] = {
      {"open-fails", true, false, {}, {}, false, 0, 0},
      {"send-refused-still-drains", false, false, {S::kError}, {S::kOk}, true, 1, 2},
      {"receive-error-ends-the-call", false, false, {S::kOk}, {S::kOk, S::kError, S::kOk}, true,
       1, 2},
      {"endless-is-bounded", false, true, {}, {}, true, SubViewerDecoder::kMaxReceives,
       SubViewerDecoder::kMaxReceives},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held outside the decoder so that scripts and counters survive when the factory builds
    // another instance.
    auto shared = std::make_shared<ScriptedDecoder::Shared>();
    shared->openFails = c.openFails;
    shared->endlessPictures = c.endless;
    shared->sends.assign(c.sends.begin(), c.sends.end());
    shared->receives.assign(c.receives.begin(), c.receives.end());
    SubViewerDecoder decoder(ScriptedDecoder::factory(shared));
    int presented = 0;
    // ScriptedDecoder ignores the bytes it is sent; the answers come from the script alone.
    const uint8_t unit[] = {0, 0, 0, 1, 0x65};
    EXPECT_EQ(decoder.decodeSubViewerFrame(unit, sizeof unit, true, 64, 64,
                                           [&](const platform::DecodedPicture&) {
                                             ++presented;
                                             return true;
                                           }),
              c.result);
    EXPECT_EQ(presented, c.presented);
    EXPECT_EQ(shared->receiveCalls, c.receiveCalls);
    if (c.openFails) {
      // The next frame of the same size tries a fresh decoder.
      EXPECT_FALSE(decoder.decodeSubViewerFrame(unit, sizeof unit, true, 64, 64, {}));
      // One open per call; openFails is still set, so the empty callback is given no picture.
      EXPECT_EQ(shared->opens, 2);
    }
  }
}

}  // namespace
}  // namespace quendix::viewer
