// The remote pointer: the image commit rule and hash, the cursor messages read back by the
// viewer's own assembler, and the server's reports, limits, kinds and resyncs against fake
// peers, a fake capture registry, a fake clock and fake cursor and window sources.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/HostCursor.h"
#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "net/VideoPacketHeader.h"
#include "net/WebRtcPeer.h"
#include "net/WebRtcTransport.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeCursorKindSource.h"
#include "platform/fake/FakeWindowProbe.h"
#include "viewer/CursorShapeAssembler.h"

namespace quendix::host {
namespace {

using nlohmann::json;
using testing::FakeCapture;
using testing::LogCapture;

// Fills a 4-bytes-per-pixel image whose bytes follow from the index: byte i is i * 7 + seed modulo
// 256. Two seeds such as 1 and 2 therefore differ in every byte, while the same arguments give an
// equal image, which the commit and round-trip checks rely on.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h, uint8_t seed) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + seed);
  return px;
}

// Builds one capture report with a visible pointer. Positions are relative to the reported
// display. The size is passed separately from the pixels so that a test can make the two disagree.
FrameData report(int32_t x, int32_t y, std::optional<std::vector<uint8_t>> pixels = std::nullopt,
                 uint32_t w = 0, uint32_t h = 0, int32_t hx = 0, int32_t hy = 0) {
  FrameData f;
  f.pointerX = x;
  f.pointerY = y;
  f.visible = true;
  // An empty vector is not the same as nullopt: it still marks a shape as present. That is how the
  // tests tell a report with a zero-size image from one without an image.
  if (pixels) {
    f.shapePresent = true;
    f.pixels = std::move(*pixels);
    f.shapeWidth = w;
    f.shapeHeight = h;
    f.hotspotX = hx;
    f.hotspotY = hy;
  }
  return f;
}

// What one viewer received, in order: JSON on "input"/"control-recovery" and on
// "cursor-shape", bytes on "cursor-shape".
class CursorPeer final : public HostPeerLink, public CursorShapeLink {
 public:
  // One message in arrival order. JSON channels fill message and leave bytes empty; "binary" does
  // the reverse.
  struct Event {
    std::string channel;  // "input", "control", "shape", "binary"
    json message;
    std::vector<uint8_t> bytes;
  };
  void sendInput(const json& m) override { events.push_back({"input", m, {}}); }
  void sendControl(const json& m) override { events.push_back({"control", m, {}}); }
  void close() override {}
  bool sendCursorShape(const json& m) override {
    // JSON and binary sends share one counter, so a limit counts messages of both kinds together.
    // With refuseAfter = 3 the sends numbered 0, 1 and 2 pass and the fourth is refused, leaving
    // shapeSends at 4. A refused message is not recorded, and nothing is counted while refuseAfter
    // is negative.
    if (refuseAfter >= 0 && shapeSends++ >= refuseAfter) return false;
    events.push_back({"shape", m, {}});
    return true;
  }
  bool sendCursorShapeBinary(const uint8_t* data, size_t size) override {
    if (refuseAfter >= 0 && shapeSends++ >= refuseAfter) return false;
    events.push_back({"binary", {}, std::vector<uint8_t>(data, data + size)});
    return true;
  }
  // An empty type matches every message of the channel. Don't combine "binary" with a type: those
  // events hold a null JSON value, and value() throws on anything but an object.
  std::vector<json> of(const std::string& channel, const std::string& type = "") const {
    std::vector<json> out;
    for (const auto& e : events) {
      if (e.channel == channel && (type.empty() || e.message.value("type", "") == type))
        out.push_back(e.message);
    }
    return out;
  }
  // Feeds the "cursor-shape" messages to the viewer's assembler; the images it completed.
  std::vector<viewer::AssembledCursorShape> assemble() const {
    // A fresh assembler on each call replays everything recorded since events was last cleared, so
    // clearing in the middle of an image would leave bytes without their header.
    viewer::CursorShapeAssembler assembler;
    std::vector<viewer::AssembledCursorShape> done;
    for (const auto& e : events) {
      if (e.channel == "shape") {
        EXPECT_EQ(assembler.onJson(e.message), viewer::AssemblerResult::Accepted) << e.message;
      } else if (e.channel == "binary") {
        // Stays empty until the bytes that finish an image arrive, so an image of several chunks
        // adds one entry to the result.
        std::optional<viewer::AssembledCursorShape> completed;
        EXPECT_TRUE(assembler.onBinary(e.bytes.data(), e.bytes.size(), completed));
        if (completed) done.push_back(std::move(*completed));
      }
    }
    return done;
  }

