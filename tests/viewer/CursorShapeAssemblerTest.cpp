/*
 * Feeds cursor shapes to the assembler in the order it requires: a JSON begin header, then for
 * each chunk a JSON header followed by a binary message of exactly the announced length. Small
 * helpers build a valid stream and the tests break one field or step of it. A wrong value or order
 * drops the shape in progress, while a field of the wrong type throws and changes nothing. The
 * last two tests send the same messages through ViewerController, which logs rejections, stores
 * finished shapes by display and asks for a repaint.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "CursorTestSupport.h"
#include "platform/fake/FakeClock.h"
#include "viewer/ControlFields.h"
#include "viewer/CursorShapeAssembler.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer {
namespace {

using nlohmann::json;
using R = AssemblerResult;

// Builds a header that is valid for sizes within the limits; tests then break one field.
// chunkCount rounds up: 10x10 pixels are 400 bytes, and with 256-byte chunks (400 + 255) / 256
// gives 2.
json begin(uint32_t w, uint32_t h, uint32_t chunkBytes = 16384, int display = 1,
           uint64_t revision = 7) {
  const uint32_t data = w * h * 4;
  return json{{"type", "cursor-shape-begin"},
              {"displayIndex", display},
              {"revision", revision},
              {"width", w},
              {"height", h},
              {"format", "bgra32-v1"},
              {"origin", "top-left"},
              {"hotspotX", 10},
              {"hotspotY", 5},
              {"dataBytes", data},
              {"chunkBytes", chunkBytes},
              {"chunkCount", (data + chunkBytes - 1) / chunkBytes}};
}

// Copies display, revision and count from the begin header, since a chunk that disagrees with it
// is rejected. bytes announces the exact length of the binary message to follow, which may be
// below the header's chunkBytes for the last chunk.
json chunk(const json& header, uint32_t index, uint32_t bytes) {
  return json{{"type", "cursor-shape-chunk"},
              {"displayIndex", header["displayIndex"]},
              {"revision", header["revision"]},
              {"chunkIndex", index},
              {"chunkBytes", bytes},
              {"chunkCount", header["chunkCount"]}};
}

std::vector<uint8_t> image(size_t bytes) {
  std::vector<uint8_t> out(bytes);
  // Neighbouring bytes differ (7, 38, 69 and so on), so data shifted by a byte would not compare
  // equal.
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
  return out;
}

// Sends the whole image of `header` chunk by chunk; returns the completed shape, if any.
std::optional<AssembledCursorShape> sendAll(CursorShapeAssembler& a, const json& header,
                                            const std::vector<uint8_t>& pixels) {
  // EXPECT, not ASSERT, because gtest's ASSERT macros need a function returning void.
  EXPECT_EQ(a.onJson(header), R::Accepted);
  const uint32_t chunkBytes = header["chunkBytes"];
  const uint32_t count = header["chunkCount"];
  std::optional<AssembledCursorShape> done;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t offset = size_t(i) * chunkBytes;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunkBytes, pixels.size() - offset));
    EXPECT_EQ(a.onJson(chunk(header, i, n)), R::Accepted) << i;
    EXPECT_TRUE(a.onBinary(pixels.data() + offset, n, done)) << i;
    if (i + 1 < count) {
      EXPECT_FALSE(done.has_value());
    }
  }
  return done;
}

TEST(CursorShapeAssembler, SingleAndMultiChunkShapesCommitTheirBytes) {
  // At 16384 bytes per chunk the three sides make 1, 16 and 64 chunks.
  for (uint32_t side : {32u, 256u, 512u}) {
    CursorShapeAssembler a;
    const json header = begin(side, side);
    const auto pixels = image(size_t(side) * side * 4);
    auto done = sendAll(a, header, pixels);
    ASSERT_TRUE(done) << side;
    EXPECT_EQ(done->displayIndex, 1);
    EXPECT_EQ(done->shape.revision, 7u);
    EXPECT_EQ(done->shape.width, side);
    EXPECT_EQ(done->shape.hotspotX, 10);
    EXPECT_EQ(done->shape.hotspotY, 5);
    EXPECT_EQ(done->shape.pixels, pixels);
    EXPECT_FALSE(a.active());
    EXPECT_EQ(a.bufferedBytes(), 0u);
  }
  EXPECT_EQ(begin(256, 256)["chunkCount"], 16);
}

TEST(CursorShapeAssembler, BeginHeadersOutsideTheLimitsAreRejected) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
  };
  // Where one change would upset other fields, they are adjusted too, so that the limit under test
  // is what fails: 513x32 is 65664 bytes, which does take 5 chunks.
  const std::vector<Case> cases = {
      {"width 513",
       [](json& m) {
         m["width"] = 513;
         m["dataBytes"] = 513 * 32 * 4;
         m["chunkCount"] = 5;
       }},
      {"height 0", [](json& m) { m["height"] = 0; }},
      {"other format", [](json& m) { m["format"] = "rgba32-v1"; }},
      {"other origin", [](json& m) { m["origin"] = "bottom-left"; }},
      {"no format", [](json& m) { m.erase("format"); }},
      {"no chunkCount", [](json& m) { m.erase("chunkCount"); }},
      {"no revision", [](json& m) { m.erase("revision"); }},
      {"no displayIndex", [](json& m) { m.erase("displayIndex"); }},
      {"dataBytes off", [](json& m) { m["dataBytes"] = 4095; }},
      {"chunkBytes 0", [](json& m) { m["chunkBytes"] = 0; }},
      {"chunkBytes 16385", [](json& m) { m["chunkBytes"] = 16385; }},
      {"chunkCount 15 for 16",
       [](json& m) {
         m = begin(256, 256);
         m["chunkCount"] = 15;
       }},
      {"chunkCount 65",
       [](json& m) {
         // 1048576 bytes in chunks of 16000 do take 66 chunks, so the sizes agree and it is the
         // number of chunks that is refused; the 64 of a 512x512 shape pass above.
         m = begin(512, 512, 16384);
         m["chunkBytes"] = 16000;
         m["chunkCount"] = 66;
       }},
      {"overflowing size",
       [](json& m) {
         // In 32-bit arithmetic this width times height times 4 wraps round to exactly 4, matching
         // dataBytes. Only a limit on the sides or a product in a wider type can catch it.
         m["width"] = 4294967295u;
         m["height"] = 4294967295u;
         m["dataBytes"] = 4;
       }},
  };
  for (const auto& c : cases) {
    CursorShapeAssembler a;
    json header = begin(32, 32);
    c.edit(header);
    EXPECT_EQ(a.onJson(header), R::Rejected) << c.name;
    EXPECT_FALSE(a.active()) << c.name;
  }
}

TEST(CursorShapeAssembler, ABadChunkHeaderResetsAndTheFollowingBinaryIsRejected) {
  CursorShapeAssembler a;
  const json header = begin(64, 64, 4096);  // 4 chunks
  const auto pixels = image(64 * 64 * 4);
  std::optional<AssembledCursorShape> done;
  ASSERT_EQ(a.onJson(header), R::Accepted);
  ASSERT_EQ(a.onJson(chunk(header, 0, 4096)), R::Accepted);
  ASSERT_TRUE(a.onBinary(pixels.data(), 4096, done));
  // Chunk 1 is due, so index 2 is refused. The refusal drops the whole shape, including the chunk
  // already stored, and the binary that follows finds nothing to join.
  EXPECT_EQ(a.onJson(chunk(header, 2, 4096)), R::Rejected);
  EXPECT_FALSE(a.active());
  EXPECT_EQ(a.displayIndex(), -1);
  EXPECT_FALSE(a.onBinary(pixels.data(), 4096, done));

  struct Case {
    const char* name;
    std::function<json(const json&)> make;
  };
  const std::vector<Case> cases = {
      {"other display",
       [](const json& h) {
         auto c = chunk(h, 0, 4096);
         c["displayIndex"] = 2;
         return c;
       }},
      {"other revision",
       [](const json& h) {
         auto c = chunk(h, 0, 4096);
         c["revision"] = 8;
         return c;
       }},
      {"other count",
       [](const json& h) {
         auto c = chunk(h, 0, 4096);
         c["chunkCount"] = 5;
         return c;
       }},
      {"size 0", [](const json& h) { return chunk(h, 0, 0); }},
      {"short non-last", [](const json& h) { return chunk(h, 0, 2048); }},
      {"above 16384", [](const json& h) { return chunk(h, 0, 16385); }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(a.onJson(header), R::Accepted);
    EXPECT_EQ(a.onJson(c.make(header)), R::Rejected) << c.name;
    EXPECT_FALSE(a.active()) << c.name;
  }
  // Two chunk headers in a row.
  ASSERT_EQ(a.onJson(header), R::Accepted);
  ASSERT_EQ(a.onJson(chunk(header, 0, 4096)), R::Accepted);
  // After a chunk header only its binary message may come, not a further chunk header, even the
  // same one.
  EXPECT_EQ(a.onJson(chunk(header, 0, 4096)), R::Rejected);
  // A last chunk larger than the bytes left.
  const json odd = begin(10, 10, 256);  // 400 bytes: 256 + 144
  ASSERT_EQ(a.onJson(odd), R::Accepted);
  ASSERT_EQ(a.onJson(chunk(odd, 0, 256)), R::Accepted);
  ASSERT_TRUE(a.onBinary(pixels.data(), 256, done));
  // 256 of 400 bytes are in, so 144 remain; 145 is refused though it is below chunkBytes.
  EXPECT_EQ(a.onJson(chunk(odd, 1, 145)), R::Rejected);
}

TEST(CursorShapeAssembler, WrongLengthBinaryResetsAndNoShapeIsActiveAfterwards) {
  CursorShapeAssembler a;
  const json header = begin(32, 32);
  const auto pixels = image(4096);
  std::optional<AssembledCursorShape> done;
  ASSERT_EQ(a.onJson(header), R::Accepted);
  ASSERT_EQ(a.onJson(chunk(header, 0, 4096)), R::Accepted);
  EXPECT_FALSE(a.onBinary(pixels.data(), 4095, done));
  // One byte short was enough to drop the shape, so a correct chunk header now has no shape to
  // belong to.
  EXPECT_EQ(a.onJson(chunk(header, 0, 4096)), R::Rejected);
  // A binary message out of the blue.
  EXPECT_FALSE(a.onBinary(pixels.data(), 16, done));
  // A new begin while a shape is in progress discards it silently.
  ASSERT_EQ(a.onJson(begin(32, 32, 1024)), R::Accepted);
  ASSERT_EQ(a.onJson(chunk(begin(32, 32, 1024), 0, 1024)), R::Accepted);
  // The earlier shape was even waiting for its binary data. The new begin still takes over, with
  // its own display and revision.
  auto second = sendAll(a, begin(16, 16, 16384, 3, 9), image(1024));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->displayIndex, 3);
}

TEST(CursorShapeAssembler, SourceScaleOutsideItsRangeCommitsAsOne) {
  // Both ends are outside the range: 0.1 and 10.0 fall back to 1 as well. An odd scale does not
  // reject the shape.
  for (auto [given, kept] : std::vector<std::pair<double, float>>{
           {0.05, 1.0f}, {12.0, 1.0f}, {2.0, 2.0f}, {0.1, 1.0f}, {10.0, 1.0f}, {0.5, 0.5f}}) {
    CursorShapeAssembler a;
    json header = begin(8, 8);
    header["srcScale"] = given;
    auto done = sendAll(a, header, image(256));
    ASSERT_TRUE(done);
    EXPECT_FLOAT_EQ(done->shape.srcScale, kept) << given;
  }
}

// A field of the wrong type differs from a wrong value: it throws, and nothing of the message is
// applied. So the shape in progress survives both bad headers and can be finished.
TEST(CursorShapeAssembler, AWrongTypedHeaderLeavesTheAssemblerAsItWas) {
  CursorShapeAssembler a;
  const json header = begin(32, 32, 1024);  // 4 chunks
  const auto pixels = image(4096);
  std::optional<AssembledCursorShape> done;
  ASSERT_EQ(a.onJson(header), R::Accepted);
  ASSERT_EQ(a.onJson(chunk(header, 0, 1024)), R::Accepted);
  ASSERT_TRUE(a.onBinary(pixels.data(), 1024, done));

  // A 64x64 begin with a valid hotspot would replace the shape in progress, so a header applied
  // before all its fields are read would show below.
  json badBegin = begin(64, 64);
  badBegin["hotspotX"] = "ten";
  EXPECT_THROW((void)a.onJson(badBegin), fields::FieldError);
  json badChunk = chunk(header, 1, 1024);
  badChunk["chunkBytes"] = "1024";
  EXPECT_THROW((void)a.onJson(badChunk), fields::FieldError);
  EXPECT_TRUE(a.active());
  EXPECT_EQ(a.nextChunkIndex(), 1u);
  EXPECT_EQ(a.bufferedBytes(), 1024u);

  for (uint32_t i = 1; i < 4; ++i) {
    ASSERT_EQ(a.onJson(chunk(header, i, 1024)), R::Accepted);
    ASSERT_TRUE(a.onBinary(pixels.data() + i * 1024, 1024, done));
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(done->shape.pixels, pixels);
}

TEST(CursorShapeAssembler, OtherMessagesAreNotShapeMessages) {
  CursorShapeAssembler a;
  EXPECT_EQ(a.onJson(json{{"type", "hello"}}), R::NotShapeMessage);
  EXPECT_EQ(a.onJson(json::array()), R::NotShapeMessage);
  // The type makes it a shape message although its other fields are absent; with no shape active
  // it is rejected, not thrown on.
  EXPECT_EQ(a.onJson(json{{"type", "cursor-shape-chunk"}}), R::Rejected);  // none active
}

// The controller: rejections are logged with their stage, a completed shape is stored for its
// display with its latency and a repaint is posted once.
TEST(CursorShapeController, ChannelMessagesCommitAndLog) {
  test::CursorLogCapture log;
  platform::FakeClock clock;
  ViewerControllerDeps deps;
  deps.clock = &clock;
  ViewerController controller(std::move(deps));
  int mainPosts = 0;
  controller.cursorRepaint().setMainPoster([&] {
    ++mainPosts;
    return true;
  });

  const uint8_t stray[3] = {1, 2, 3};
  controller.onCursorShapeChunk(stray);
  EXPECT_EQ(log.count("cursor-shape-validate-fail session=local display=-1 revision=0 width=0 "
                      "height=0 stage=binary bytes=3 reason=assembler-rejected"),
            1);
  // The log line quotes the display, revision and size of the refused header, while the stray
  // bytes above had no header and report -1 and zeros.
  json bad = begin(513, 32);
  controller.onCursorShapeJson(bad);
  EXPECT_EQ(log.count("cursor-shape-validate-fail session=local display=1 revision=7 width=513 "
                      "height=32 stage=json type=cursor-shape-begin reason=assembler-rejected"),
            1);
  json wrongType = begin(32, 32);
  wrongType["width"] = "32";
  controller.onCursorShapeJson(wrongType);  // dropped, not thrown
  EXPECT_EQ(log.count("cursor-shape message dropped"), 1);

  const json header = begin(32, 32, 16384, 0, 42);
  const auto pixels = image(4096);
  controller.onCursorShapeJson(header);
  // The clock moves between the begin header and the last chunk, so latencyMs counts the whole
  // transfer from its begin.
  clock.advanceMs(12);
  controller.onCursorShapeJson(chunk(header, 0, 4096));
  controller.onCursorShapeChunk(pixels);
  EXPECT_EQ(log.count("cursor-shape-commit-latency display=0 revision=42 width=32 height=32 "
                      "latencyMs=12"),
            1);
  CommittedCursorShape stored;
  ASSERT_TRUE(controller.controlMessages().topology().getCursorShape(0, stored));
  EXPECT_EQ(stored.pixels, pixels);
  EXPECT_EQ(mainPosts, 1);
  controller.onCursorShapeJson(header);
  controller.onCursorShapeJson(chunk(header, 0, 4096));
  controller.onCursorShapeChunk(pixels);
  EXPECT_EQ(mainPosts, 1);  // the first post is still pending
  controller.cursorRepaint().clearRepaintPending();
  controller.requestCursorRepaint("viewport-change");
  EXPECT_EQ(mainPosts, 2);
}

// Disconnect's reset may meet a chunk stream still running on the channel's thread.
TEST(CursorShapeController, ResetRacingAChunkStreamIsSafe) {
  platform::FakeClock clock;
  ViewerControllerDeps deps;
  deps.clock = &clock;
  ViewerController controller(std::move(deps));
  std::atomic<bool> stop{false};
  std::thread resetter([&] {
    while (!stop.load()) controller.resetCursorShapeAssembler();
  });
  const json header = begin(64, 64, 1024);
  const auto pixels = image(64 * 64 * 4);
  // Results are not checked in this loop: a reset can fall between any two messages, and the rest
  // of that shape is then rejected.
  for (int round = 0; round < 200; ++round) {
    controller.onCursorShapeJson(header);
    for (uint32_t i = 0; i < 16; ++i) {
      controller.onCursorShapeJson(chunk(header, i, 1024));
      controller.onCursorShapeChunk(std::span<const uint8_t>(pixels.data() + i * 1024, 1024));
    }
  }
  stop = true;
  // The thread uses the controller and stop by reference, so it is joined before they go. The
  // reset after it clears a shape that the race may have left half received.
  resetter.join();
  controller.resetCursorShapeAssembler();
  // After the race the assembler still works.
  controller.onCursorShapeJson(header);
  for (uint32_t i = 0; i < 16; ++i) {
    controller.onCursorShapeJson(chunk(header, i, 1024));
    controller.onCursorShapeChunk(std::span<const uint8_t>(pixels.data() + i * 1024, 1024));
  }
  CommittedCursorShape stored;
  ASSERT_TRUE(controller.controlMessages().topology().getCursorShape(1, stored));
  EXPECT_EQ(stored.pixels, pixels);
}

}  // namespace
}  // namespace quendix::viewer
