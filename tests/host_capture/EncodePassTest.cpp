/*
 * Checks the encode pass and its helpers: softening of NV12 planes, the scan for IDR units, the
 * parsing of switches, and what one pass does for each kind of target. The fixture builds a
 * session with a scripted backend and a fake clock, and `addTarget` gives it targets with real UDP
 * sockets and running send queues. A test then sets fields as the host would, calls the pass
 * itself, and reads the result flags, the target's counters, the log and the record of encoder
 * calls. Time and content move only when a test moves them, so a second pass needs `nextImage` or
 * a forced keyframe to encode again. The last two tests loop over many passes, because the regime
 * and the encoder may take a change some frames later.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "host_capture/EncodePass.h"
#include "platform/UdpSocket.h"
#include "ScriptedCapture.h"

namespace quendix::host {
namespace {

using testing::FlatConverter;
using testing::LogCapture;
using testing::ScriptedBackend;

// Nanoseconds in a millisecond, for fields compared with `steadyNs()`.
constexpr int64_t kMs = 1000000;

// Luma is rounded to a multiple of 2 and chroma to a multiple of 4, halves upwards, with 255 as
// the ceiling: luma 253 becomes 254, chroma 1 becomes 0 and chroma 254 would be 256, so it stays
// at 255.
TEST(PreEncodeSoften, EdgeValuesAndTightStride) {
  const uint32_t w = 4, h = 2, pitch = 8;
  // Two luma rows and one interleaved chroma row, each 8 bytes apart with 4 in use. The 0xEE
  // filler would show up in the results if padding were copied along with the pixels.
  std::vector<uint8_t> img(static_cast<size_t>(pitch) * (h + h / 2), 0xEE);
  const uint8_t luma[8] = {253, 254, 255, 0, 1, 2, 3, 128};
  for (uint32_t r = 0; r < h; ++r) {
    for (uint32_t c = 0; c < w; ++c) img[r * pitch + c] = luma[r * w + c];
  }
  const uint8_t chroma[4] = {1, 2, 253, 254};
  for (uint32_t c = 0; c < w; ++c) img[h * pitch + c] = chroma[c];
  const Nv12Planes p = PreEncodeSoften(1, img.data(), pitch, w, h);
  EXPECT_EQ(p.stride, w);
  const uint8_t expectLuma[8] = {254, 254, 255, 0, 2, 2, 4, 128};
  // Reading eight values in a row works only because the output rows are packed at stride 4.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.luma[i], expectLuma[i]);
  }
  const uint8_t expectChroma[4] = {0, 4, 252, 255};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.chroma[i], expectChroma[i]);
  }
  // With a width of 0 there is nothing to soften, and the caller gets its own buffer back instead
  // of a copy.
  const Nv12Planes none = PreEncodeSoften(1, img.data(), pitch, 0, h);
  EXPECT_EQ(none.luma, img.data());
}

// The low five bits of the byte after a start code give the unit type, and 5 is an IDR slice: 0x65
// and 0x25 both match, while 0x41 is type 1. A bare start code has no such byte and must not
// match, but a header that is the very last byte still counts.
TEST(ContainsIdrNal, ScanRules) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool idr;
  } cases[] = {
      {"sps pps idr, mixed start codes",
       {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 9}, true},
      {"three-byte idr", {0, 0, 1, 0x25, 7}, true},
      {"p slice only", {0, 0, 0, 1, 0x41, 1, 2, 3}, false},
      {"three bytes", {0, 0, 1}, false},
      {"four-byte code at the very end", {9, 0, 0, 0, 1, 0x65}, true},
      {"empty", {}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContainsIdrNal(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.idr);
  }
}

TEST(EncodeSwitches, Parsing) {
  // Values are held to 18..29, and unset or empty means 26. Text without a leading number does not
  // fall back to that default: "abc" ends at the lower bound, 18. Trailing characters are ignored,
  // so "22x" is 22.
  struct Crf {
    const char* v;
    int32_t crf;
  } crfs[] = {{nullptr, 26}, {"", 26}, {"17", 18}, {"30", 29}, {"abc", 18}, {"22x", 22}};
  for (const auto& c : crfs) {
    SCOPED_TRACE(c.v == nullptr ? "(unset)" : c.v);
    EXPECT_EQ(parseVisualCrf(c.v), c.crf);
  }
  // On unless switched off by an exact lower-case word or "0", which is why "FALSE" leaves it on.
  // The safe baseline below works the other way round: it is off unless the value is exactly "1",
  // without even a trailing space.
  struct Flag {
    const char* v;
    bool on;
  } flags[] = {{nullptr, true}, {"", true}, {"FALSE", true}, {"false", false}, {"off", false},
               {"0", false}, {"1", true}};
  for (const auto& f : flags) {
    SCOPED_TRACE(f.v == nullptr ? "(unset)" : f.v);
    EXPECT_EQ(parseStartupIntegrityBootstrap(f.v), f.on);
  }
  EXPECT_TRUE(parseSafeBaseline("1"));
  EXPECT_FALSE(parseSafeBaseline("1 "));
  EXPECT_FALSE(parseSafeBaseline(nullptr));
}

// The encode pass driven directly on one session: no capture thread, a fake clock.
class EncodePassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver = platform::UdpSocket::open();
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
    // targets take their peer address from this socket, hence the hard stop on failure.
    ASSERT_TRUE(receiver->bind(*platform::SocketAddress::parse("127.0.0.1", 0)));
    s = std::make_unique<CaptureSession>(5, backend.make());
    s->nativeWidth = 64;
    s->nativeHeight = 48;
    s->encodeWidth = 64;
    s->encodeHeight = 48;
    s->fps = 30;
    s->converter = std::make_unique<FlatConverter>(64, 48);
    s->frame.width = 64;
    s->frame.height = 48;
    // Four bytes a pixel at a width of 64, so the buffer holds 256 * 48 bytes.
    s->frame.stride = 256;
    s->frame.pixels.assign(256 * 48, 0x30);
    s->contentSeq = 1;
  }
  // Ends the session and its targets while the backend, whose clock they were given, still exists.
  void TearDown() override { s.reset(); }

  // Builds a target ready to encode, with a keyframe already requested. Without a peer it has a
  // socket but no route. The session owns the target through a pointer, so the returned reference
  // stays valid when more targets are added.
  UdpTarget& addTarget(const std::string& sid, bool withPeer) {
    auto t = std::make_unique<UdpTarget>(sid, backend.clock);
    t->socket = platform::UdpSocket::open();
    EXPECT_TRUE(t->socket->bind(platform::SocketAddress{0, 0}));
    t->sender->setSocket(t->socket);
    // The sender gets its bound socket before the queue starts working with it.
    EXPECT_TRUE(t->queue->start(t->sender));
    const TargetEncoderConfig cfg = viewerEncoderConfig(*s, *t, false);
    t->encoder = s->backend->makeEncoder(cfg);
    t->effectiveVbvKbits = cfg.vbvBufferKbit;
    t->encoderReady = true;
    t->keyframeRequested = true;
    if (withPeer) t->sender->setPeer(*receiver->localAddress());
    s->targets.push_back(std::move(t));
    return *s->targets.back();
  }
  // One entry for each encoder call, true for an IDR request. It is copied under the lock, so
  // callers can read it freely afterwards.
  std::vector<bool> idrs() {
    std::lock_guard lock(backend.encoders->mutex);
    return backend.encoders->idrs;
  }
  // A new captured image, 40 ms later.
  void nextImage() {
    // 40 ms is longer than the 33 ms frame interval at 30 fps, and the raised counter keeps the
    // pass from treating the image as a duplicate.
    backend.clock.advanceMs(40);
    s->contentSeq += 1;
    s->pendingDirtyRatio = 0.05F;
  }

  ScriptedBackend backend;
  std::unique_ptr<platform::UdpSocket> receiver;
  std::unique_ptr<CaptureSession> s;
};

TEST_F(EncodePassTest, NoTargetsStillConvertsAndReportsNothing) {
  const EncodePassResult r = EncodeFrameForTargets(*s, false);
  EXPECT_EQ(s->convertCount.load(), 1U);
  EXPECT_FALSE(r.encodedLive || r.hasLive || r.dynSkip || r.cadenceSkip || r.senderSkip ||
               r.routeSkip || r.stableCoalesce);
}

// The keyframe request set by `addTarget` makes the first frame an IDR and is used up by it, so
// the second is an ordinary P frame.
TEST_F(EncodePassTest, FirstFrameIsAnIdrThenPFrames) {
  UdpTarget& t = addTarget("v1", true);
  EXPECT_TRUE(EncodeFrameForTargets(*s, false).encodedLive);
  nextImage();
  const EncodePassResult second = EncodeFrameForTargets(*s, false);
  EXPECT_TRUE(second.encodedLive) << "dyn " << second.dynSkip << " sender " << second.senderSkip
                                  << " coalesce " << second.stableCoalesce;
  const auto v = idrs();
  ASSERT_EQ(v.size(), 2U);
  EXPECT_TRUE(v[0]);
  EXPECT_FALSE(v[1]);
  EXPECT_EQ(t.framesQueued.load(), 2U);
  EXPECT_EQ(s->windowEncodedFrames.load(), 2U);
}

TEST_F(EncodePassTest, RouteAndPauseDecideWhoEncodes) {
  UdpTarget& noRoute = addTarget("noroute", false);
  UdpTarget& paused = addTarget("paused", true);
  paused.paused = true;
  const EncodePassResult r = EncodeFrameForTargets(*s, false);
  EXPECT_TRUE(r.routeSkip);
  EXPECT_TRUE(r.hasLive) << "a paused target with a peer still counts as live";
  EXPECT_FALSE(r.encodedLive);
  EXPECT_TRUE(idrs().empty());
  // Were the request cleared by the skipped pass, the viewer would start without a keyframe once
  // its route came up.
  EXPECT_TRUE(noRoute.keyframeRequested.load()) << "the request waits for the route";
}

TEST_F(EncodePassTest, EncodeOnlyBootstrapEncodesWithoutSendingAndFiresReady) {
  LogCapture log;
  uint32_t readyEpoch = 0;
  s->callbacks.bootstrapReady = [&](uint32_t e) { readyEpoch = e; };
  s->bootstrapPending = true;
  s->bootstrapEpoch = 4;
  UdpTarget& t = addTarget("v1", false);
  // This lets a target without a peer through the route check: the encoder runs once, but nothing
  // is queued and the pass does not report a live encode.
  t.encodeOnly = true;
  const EncodePassResult r = EncodeFrameForTargets(*s, false);
  EXPECT_FALSE(r.encodedLive);
  EXPECT_EQ(t.framesQueued.load(), 0U);
  EXPECT_EQ(idrs().size(), 1U);
  EXPECT_FALSE(s->bootstrapPending.load());
  EXPECT_TRUE(s->bootstrapReady.load());
  EXPECT_EQ(readyEpoch, 4U);
  EXPECT_EQ(log.count("KEYFRAME-ENCONLY [v1]"), 1U);
}

TEST_F(EncodePassTest, ReconfiguredBitrateShowsAfterTheNextFrame) {
  UdpTarget& t = addTarget("v1", true);
  t.keyframeRequested = false;
  t.pendingBitrateBps = 3000000;
  t.pendingCrfCap = 29;
  // The pass is forced because the target's own keyframe request was cleared above. The pending
  // rate is taken as given, not raised to the 15000 kbit the encoder was created with, and 0 and
  // -1 afterwards mean that nothing is pending.
  ASSERT_TRUE(EncodeFrameForTargets(*s, true).encodedLive);
  const TargetEncoderParams p = t.encoder->parameters();
  EXPECT_EQ(p.vbvMaxKbit, 3000);
  EXPECT_EQ(p.vbvBufferKbit, 100) << "one frame's worth at 30 fps";
  EXPECT_FLOAT_EQ(p.crfMax, 29.0F);
  EXPECT_EQ(t.effectiveBitrateBps, 3000000U);
  EXPECT_EQ(t.pendingBitrateBps.load(), 0U);
  EXPECT_EQ(t.pendingCrfCap.load(), -1);
}

TEST_F(EncodePassTest, OversizeFrameIsDroppedAndFollowedByASmallerKeyframe) {
  LogCapture log;
  UdpTarget& t = addTarget("v1", true);
  // One byte over the limit, and for one frame only, so that the retry fits.
  backend.encoders->oversizeOnce = kMaxSendableFrameBytes + 1;
  const EncodePassResult r = EncodeFrameForTargets(*s, false);
  EXPECT_FALSE(r.encodedLive);
  EXPECT_EQ(t.framesQueued.load(), 0U);
  EXPECT_EQ(t.oversizeDrops.load(), 1U);
  EXPECT_TRUE(t.keyframeRequested.load());
  EXPECT_EQ(log.count("FRAME-TOO-LARGE sid=v1"), 1U);
  const int32_t before = t.effectiveVbvKbits.load();
  // The reduced buffer is kept apart from the effective one, which still holds the full value:
  // 2400 would give 1200. The lower bound of 1 keeps a tiny buffer from being halved to 0.
  EXPECT_EQ(t.oversizeVbvKbits, std::max(before / 2, 1));

  nextImage();
  EXPECT_TRUE(EncodeFrameForTargets(*s, false).encodedLive);
  const auto v = idrs();
  ASSERT_EQ(v.size(), 2U);
  EXPECT_TRUE(v[1]) << "the next frame is a keyframe";
  EXPECT_EQ(t.framesQueued.load(), 1U);
  EXPECT_EQ(t.oversizeVbvKbits, 0) << "restored once the keyframe fitted";
  // `idrs()` takes this same mutex, so it has to be called before the lock, not under it.
  std::lock_guard lock(backend.encoders->mutex);
  // At least two changes: one down to the reduced buffer and one, the last, back to the full size.
  ASSERT_GE(backend.encoders->changes.size(), 2U);
  EXPECT_EQ(backend.encoders->changes.back().vbvBufferKbit, before);
}

TEST_F(EncodePassTest, ForcedKeyframeBypassesDynamicSkipButNotTheRoute) {
  addTarget("v1", true);
  ASSERT_TRUE(EncodeFrameForTargets(*s, false).encodedLive);
  backend.clock.advanceMs(1);  // no new content, no keep-alive due: a duplicate
  const EncodePassResult dup = EncodeFrameForTargets(*s, false);
  EXPECT_TRUE(dup.dynSkip);
  const EncodePassResult forced = EncodeFrameForTargets(*s, true);
  EXPECT_TRUE(forced.encodedLive);
  EXPECT_TRUE(idrs().back());
  // With the first target still live, the flag can only come from the new one: forcing a keyframe
  // does not get a target without a route encoded.
  addTarget("noroute", false);
  EXPECT_TRUE(EncodeFrameForTargets(*s, true).routeSkip);
}

TEST_F(EncodePassTest, SendErrorRecoveryIsSpacedByHalfASecond) {
  UdpTarget& t = addTarget("v1", true);
  t.sender->controls().idrRecoveryRequested = true;
  EXPECT_TRUE(EncodeRecoveryKeyframe(*s));
  // Only 200 ms after the last recovery keyframe, so the request is refused but stays set. The 300
  // ms added below make it exactly 500, which is already enough.
  backend.clock.advanceMs(200);
  t.sender->controls().idrRecoveryRequested = true;
  EXPECT_FALSE(EncodeRecoveryKeyframe(*s));
  EXPECT_TRUE(t.sender->controls().idrRecoveryRequested.load()) << "kept for later";
  backend.clock.advanceMs(300);
  EXPECT_TRUE(EncodeRecoveryKeyframe(*s));
  EXPECT_FALSE(t.sender->controls().idrRecoveryRequested.load());
}

TEST_F(EncodePassTest, StartupIntegrityHoldsPFramesUntilTheKeyframeSettled) {
  LogCapture log;
  UdpTarget& t = addTarget("v1", true);
  // The window would last 2000 ms, but it is meant to end earlier here, once the keyframe has
  // settled.
  t.startupIntegrity.untilNs = backend.clock.steadyNs() + 2000 * kMs;
  t.startupIntegrity.seq = 1;
  ASSERT_TRUE(EncodeFrameForTargets(*s, false).encodedLive);  // the keyframe goes out
  EXPECT_GT(t.startupIntegrity.idrNs, 0);
  nextImage();
  EXPECT_TRUE(EncodeFrameForTargets(*s, false).dynSkip) << "held while settling";
  EXPECT_EQ(t.startupIntegrity.suppressed.load(), 1U);
  // With the 40 ms from `nextImage`, the keyframe is now 340 ms old. The counter is raised by hand
  // so that the image is new without moving the clock further.
  backend.clock.advanceMs(300);
  s->contentSeq += 1;
  EXPECT_TRUE(EncodeFrameForTargets(*s, false).encodedLive) << "settled after 300 ms";
  EXPECT_EQ(log.count("STARTUP-INTEGRITY exit sid=v1 display=-1 seq=1 reason=settled"), 1U);
  EXPECT_EQ(t.startupIntegrity.untilNs, 0);
}

TEST_F(EncodePassTest, KeyframeSentCallbackCarriesTheReason) {
  std::vector<std::string> reasons;
  s->callbacks.keyframeSent = [&](const std::string& sid, uint32_t bytes, const std::string& why) {
    // Only whether the size is above zero goes into the text, as 1 or 0, so the test does not
    // depend on the encoder's exact output.
    reasons.push_back(sid + ":" + why + ":" + std::to_string(bytes > 0));
  };
  UdpTarget& t = addTarget("v1", true);
  t.keyframeReason = "viewer-request";
  ASSERT_TRUE(EncodeFrameForTargets(*s, false).encodedLive);
  ASSERT_EQ(reasons.size(), 1U);
  EXPECT_EQ(reasons[0], "v1:viewer-request:1");
  // Used up with the frame, so a later keyframe does not carry an old reason.
  EXPECT_TRUE(t.keyframeReason.empty());
}

TEST_F(EncodePassTest, PtsUsesSixtyWhenTheSessionFpsIsZero) {
  // Set before the target is added, so the encoder's configuration is also made with a rate of 0.
  s->fps = 0;
  UdpTarget& t = addTarget("v1", true);
  ASSERT_TRUE(EncodeFrameForTargets(*s, false).encodedLive);
  // The queued frame's header carries ptsMs = tick × 1000 / 60, a finite number.
  EXPECT_EQ(t.sourceTick.load(), 1U);
  EXPECT_EQ(t.framesQueued.load(), 1U);
}

// A regime change gives the encoder the target's tier bitrate and VBV through both floors: the
// motion regime drops the stable floors the encoder was created with, and the stable regime
// raises the tier to them again. The tier is the target's (the governor's), not whatever the
// encoder runs at. Each change is logged with its floors.
TEST_F(EncodePassTest, RegimeChangesApplyTheTierThroughBothFloors) {
  LogCapture log;
  UdpTarget& t = addTarget("v1", true);
  // Created as stable: 8 Mbit/s from the session raised to the 15 Mbit/s and 2400 kbit floors.
  ASSERT_EQ(t.encoder->parameters().vbvMaxKbit, 15000);
  ASSERT_EQ(t.encoder->parameters().vbvBufferKbit, 2400);
  // `addTarget` fills in the effective VBV but not the effective bitrate, so it is set here to
  // match the encoder.
  t.effectiveBitrateBps = 15000000;
  t.bitrateBps = 4000000;  // the governor's tier since
  t.vbvKbits = 300;
  // 60 s on the fake clock, enough for 1500 images of 40 ms, so the hint does not run out while
  // the loop waits for the motion regime.
  t.rfCap.scrollHintUntilNs = backend.clock.steadyNs() + 60000 * kMs;  // the viewer scrolls

  struct Phase {
    const char* name;
    float dirty;
    bool scroll;
    const char* line;  // the regime change's lines, in order
    int32_t vbvMaxKbit, vbvBufferKbit;
    float crfMax;
  } phases[] = {
      {"scrolling", 0.2F, true,
       "RF-CAP sid=v1 display=-1 mode=motion crfMax=30 reason=explicit-scroll-enter",
       4000, 300, 30.0F},
      {"still", 0.0F, false, "RF-CAP sid=v1 display=-1 mode=stable crfMax=27 reason=motion-exit",
       15000, 2400, 27.0F},
  };
  // In the motion regime the tier goes through unchanged, 4000 and 300. In the stable one the
  // larger of tier and floor wins: 15000 over 4000, and 2400 over 300.
  const char* budgets[] = {
      "DUAL-BUDGET sid=v1 display=-1 mode=motion reason=explicit-scroll-enter encBps=4000000 "
      "tierBps=4000000 vbv=300 tierVbv=300",
      "DUAL-BUDGET sid=v1 display=-1 mode=stable reason=motion-exit encBps=15000000 "
      "tierBps=4000000 vbv=2400 tierVbv=300"};
  for (size_t i = 0; i < 2; ++i) {
    const Phase& p = phases[i];
    SCOPED_TRACE(p.name);
    if (!p.scroll) t.rfCap.scrollHintUntilNs = 0;
    // Frames 40 ms apart until the regime changed and the encoder took the change; on a busy
    // machine the encoder may take it some frames later.
    bool applied = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Gives up only when both limits are passed, 200 frames and 20 s of real time, so neither a
    // slow machine nor a fast loop ends the wait too soon.
    for (int frame = 0; !applied && (frame < 200 || std::chrono::steady_clock::now() < deadline);
         ++frame) {
      nextImage();
      // Must follow `nextImage`, which sets a dirty ratio of its own.
      s->pendingDirtyRatio = p.dirty;
      (void)EncodeFrameForTargets(*s, false);
      const TargetEncoderParams a = t.encoder->parameters();
      // The line has to appear exactly once: a regime that flips back and forth would log it again
      // and the phase would never count as applied.
      applied = log.count(p.line) == 1 && a.vbvMaxKbit == p.vbvMaxKbit &&
                a.vbvBufferKbit == p.vbvBufferKbit && a.crfMax == p.crfMax;
    }
    const TargetEncoderParams a = t.encoder->parameters();
    EXPECT_TRUE(applied) << "encoder at vbvMax=" << a.vbvMaxKbit << " vbv=" << a.vbvBufferKbit
                         << " crfMax=" << a.crfMax << ", regime lines " << log.count("RF-CAP ");
    EXPECT_EQ(log.count(budgets[i]), 1U);
    EXPECT_EQ(t.effectiveBitrateBps, static_cast<uint32_t>(p.vbvMaxKbit) * 1000U);
    EXPECT_EQ(t.effectiveVbvKbits.load(), p.vbvBufferKbit);
  }
  EXPECT_EQ(t.rfCap.motionEnters, 1U);
  EXPECT_EQ(t.rfCap.motionExits, 1U);
}

// A path ceiling holds the encoder in either regime: the still regime's floors and the
// regimes' rate-factor caps give way to it (the VBV decides the quality, its buffer what the
// path drains in 0.3 s), and the tier's values and the regime's cap come back when it lifts.
TEST_F(EncodePassTest, ARateCeilingHoldsTheEncoderInEitherRegime) {
  LogCapture log;
  UdpTarget& t = addTarget("v1", true);
  ASSERT_EQ(t.encoder->parameters().vbvMaxKbit, 15000) << "created at the still regime's floor";
  // The governor's decision as the host hands it over: 500 kbit/s, held there by the path's
  // ceiling, and the tier's VBV.
  t.rateCeilingBps = 500000;
  t.bitrateBps = 500000;
  t.pendingBitrateBps = 500000;
  t.vbvKbits = 800;
  t.pendingVbvKbits = 800;
  t.rfCap.scrollHintUntilNs = backend.clock.steadyNs() + 60000 * kMs;

  struct Phase {
    const char* name;
    float dirty;
    bool scroll;
    uint32_t ceilingBps;
    const char* line;  // the regime line the phase waits for, if any
    int32_t vbvMaxKbit, vbvBufferKbit;
    // Under the ceiling this is 51, the top of the H.264 scale, so the cap no longer limits the
    // quality, although the regime lines still name 30 and 27. The buffer is 500 kbit/s * 0.3 s =
    // 150 kbit in place of the tier's 800.
    float crfMax;
  } phases[] = {
      {"scrolling", 0.2F, true, 500000,
       "RF-CAP sid=v1 display=-1 mode=motion crfMax=30 reason=explicit-scroll-enter", 500, 150,
       51.0F},
      {"still", 0.0F, false, 500000,
       "RF-CAP sid=v1 display=-1 mode=stable crfMax=27 reason=motion-exit", 500, 150, 51.0F},
      {"ceiling lifted", 0.0F, false, 0, nullptr, 1500, 800, 27.0F},
  };
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.name);
    if (!p.scroll) t.rfCap.scrollHintUntilNs = 0;
    // Runs once, at the start of the last phase, since the ceiling is 0 from then on. The new rate
    // of 1500 kbit is applied as it stands, like the pending rate in the earlier test.
    if (p.ceilingBps == 0 && t.rateCeilingBps.load() != 0) {
      t.rateCeilingBps = 0;
      t.bitrateBps = 1500000;
      t.pendingBitrateBps = 1500000;
      t.pendingVbvKbits = 800;
    }
    bool applied = false;
    bool held = false;  // the encoder took the ceiling: from then on it never leaves it
    uint32_t highestKbit = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int frame = 0; !applied && (frame < 200 || std::chrono::steady_clock::now() < deadline);
         ++frame) {
      nextImage();
      s->pendingDirtyRatio = p.dirty;
      (void)EncodeFrameForTargets(*s, false);
      const TargetEncoderParams a = t.encoder->parameters();
      // The encoder starts at 15000 kbit, so values count towards the maximum only from the first
      // one at or below 500. A later jump back up then shows, even if it lasts a single frame.
      held = held || a.vbvMaxKbit <= 500;
      if (held) highestKbit = std::max(highestKbit, static_cast<uint32_t>(a.vbvMaxKbit));
      // The null check comes first so that `log.count` is not called without a line. The last
      // phase changes no regime and waits for the encoder's figures alone.
      applied = (p.line == nullptr || log.count(p.line) == 1) && a.vbvMaxKbit == p.vbvMaxKbit &&
                a.vbvBufferKbit == p.vbvBufferKbit && a.crfMax == p.crfMax;
    }
    const TargetEncoderParams a = t.encoder->parameters();
    EXPECT_TRUE(applied) << "encoder at vbvMax=" << a.vbvMaxKbit << " vbv=" << a.vbvBufferKbit
                         << " crfMax=" << a.crfMax << ", regime lines " << log.count("RF-CAP ");
    if (p.ceilingBps != 0) {
      EXPECT_LE(highestKbit, p.ceilingBps / 1000) << "over the ceiling";
    }
  }
  EXPECT_EQ(t.rfCap.currentCrfCap, 27) << "the regime's own cap, kept under the ceiling";
  // Once for each value although many passes ran under it: the line marks a change of the ceiling,
  // not a frame.
  EXPECT_EQ(log.count("RATE-CEILING sid=v1 display=-1 ceilingBps=500000"), 1U);
  EXPECT_EQ(log.count("RATE-CEILING sid=v1 display=-1 ceilingBps=0"), 1U);
}

}  // namespace
}  // namespace quendix::host