  std::vector<Event> events;
  // The default of -1 turns off both the refusing and the counting.
  int refuseAfter = -1;  // refuse every cursor-shape send after this many
  int shapeSends = 0;
};

TEST(CursorShapes, KindNamesAndX11NamesMapAsTheTableSays) {
  // A missing name and an empty name are different cases: nullopt gives "unknown", "" gives
  // "custom". Matching is case-sensitive, so "XTERM" falls through to "custom" like any name the
  // table does not have.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "unknown"},
      {"", "custom"},
      {"left_ptr", "arrow"},
      {"default", "arrow"},
      {"xterm", "ibeam"},
      {"text", "ibeam"},
      {"hand2", "pointing-hand"},
      {"pointer", "pointing-hand"},
      {"crosshair", "crosshair"},
      {"sb_h_double_arrow", "resize-ew"},
      {"row-resize", "resize-ns"},
      {"fd_double_arrow", "resize-nesw"},
      {"nwse-resize", "resize-nwse"},
      {"watch", "wait"},
      {"left_ptr_watch", "progress"},
      {"forbidden", "not-allowed"},
      {"crossed_circle", "not-allowed"},
      {"XTERM", "custom"},
      {"question_arrow", "custom"},
  };
  for (const auto& [name, kind] : cases) {
    EXPECT_STREQ(cursorKindName(cursorKindFromX11Name(name)), kind.c_str()) << name.value_or("-");
  }
  // Kinds that no X11 name above produces are checked by number; 255 shows that a value outside
  // the table is named "custom" as well.
  EXPECT_STREQ(cursorKindName(9), "open-hand");
  EXPECT_STREQ(cursorKindName(10), "closed-hand");
  EXPECT_STREQ(cursorKindName(14), "custom");
  EXPECT_STREQ(cursorKindName(255), "custom");
}

// Rebuilds the hashed bytes by hand: width, height and both hot spot coordinates as four bytes
// each, lowest byte first, then the pixels. For 3x2 that is 16 + 24 = 40 bytes. The viewer side or
// a stored hash would disagree if the order or width of a field changed.
TEST(CursorShapes, HashIsFnv1aOverLittleEndianGeometryThenPixels) {
  const auto px = pattern(3, 2, 5);
  std::vector<uint8_t> all;
  // A negative hot spot goes in as its two's complement, so -1 becomes four 0xFF bytes.
  for (uint32_t v : {3u, 2u, static_cast<uint32_t>(-1), 7u}) {
    for (int i = 0; i < 4; ++i) all.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  all.insert(all.end(), px.begin(), px.end());
  EXPECT_EQ(cursorShapeHash(3, 2, -1, 7, px.data(), px.size()),
            net::fnv1a64(all.data(), all.size()));
  // The hot spot is part of the identity.
  EXPECT_NE(cursorShapeHash(3, 2, 0, 7, px.data(), px.size()),
            cursorShapeHash(3, 2, 1, 7, px.data(), px.size()));
}

// Runs one state through all the steps, so their order matters: each row is judged against the
// image left by the rows before it, and its revision is the value expected after the step. A
// report that is not committed must leave the revision as it was.
TEST(CursorShapes, CommitRuleTable) {
  struct Step {
    const char* what;
    FrameData f;
    CursorCommit expect;
    uint64_t revision;
  };
  const auto a = pattern(4, 4, 1);
  const auto b = pattern(4, 4, 2);
  std::vector<Step> steps;
  steps.push_back({"no image", report(1, 1), CursorCommit::kNoShape, 0});
  steps.push_back(
      {"zero size", report(1, 1, std::vector<uint8_t>{}, 0, 0), CursorCommit::kEmpty, 0});
  steps.push_back({"first", report(1, 1, a, 4, 4, 1, 1), CursorCommit::kCommitted, 1});
  steps.push_back({"same", report(2, 2, a, 4, 4, 1, 1), CursorCommit::kUnchanged, 1});
  steps.push_back({"hot spot", report(2, 2, a, 4, 4, 2, 1), CursorCommit::kCommitted, 2});
  steps.push_back({"pixels", report(2, 2, b, 4, 4, 2, 1), CursorCommit::kCommitted, 3});
  // 4x4 and 8x2 both take 64 bytes and the pixels are the same, so only the dimensions can make
  // this a new image.
  steps.push_back(
      {"same bytes other shape", report(2, 2, b, 8, 2, 2, 1), CursorCommit::kCommitted, 4});
  // The pixel buffer has the full length for 513x1, so the refusal comes from the dimension and
  // not from a length mismatch.
  steps.push_back(
      {"513 wide", report(2, 2, pattern(513, 1, 0), 513, 1), CursorCommit::kOversize, 4});
  steps.push_back(
      {"513 tall", report(2, 2, pattern(1, 513, 0), 1, 513), CursorCommit::kOversize, 4});
  // 4x3 pixels are 48 bytes where 4x4 needs 64.
  steps.push_back(
      {"short bytes", report(2, 2, pattern(4, 3, 0), 4, 4), CursorCommit::kSizeMismatch, 4});
  // 0x4 needs no bytes and gets none, so the length agrees; a single zero dimension is still
  // reported as empty.
  steps.push_back(
      {"zero width", report(2, 2, std::vector<uint8_t>{}, 0, 4), CursorCommit::kEmpty, 4});
  // 512 is the largest size accepted on either side, and the refusals before it have not used up a
  // revision: the next one is 5.
  steps.push_back(
      {"512 square", report(2, 2, pattern(512, 512, 3), 512, 512), CursorCommit::kCommitted, 5});
  CursorShapeState s;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(commitCursorShape(s, step.f), step.expect);
    EXPECT_EQ(s.revision, step.revision);
    EXPECT_EQ(s.shape.revision, s.revision);
    // Revision 0 means that no image was ever committed, so valid and a nonzero revision must go
    // together.
    EXPECT_EQ(s.valid, s.revision != 0);
  }
  EXPECT_EQ(s.shape.width, 512u);
  EXPECT_EQ(s.shape.pixels, pattern(512, 512, 3));

  // Adding one to UINT64_MAX would give 0, the value reserved for "no image", so the counter has
  // to skip it and continue at 1.
  CursorShapeState wrap;
  wrap.revision = UINT64_MAX;
  EXPECT_EQ(commitCursorShape(wrap, report(0, 0, a, 4, 4)), CursorCommit::kCommitted);
  EXPECT_EQ(wrap.revision, 1u);
}

// Sends an image through streamCursorShape and reads it back with the viewer's assembler, so both
// ends must agree on the format. The sizes cover an exact multiple of the chunk size (512 * 512 *
// 4 = 64 * 16384), a remainder (100 * 100 * 4 = 40000, whose third chunk has 7232 bytes), and
// images smaller than one chunk.
TEST(CursorShapes, StreamedImagesAreWhatTheViewersAssemblerCommits) {
  struct Case {
    uint32_t w, h;
    size_t chunks;
    uint32_t lastChunk;
  };
  for (const Case& c : {Case{512, 512, 64, 16384}, Case{32, 32, 1, 4096},
                        Case{100, 100, 3, 40000 - 2 * 16384}, Case{1, 1, 1, 4}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    CursorShape shape{77, c.w, c.h, 3, 5, pattern(c.w, c.h, 9), 1.0f};
    CursorPeer peer;
    ASSERT_TRUE(streamCursorShape(2, shape, peer));
    const auto begin = peer.of("shape", "cursor-shape-begin");
    ASSERT_EQ(begin.size(), 1u);
    EXPECT_FALSE(begin[0].contains("srcScale"));
    EXPECT_EQ(begin[0]["chunkCount"], c.chunks);
    // The header gives the nominal chunk size even when the image is only 4 bytes long; the true
    // length of a chunk stands in that chunk's own header.
    EXPECT_EQ(begin[0]["chunkBytes"], 16384);
    const auto chunks = peer.of("shape", "cursor-shape-chunk");
    ASSERT_EQ(chunks.size(), c.chunks);
    EXPECT_EQ(chunks.back()["chunkBytes"], c.lastChunk);
    const auto done = peer.assemble();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].displayIndex, 2);
    EXPECT_EQ(done[0].shape.revision, 77u);
    EXPECT_EQ(done[0].shape.width, c.w);
    EXPECT_EQ(done[0].shape.hotspotX, 3);
    EXPECT_EQ(done[0].shape.hotspotY, 5);
    EXPECT_EQ(done[0].shape.pixels, shape.pixels);
  }
}

// An image that fails the checks must be turned down before the first send, and a refused send
// must end the transfer.
TEST(CursorShapes, RefusedImagesAndRefusedSendsStop) {
  CursorPeer peer;
  // The four reasons in turn: revision 0, zero width, 48 bytes where 64 are needed, and a width
  // over 512.
  EXPECT_FALSE(streamCursorShape(0, CursorShape{0, 4, 4, 0, 0, pattern(4, 4, 0)}, peer));
  EXPECT_FALSE(streamCursorShape(0, CursorShape{1, 0, 4, 0, 0, {}}, peer));
  EXPECT_FALSE(streamCursorShape(0, CursorShape{1, 4, 4, 0, 0, pattern(4, 3, 0)}, peer));
  EXPECT_FALSE(streamCursorShape(0, CursorShape{1, 513, 1, 0, 0, pattern(513, 1, 0)}, peer));
  EXPECT_TRUE(peer.events.empty());
  peer.refuseAfter = 3;  // header, chunk 0, bytes 0, then the second chunk header is refused
  // 128 * 64 * 4 is 32768 bytes, exactly two chunks, so a full transfer would be five messages.
  EXPECT_FALSE(streamCursorShape(0, CursorShape{1, 128, 64, 0, 0, pattern(128, 64, 0)}, peer));
  EXPECT_EQ(peer.events.size(), 3u);
  // The refused fourth send is the last one tried; a fifth would mean that bytes were sent without
  // their chunk header.
  EXPECT_EQ(peer.shapeSends, 4);
}

// Runs a real HostServer without its worker threads. The tests play the capture side by calling
// onCaptureFrameData themselves, move time by hand through the fake clock, and read the outcome
// from the peer's events, the log and armedCalls.
class HostCursorTest : public ::testing::Test {
 protected:
  HostCursorTest() {
    // The displays lie side by side on the desktop: display 1 starts at x = 1920 and display 2 at
    // 1920 + 1280 = 3200. The window tests depend on these offsets.
    capture.displays = {{0, 1920, 1080, 0, 0, true, "M0"},
                        {1, 1280, 1024, 1920, 0, false, "M1"},
                        {2, 800, 600, 3200, 0, false, "M2"}};
    HostServerOptions o;
    o.clock = &clock;
    o.env = &env;
    // A wait inside the server moves the fake clock instead of blocking, so it takes no real time
    // but does count towards the limits measured with that clock.
    o.sleeper = [this](int64_t ms) {
      clock.advanceMs(ms);
      return true;
    };
    server = std::make_unique<HostServer>(capture, std::move(o));
    server->lifecycleOptions.startWorkers = false;
    server->setTargetCadence = [](int32_t, const std::string&, uint32_t) {};
    // Records arming by capture id, not by display index, in call order.
    server->setCursorSnapshotArmed = [this](int32_t id, bool armed) {
      armedCalls.emplace_back(id, armed);
    };
    // The fixture keeps its own handles to both sources, so a test can change the cursor name or
    // the windows between two reports.
    server->setCursorSources({kinds, windows});
  }
  // armedCalls and logs are declared after server and would be destroyed before it. The arming
  // callback writes to armedCalls, so the server has to go first.
  ~HostCursorTest() override { server.reset(); }

  // Starts a viewer and forgets the messages of the start, so a test sees only what it causes
  // itself. armedCalls is not cleared here: a capable viewer has already added an entry.
  // CursorPeer is both the peer link and the shape link, and with a null link argument the images
  // still arrive at it.
  std::shared_ptr<CursorPeer> stream(const std::string& sid, bool capable) {
    auto peer = std::make_shared<CursorPeer>();
    EXPECT_TRUE(server->createSession(sid, peer, {}, sid));
    server->startStreaming(sid, false);
    if (capable) server->onViewerCapabilities(sid, json{{"cursorShapeV1", true}}, nullptr);
    peer->events.clear();
    return peer;
  }

  platform::FakeClock clock;
  platform::FakeEnv env;
  FakeCapture capture;
  std::shared_ptr<platform::FakeCursorKindSource> kinds =
      std::make_shared<platform::FakeCursorKindSource>();
  std::shared_ptr<platform::FakeWindowProbe> windows =
      std::make_shared<platform::FakeWindowProbe>();
  std::unique_ptr<HostServer> server;
  std::vector<std::pair<int32_t, bool>> armedCalls;
  LogCapture logs;
};

// One viewer goes through first commit, repeat, refused images, the send limit and the summary.
// The steps share one clock and one revision count, so moving a step or changing an advance shifts
// the numbers expected later.
TEST_F(HostCursorTest, ReportsCommitsAndSendLimitAsOneScenario) {
  auto peer = stream("v1", true);
  const auto a = pattern(32, 32, 1);
  const auto b = pattern(32, 32, 2);

  // The same image twice: one revision, the second report sends only the position.
  server->onCaptureFrameData(0, report(10, 20, a, 32, 32, 1, 2));
  clock.advanceMs(40);
  server->onCaptureFrameData(0, report(11, 21, a, 32, 32, 1, 2));
  auto pos = peer->of("input", "remote-cursor");
  ASSERT_EQ(pos.size(), 2u);
  EXPECT_EQ(pos[0], (json{{"type", "remote-cursor"},
                          {"x", 10},
                          {"y", 20},
                          {"visible", true},
                          {"displayIndex", 0},
                          {"shapeRevision", 1},
                          {"cursorKind", "arrow"},
                          {"cursorKindRevision", 1}}));
  EXPECT_EQ(pos[1]["shapeRevision"], 1);
  EXPECT_EQ(peer->of("shape", "cursor-shape-begin").size(), 1u);
  EXPECT_TRUE(
      logs.has("cursor-shape-commit session=v1 display=0 revision=1 width=32 height=32 "
               "reason=first-commit"));

  // 513 wide: logged, the old revision stays in the position messages.
  server->onCaptureFrameData(0, report(12, 22, pattern(513, 2, 0), 513, 2));
  EXPECT_TRUE(
      logs.has("cursor-shape-oversize session=- display=0 revision=1 width=513 "
               "height=2 max=512 reason=dxgi-out-of-range"));
  EXPECT_EQ(peer->of("input", "remote-cursor").back()["shapeRevision"], 1);
  // 4x4 pixels are 64 bytes where 8x8 needs 256.
  server->onCaptureFrameData(0, report(12, 22, pattern(4, 4, 0), 8, 8));
  EXPECT_TRUE(
      logs.has("cursor-shape-validate-fail session=- display=0 revision=1 width=8 "
               "height=8 bytes=64 reason=size-mismatch"));
  server->onCaptureFrameData(0, report(12, 22, std::vector<uint8_t>{}, 0, 0));
  EXPECT_EQ(server->cursorShapeState(0).revision, 1u);
  // Two earlier positions plus three from the refused images. These last reports came without any
  // clock advance, so positions are not held back by the image limit, and a bad image does not
  // stop its position.
  EXPECT_EQ(peer->of("input", "remote-cursor").size(), 5u);

  // Two changes 10 ms apart: the second waits for a report 33 ms after the first send.
  clock.advanceMs(40);
  server->onCaptureFrameData(0, report(13, 23, b, 32, 32));
  clock.advanceMs(10);
  // Image a was sent before as revision 1, but that one had hot spot 1,2 and the current image is
  // b, so this commits as revision 3.
  server->onCaptureFrameData(0, report(14, 24, a, 32, 32));
  auto begins = peer->of("shape", "cursor-shape-begin");
  ASSERT_EQ(begins.size(), 2u);
  EXPECT_EQ(begins[1]["revision"], 2);
  // The position already names revision 3 although its image is still held back, so a viewer can
  // learn of a revision before it has the pixels.
  EXPECT_EQ(peer->of("input", "remote-cursor").back()["shapeRevision"], 3);
  clock.advanceMs(22);  // 32 ms after the send: still held
  server->onCaptureFrameData(0, report(15, 25, a, 32, 32));
  EXPECT_EQ(peer->of("shape", "cursor-shape-begin").size(), 2u);
  clock.advanceMs(2);
  // The image in this report is unchanged, yet it lets the held one go at 34 ms. The pending image
  // leaves with a later report and not by a timer of its own.
  server->onCaptureFrameData(0, report(16, 26, a, 32, 32));
  begins = peer->of("shape", "cursor-shape-begin");
  ASSERT_EQ(begins.size(), 3u);
  EXPECT_EQ(begins[2]["revision"], 3);
  EXPECT_TRUE(logs.has("revision=3 width=32 height=32 reason=shape-changed"));

  // Everything on "cursor-shape" is what the viewer's reader commits.
  const auto done = peer->assemble();
  // Revisions 1, 2 and 3 all arrived whole: the limit delays an image here and does not drop it.
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[2].shape.pixels, a);

  // The five-second summary counts the window and starts a new one.
  clock.advanceMs(5000);
  server->onCaptureFrameData(0, report(17, 27));
  EXPECT_TRUE(logs.has("[cursor-shape-sum] display=0 windowMs=5"));
  // Two reports were held back, 10 ms and 32 ms after the send. The advances add up to 5114 ms,
  // and 2 / 5.114 is 0.39, printed as 0.4. Each held report counts, even when it holds the same
  // image.
  EXPECT_TRUE(logs.has("capDeferred/s=0.4"));
}

// Capability messages of the wrong form must leave the viewer as it was, that is without images.
TEST_F(HostCursorTest, ViewerWithoutCapabilityGetsPositionsOnlyAndBadCapabilitiesAreLogged) {
  auto peer = stream("v1", false);
  server->onViewerCapabilities("v1", json{{"cursorShapeV1", "yes"}}, nullptr);
  server->onViewerCapabilities("v1", json::array({1, 2}), nullptr);
  server->onViewerCapabilities("v1", json("text"), nullptr);
  server->onViewerCapabilities("nobody", json{{"cursorShapeV1", true}}, nullptr);
  EXPECT_EQ(logs.count("viewer-capabilities [v1]: cursorShapeV1 is not a boolean — ignored"), 1);
  // The array and the plain string both count here; the object with "yes" gets the other message,
  // since only its value has the wrong type.
  EXPECT_EQ(logs.count("viewer-capabilities [v1]: not an object — ignored"), 2);
  server->onCaptureFrameData(0, report(5, 6, pattern(16, 16, 1), 16, 16));
  // A resync for a viewer without the capability sends neither a state nor an image.
  server->resyncCursorShapes("v1", "test");
  EXPECT_EQ(peer->of("input", "remote-cursor").size(), 1u);
  EXPECT_TRUE(peer->of("shape").empty());
  EXPECT_TRUE(peer->of("control").empty());
  // A report of a display the viewer does not watch reaches nobody.
  server->onCaptureFrameData(1, report(5, 6));
  EXPECT_EQ(peer->events.size(), 1u);
}

TEST_F(HostCursorTest, CapabilityTurningOnArmsTheCaptureAndResyncs) {
  auto peer = stream("v1", false);
  // The image is committed although no viewer can take it yet, so the later resync has something
  // to send without a new capture report.
  server->onCaptureFrameData(0, report(5, 6, pattern(16, 16, 1), 16, 16, 2, 3));
  peer->events.clear();
  armedCalls.clear();
  int32_t captureId = -1;
  server->withSession("v1", [&](HostSession& s) { captureId = s.primaryCaptureId; });
  server->onViewerCapabilities(
      "v1", json{{"type", "viewer-capabilities"}, {"webcodecs", true}, {"cursorShapeV1", true}},
      nullptr);
  // Only the change from off to on arms the capture, and it does so with the viewer's own capture
  // id.
  EXPECT_EQ(armedCalls, (std::vector<std::pair<int32_t, bool>>{{captureId, true}}));
  const auto sync = peer->of("control", "cursor-state-sync");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0]["states"][0]["shapeRevision"], 1);
  EXPECT_EQ(peer->assemble().size(), 1u);
  EXPECT_TRUE(
      logs.has("cursor-shape-resync session=v1 reason=viewer-capabilities states=1 "
               "displays=[0:1]"));
  // Capable again: nothing new.
  peer->events.clear();
  // Repeating the same value is not a change, so it causes no second resync.
  server->onViewerCapabilities("v1", json{{"cursorShapeV1", true}}, nullptr);
  EXPECT_TRUE(peer->events.empty());
  server->onViewerCapabilities("v1", json{{"cursorShapeV1", false}}, nullptr);
  EXPECT_EQ(armedCalls.back(), std::make_pair(captureId, false));
}

// Switching the pointer off stops positions as well as images, while the server goes on recording
// what the capture reports.
TEST_F(HostCursorTest, ToggleCursorOffStopsTheStreamAndOnResyncs) {
  auto peer = stream("v1", true);
  server->onToggleCursor("v1", json{{"type", "toggle-cursor"}, {"show", false}});
  server->onToggleCursor("v1", json{{"type", "toggle-cursor"}, {"show", "no"}});
  server->onToggleCursor("v1", json::array());
  // The value "no" and the array are both ignored, so the pointer stays off as the first message
  // set it.
  EXPECT_EQ(logs.count("toggle-cursor [v1]: no boolean \"show\" — ignored"), 2);
  server->onCaptureFrameData(0, report(5, 6, pattern(16, 16, 1), 16, 16));
  clock.advanceMs(50);
  server->onCaptureFrameData(0, report(7, 8));
  EXPECT_TRUE(peer->events.empty());
  EXPECT_FALSE(armedCalls.back().second);
  server->onToggleCursor("v1", json{{"type", "toggle-cursor"}, {"show", true}});
  EXPECT_TRUE(armedCalls.back().second);
  const auto sync = peer->of("control", "cursor-state-sync");
  ASSERT_EQ(sync.size(), 1u);
  // x = 7 comes from the second report, which was never sent on its own; the image below comes
  // from the first.
  EXPECT_EQ(sync[0]["states"][0]["x"], 7);
  EXPECT_EQ(peer->assemble().size(), 1u);
  server->onCaptureFrameData(0, report(9, 9));
  EXPECT_EQ(peer->of("input", "remote-cursor").size(), 1u);
}

// Kinds come from the cursor source, except that the pointer over a viewer's window is shown as
// not-allowed. That takes the reported position moved to desktop coordinates, the window under it
// and the process that owns the window.
TEST_F(HostCursorTest, KindsFollowTheSourceAndViewerWindowsShowNotAllowed) {
  auto peer = stream("v1", true);
  kinds->setName(std::nullopt);
  server->onCaptureFrameData(0, report(1, 1));
  kinds->setName("xterm");
  server->onCaptureFrameData(0, report(2, 2));
  server->onCaptureFrameData(0, report(3, 3));
  // A viewer window at 100..299 x 100..199 of display 1 (desktop x from 1920).
  windows->addWindow({7, 7, 4242, true, 1920 + 100, 100, 200, 100});
  windows->setProcess(4242, {55, "Quendix"});
  // Makes the session watch display 1 by adding a target by hand, without starting a capture for
  // it.
  server->withSession("v1", [](HostSession& s) {
    SecondaryDisplayTarget t;
    t.captureId = 9;
    t.displayIndex = 1;
    s.secondaryTargets.push_back(t);
  });
  // Local 150 is desktop 2070, inside the window's columns 2020 to 2219. The 300 used below is
  // desktop 2220, one past the right edge.
  server->onCaptureFrameData(1, report(150, 150));
  server->onCaptureFrameData(1, report(150, 150));
  server->onCaptureFrameData(1, report(300, 150));  // just outside
  auto pos = peer->of("input", "remote-cursor");
  ASSERT_EQ(pos.size(), 6u);
  // Revisions are counted per display: display 0 reaches 2 when unknown turns into ibeam, while
  // display 1 starts at 1. Over the viewer window the message carries 2, one above the stored
  // revision, and it goes back to 1 when the pointer leaves.
  const std::vector<std::pair<std::string, int>> expect = {{"unknown", 1},     {"ibeam", 2},
                                                           {"ibeam", 2},       {"not-allowed", 2},
                                                           {"not-allowed", 2}, {"ibeam", 1}};
  for (size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(pos[i]["cursorKind"], expect[i].first) << i;
    EXPECT_EQ(pos[i]["cursorKindRevision"], expect[i].second) << i;
  }
  // The not-allowed kind exists only in the messages; the stored state still holds ibeam at
  // revision 1.
  EXPECT_EQ(server->cursorKindState(1).kindRevision, 1u);
  EXPECT_EQ(windows->imageReads(), 1);  // the viewer process is remembered
  // The pid reused by another process (new start time) is checked again.
  windows->setProcess(4242, {56, "bash"});
  server->onCaptureFrameData(1, report(150, 150));
  EXPECT_EQ(peer->of("input", "remote-cursor").back()["cursorKind"], "ibeam");
  // The remembered answer holds for a pid together with its start time, so the change from 55 to
  // 56 forces a second read.
  EXPECT_EQ(windows->imageReads(), 2);
  // Hidden windows and windows without a pid do not count.
  windows->clearWindows();
  windows->addWindow({8, 8, 0, true, 1920 + 100, 100, 200, 100});
  server->onCaptureFrameData(1, report(150, 150));
  windows->addWindow({9, 9, 4243, false, 1920 + 100, 100, 200, 100});
  windows->setProcess(4243, {1, "quendix"});
  server->onCaptureFrameData(1, report(150, 150));
  EXPECT_EQ(peer->of("input", "remote-cursor").back()["cursorKind"], "ibeam");
  server->withSession("v1", [](HostSession& s) { s.secondaryTargets.clear(); });
}

// Sync states are sorted by display index, whatever the order of reports or targets.
TEST_F(HostCursorTest, ResyncSendsStatesInDisplayOrderAndEveryImage) {
  auto peer = stream("v1", true);
  server->withSession("v1", [](HostSession& s) {
    SecondaryDisplayTarget t;
    t.captureId = 9;
    t.displayIndex = 2;
    s.secondaryTargets.push_back(t);
  });
  // Display 2 reports before display 0 on purpose, so that order of arrival would give a different
  // result.
  server->onCaptureFrameData(2, report(30, 40, pattern(8, 8, 2), 8, 8));
  server->onCaptureFrameData(0, report(10, 20, pattern(16, 16, 1), 16, 16));
  peer->events.clear();
  server->resyncCursorShapes("v1", "display-inventory");
  const auto sync = peer->of("control", "cursor-state-sync");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0]["states"],
            json::parse(R"([{"displayIndex":0,"x":10,"y":20,"visible":true,"shapeRevision":1,
              "cursorKind":"arrow","cursorKindRevision":1},
              {"displayIndex":2,"x":30,"y":40,"visible":true,"shapeRevision":1,
              "cursorKind":"arrow","cursorKindRevision":1}])"));
  const auto done = peer->assemble();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].displayIndex, 0);
  EXPECT_EQ(done[1].displayIndex, 2);
  EXPECT_TRUE(
      logs.has("cursor-shape-resync session=v1 reason=display-inventory states=2 "
               "displays=[0:1,2:1]"));
  // A display without a report yet.
  server->withSession("v1", [](HostSession& s) {
    // Appended after display 2 but expected between 0 and 2 in the sync.
    SecondaryDisplayTarget t;
    t.captureId = 10;
    t.displayIndex = 1;
    s.secondaryTargets.push_back(t);
  });
  peer->events.clear();
  server->resyncCursorShapes("v1", "");
  // A watched display without a report still gets an entry, with zero revisions and an invisible
  // pointer, so the viewer hears about every display it watches.
  EXPECT_EQ(peer->of("control")[0]["states"][1], (json{{"displayIndex", 1},
                                                       {"x", 0},
                                                       {"y", 0},
                                                       {"visible", false},
                                                       {"shapeRevision", 0},
                                                       {"cursorKind", "unknown"},
                                                       {"cursorKindRevision", 0}}));
  server->withSession("v1", [](HostSession& s) { s.secondaryTargets.clear(); });
}

// The real peer over a scripted stack: the images leave on its "cursor-shape" channel.
class ScriptedStack final : public net::WebRtcTransport {
 public:
  // Held jointly by the test and the stack. The peer owns the stack, so the test needs this
  // separate record to read what was sent and to raise events.
  struct Shared {
    net::WebRtcTransportEvents events;
    std::vector<std::string> labels;
    std::vector<std::pair<net::WebRtcChannelId, std::string>> text;
    std::vector<std::pair<net::WebRtcChannelId, std::vector<uint8_t>>> binary;
    // Text and bytes are stored in separate lists; this keeps how they were interleaved. Each
    // entry holds the index the message gets in its own list, so it must be added before the
    // message is.
    std::vector<std::pair<bool, size_t>> order;  // binary?, index
  };
  explicit ScriptedStack(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::optional<net::WebRtcChannelId> createChannel(const std::string& label,
                                                    const net::WebRtcChannelInit&) override {
    s_->labels.push_back(label);
    // Ids are the position in labels counted from 1, which leaves 0 free to mean "not found" in
    // the test below.
    return static_cast<net::WebRtcChannelId>(s_->labels.size());
  }
  bool createOffer() override { return true; }
  bool applyRemoteOffer(const std::string&) override { return true; }
  bool applyRemoteAnswer(const std::string&) override { return true; }
  bool addRemoteCandidate(const std::string&, const std::string&, std::string&) override {
    return true;
  }
  bool sendText(net::WebRtcChannelId id, const std::string& text) override {
    s_->order.emplace_back(false, s_->text.size());
    s_->text.emplace_back(id, text);
    return true;
  }
  bool sendBinary(net::WebRtcChannelId id, const std::byte* data, size_t size) override {
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    s_->order.emplace_back(true, s_->binary.size());
    s_->binary.emplace_back(id, std::vector<uint8_t>(p, p + size));
    return true;
  }
  // Always reports an empty buffer, so the peer never sees a backlog on this stack.
  uint64_t bufferedAmount(net::WebRtcChannelId) override { return 0; }
  void releaseChannel(net::WebRtcChannelId) override {}
  void shutdown() override {}

 private:
  std::shared_ptr<Shared> s_;
};

TEST_F(HostCursorTest, ShapeChangeLeavesOnThePeersCursorShapeChannelForTheViewersAssembler) {
  auto stack = std::make_shared<ScriptedStack::Shared>();
  net::WebRtcPeerConfig config;
  // Keeps the peer's event callbacks, through which the test can act as the network and open
  // channels.
  config.transportFactory = [stack](const net::WebRtcTransportConfig&,
                                    net::WebRtcTransportEvents e) {
    stack->events = std::move(e);
    return std::make_unique<ScriptedStack>(stack);
  };
  auto rtc = std::make_shared<net::WebRtcPeer>(true, config);
  ASSERT_TRUE(rtc->createPeerConnection());
  for (net::WebRtcChannelId id = 1; id <= stack->labels.size(); ++id) stack->events.channelOpen(id);
  net::WebRtcChannelId shapeChannel = 0;
  for (size_t i = 0; i < stack->labels.size(); ++i) {
    if (stack->labels[i] == "cursor-shape") shapeChannel = static_cast<net::WebRtcChannelId>(i + 1);
  }
  ASSERT_NE(shapeChannel, 0u);
  // The channels open on the peer's event thread.
  const uint8_t probe = 0;
  ASSERT_TRUE(testing::eventually([&] { return rtc->sendCursorShapeBinary(&probe, 1); }));
  // The probe byte was recorded too, possibly after other traffic. It belongs to no image, and the
  // assembler would be given it without a header, so the record is emptied first.
  stack->order.clear();
  stack->text.clear();
  stack->binary.clear();

  // The session's ordinary messages go to the fake peer; only the images take the link to the real
  // one, given with the capability message.
  auto peer = stream("v1", false);
  server->onViewerCapabilities("v1", json{{"cursorShapeV1", true}},
                               HostServer::cursorShapeLinkFor(rtc));
  const auto image = pattern(64, 80, 4);  // 20,480 bytes: two chunks
  server->onCaptureFrameData(0, report(3, 4, image, 64, 80, 6, 7));

  viewer::CursorShapeAssembler assembler;
  std::vector<viewer::AssembledCursorShape> done;
  size_t shapeMessages = 0;
  // Replays both lists in the order they were sent, since the assembler needs each chunk header
  // before its bytes. Other channels are skipped.
  for (const auto& [isBinary, index] : stack->order) {
    if (isBinary) {
      if (stack->binary[index].first != shapeChannel) continue;
      std::optional<viewer::AssembledCursorShape> completed;
      ASSERT_TRUE(assembler.onBinary(stack->binary[index].second.data(),
                                     stack->binary[index].second.size(), completed));
      if (completed) done.push_back(std::move(*completed));
    } else {
      if (stack->text[index].first != shapeChannel) continue;
      ++shapeMessages;
      ASSERT_EQ(assembler.onJson(json::parse(stack->text[index].second)),
                viewer::AssemblerResult::Accepted);
    }
  }
  EXPECT_EQ(shapeMessages, 3u);  // header and two chunk headers
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].shape.revision, 1u);
  EXPECT_EQ(done[0].shape.hotspotX, 6);
  EXPECT_EQ(done[0].shape.pixels, image);
  rtc->close();
}

}  // namespace
}  // namespace quendix::host
