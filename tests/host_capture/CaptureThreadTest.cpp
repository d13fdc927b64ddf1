/*
 * Tests the capture thread together with the helpers for filtering, encode size, pacing and
 * pointer shapes. A test that runs the thread queues script steps, each one the result of an
 * acquire, then starts the thread, waits until the script is drained and stops it. Hooks on a step
 * run on the capture thread inside acquire, so a probe step sees the state that the step before it
 * left behind. Plain session fields are read in such a hook or after the thread has ended. Time
 * comes from the steps, so seconds of capture pass without real waiting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "host_capture/CaptureSession.h"
#include "host_capture/EncodePacing.h"
#include "host_send/HostTunables.h"
#include "ScriptedCapture.h"

namespace quendix::host {
namespace {

using testing::imageStep;
using testing::LogCapture;
using testing::ManualCapture;
using testing::ScriptedBackend;
using testing::ScriptStep;
using testing::timeoutStep;

// Script times are in nanoseconds; this is one millisecond.
constexpr int64_t kMs = 1000000;

// Takes a position and a size but stores edges: rect(3, 3, 5, 6) becomes left 3, top 3, right 8,
// bottom 9, an area of 30 pixels.
CaptureRect rect(int32_t l, int32_t t, int32_t w, int32_t h) { return {l, t, l + w, t + h}; }

// Unset and empty give the default of 32. Otherwise the leading digits count, so "100px" is 100,
// while text without digits and negative numbers give 0. Values are capped at 1048576.
TEST(CaptureFilters, MinContentPixelsParsing) {
  struct Case {
    const char* value;
    uint32_t expected;
  } cases[] = {{nullptr, 32}, {"", 32}, {"0", 0}, {"abc", 0}, {"-5", 0},
               {"2000000", 1048576}, {"100px", 100}, {"1048576", 1048576}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(parseMinContentPixels(c.value), c.expected);
  }
}

// A maximum height of 0 means no limit. With 2560x1440 and a limit of 721 the width scales to 2560
// x 721 / 1440 = 1281.8, and rounding both sides down to even gives 1280x720. A size within the
// limit is only made even, as 1367x769 to 1366x768.
TEST(CaptureFilters, EncodeSizeIsAlwaysEven) {
  struct Case {
    uint32_t w, h, maxH, ew, eh;
  } cases[] = {{1920, 1080, 0, 1920, 1080},   {1920, 1080, 1080, 1920, 1080},
               {2560, 1440, 1080, 1920, 1080}, {2560, 1440, 721, 1280, 720},
               {1367, 769, 0, 1366, 768},      {1366, 767, 0, 1366, 766}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " max " << c.maxH);
    uint32_t w = 0, h = 0;
    computeEncodeSize(c.w, c.h, c.maxH, w, h);
    EXPECT_EQ(w, c.ew);
    EXPECT_EQ(h, c.eh);
  }
}

TEST(CapturePacing, LateAndEarlyRebase) {
  // The division drops a fraction, 16,666,666 instead of 16,666,666.67, so the checks below add 1
  // ns to be past the slot.
  const int64_t interval60 = 1000000000LL / 60;
  {
    SCOPED_TRACE("fps 0 paces at 60");
    EncodePacing p;
    p.restart(0);
    EXPECT_TRUE(p.due(0, 0));
    EXPECT_FALSE(p.due(interval60 - kMs, 0)) << "not yet: less than an interval";
    EXPECT_TRUE(p.due(interval60 + 1, 0));
  }
  {
    SCOPED_TRACE("more than two intervals late: encoded at once, index 1 from now");
    EncodePacing p;
    p.restart(0);
    EXPECT_TRUE(p.due(0, 60));
    // The next slot was one interval after the start, so this call is nine intervals late. Moving
    // the base to now discards the missed slots; otherwise they would be due one after another.
    const int64_t late = 10 * interval60;
    EXPECT_TRUE(p.due(late, 60));
    EXPECT_EQ(p.baseNs, late);
    EXPECT_EQ(p.index, 1U);
    EXPECT_FALSE(p.due(late + kMs, 60)) << "no catch-up burst";
    EXPECT_TRUE(p.due(late + interval60 + 1, 60));
  }
  {
    SCOPED_TRACE("more than two intervals early: encoded at once, next index 2");
    EncodePacing p;
    // The base lies 100 intervals ahead of now. Without a rebase nothing would be due until the
    // clock had caught up with it.
    p.baseNs = 100 * interval60;
    p.index = 0;
    EXPECT_TRUE(p.due(0, 60));
    EXPECT_EQ(p.baseNs, 0);
    EXPECT_EQ(p.index, 2U);
  }
}

// The hash is 0 only for the empty list here, so a list with rectangles can be told from none.
// Swapping the same two rectangles must change it.
TEST(CaptureFilters, RectangleHashIsOrderSensitiveAndNonZero) {
  const std::vector<CaptureRect> a = {rect(0, 0, 1, 1), rect(5, 5, 10, 10)};
  const std::vector<CaptureRect> b = {rect(5, 5, 10, 10), rect(0, 0, 1, 1)};
  EXPECT_NE(hashDirtyRects(a), 0U);
  EXPECT_NE(hashDirtyRects(a), hashDirtyRects(b));
  EXPECT_EQ(hashDirtyRects(a), hashDirtyRects(a));
  EXPECT_EQ(hashDirtyRects({}), 0U);
}

class CaptureThreadTest : public ::testing::Test {
 protected:
  ScriptedBackend backend;
};

// With the default threshold of 32 pixels the first image counts as content and the second, 5 x 6
// = 30 pixels, does not. Both counters stay at 1 and the copied pixels keep the fill 0x50.
TEST_F(CaptureThreadTest, MicroChangeIsNotCopiedAndKeepsThePendingImage) {
  ManualCapture cap(backend);
  uint64_t seqAfterMicro = 0;
  uint64_t grabsAfterMicro = 0;
  CaptureSession* s = cap.session.get();
  backend.script->add(imageStep(kMs, {rect(0, 0, 10, 10)}, 0x50));  // 100 px: content
  backend.script->add(imageStep(100, {rect(3, 3, 5, 6)}, 0x99));    // 30 px: micro
  // The hook runs at the next acquire, when the micro change has been fully handled, and before
  // the thread is stopped.
  ScriptStep probe = timeoutStep(0);
  probe.onAcquire = [&] {
    seqAfterMicro = s->contentSeq.load();
    grabsAfterMicro = s->grabCount.load();
  };
  backend.script->add(probe);
  ASSERT_TRUE(cap.start());
  ASSERT_TRUE(backend.script->waitDrained());
  cap.stop();
  EXPECT_EQ(seqAfterMicro, 1U);
  EXPECT_EQ(grabsAfterMicro, 1U);
  EXPECT_EQ(s->frame.pixels.front(), 0x50) << "the micro change did not replace the image";
}

TEST_F(CaptureThreadTest, FailedDirtyRectsCountAsMeaningful) {
  ManualCapture cap(backend);
  ScriptStep step = imageStep(kMs, {});
  // Without a usable rectangle list the changed area is unknown. The image must still count as
  // content, and its dirty ratio is taken as 0.12 although the list in the step is empty.
  step.dirtyOk = false;
  float nowRatio = 0;
  backend.script->add(step);
  ScriptStep probe = timeoutStep(0);
  probe.onAcquire = [&] { nowRatio = cap.session->dirtyRatioNow; };
  // dirtyRatioNow is read before the timeout zeroes it: the probe runs inside acquire.
  backend.script->add(probe);
  ASSERT_TRUE(cap.start());
  ASSERT_TRUE(backend.script->waitDrained());
  cap.stop();
  EXPECT_EQ(cap.session->contentSeq.load(), 1U);
  EXPECT_FLOAT_EQ(nowRatio, 0.12F);
}

TEST_F(CaptureThreadTest, FifthRepeatContributesNothingToTheEma) {
  ManualCapture cap(backend);
  const double pixels = 64.0 * 48.0;
  std::vector<float> emas;
  for (int i = 0; i < 6; ++i) {
    ScriptStep s = imageStep(kMs, {rect(0, 0, 10, 10)});
    // An average can only be read once its image has been handled, so each hook reads the result
    // of the step before. The timeout at the end supplies the sixth reading.
    if (i > 0) {
      s.onAcquire = [&] { emas.push_back(cap.session->dirtyRatioEma.load()); };
    }
    backend.script->add(s);
  }
  ScriptStep last = timeoutStep(0);
  last.onAcquire = [&] { emas.push_back(cap.session->dirtyRatioEma.load()); };
  backend.script->add(last);
  ASSERT_TRUE(cap.start());
  ASSERT_TRUE(backend.script->waitDrained());
  cap.stop();
  ASSERT_EQ(emas.size(), 6U);
  double ema = 0;
  for (int i = 0; i < 6; ++i) {
    const double input = i >= 4 ? 0.0 : 100.0;  // the fifth and sixth repeat are suppressed
    // Each image enters with a weight of 5 percent. In pixels the average runs 5, 9.75, 14.26,
    // 18.55 and then falls to 17.62, because the fifth image adds nothing and the old value only
    // decays.
    ema = input * 0.05 + ema * 0.95;
    SCOPED_TRACE(i);
    EXPECT_NEAR(emas[static_cast<size_t>(i)], ema / pixels, 1e-6);
  }
  EXPECT_EQ(cap.session->contentSeq.load(), 6U) << "repeats stay meaningful content";
}

// The repeat filter confirms a repeat by the pixels: the same rectangle repainted with new
// content (a video) always counts, the same content repainted stops counting at the fifth
// repeat, and an image too small to be copied is judged by its rectangles alone.
TEST_F(CaptureThreadTest, RepeatFilterComparesThePixelsOfTheRectangles) {
  struct Case {
    const char* name;
    bool newPixels;
    int32_t side;  // a square of side × side pixels (below 32 pixels: a micro change)
    std::vector<bool> counted;
  } cases[] = {
      {"video", true, 10, {true, true, true, true, true, true, true}},
      {"still repaint", false, 10, {true, true, true, true, false, false, false}},
      {"micro change", true, 5, {true, true, true, true, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own backend, so neither its script nor the state of the repeat filter
    // carries over.
    ScriptedBackend b;
    ManualCapture cap(b);
    std::vector<float> emas;
    for (size_t i = 0; i < c.counted.size(); ++i) {
      // For a video the fill goes up by one per image, so the rectangle stays the same while the
      // pixels differ.
      const uint8_t fill = static_cast<uint8_t>(c.newPixels ? 0x40 + i : 0x40);
      ScriptStep s = imageStep(kMs, {rect(0, 0, c.side, c.side)}, fill);
      if (i > 0) s.onAcquire = [&] { emas.push_back(cap.session->dirtyRatioEma.load()); };
      b.script->add(s);
    }
    ScriptStep last = timeoutStep(0);
    last.onAcquire = [&] { emas.push_back(cap.session->dirtyRatioEma.load()); };
    b.script->add(last);
    ASSERT_TRUE(cap.start());
    ASSERT_TRUE(b.script->waitDrained());
    cap.stop();
    ASSERT_EQ(emas.size(), c.counted.size());
    double ema = 0;
    const double area = static_cast<double>(c.side) * c.side;
    for (size_t i = 0; i < c.counted.size(); ++i) {
      // After seven images the video has reached 100 x (1 - 0.95^7) = 30.2 pixels, while the still
      // repaint peaked at 18.5 and fell back to 15.9. The micro change follows the same curve from
      // an area of 25.
      ema = (c.counted[i] ? area : 0.0) * 0.05 + ema * 0.95;
      SCOPED_TRACE(i);
      EXPECT_NEAR(emas[i], ema / (64.0 * 48.0), 1e-6);
    }
  }
}

TEST_F(CaptureThreadTest, PendingImageIsPacedWithoutCatchUpBurst) {
  ManualCapture cap(backend);
  cap.session->fps = 60;
  const int64_t interval = 1000000000LL / 60;
  backend.script->add(imageStep(kMs, {rect(0, 0, 20, 20)}));
  // A long stall, then images every millisecond: one pass at once, then one per interval.
  for (int i = 0; i < 10; ++i) backend.script->add(timeoutStep(100 * kMs));
  // The width changes from image to image, so no run of repeats builds up, and each area is far
  // above the micro threshold.
  for (int i = 0; i < 60; ++i) backend.script->add(imageStep(kMs, {rect(0, 0, 20 + i, 20)}));
  ASSERT_TRUE(cap.start());
  ASSERT_TRUE(backend.script->waitDrained());
  cap.stop();
  const auto passes = backend.passes();
  ASSERT_GE(passes.size(), 3U);
  // Starts at the third pass because the gap before the second depends on the stall. The allowance
  // of 1 ms is needed since images come in whole milliseconds: passes at 34 and 50 ms are only 16
  // ms apart, less than the 16.67 ms interval.
  for (size_t i = 2; i < passes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(passes[i] - passes[i - 1], interval - kMs) << "no pass sooner than an interval";
  }
  // The images cover 60 ms, which holds 60 / 16.67 = 3 whole intervals, so at most 2 + 3 + 1 = 6
  // passes are allowed. A catch-up after the one-second stall would give far more.
  EXPECT_LE(passes.size(), 2U + 60U * kMs / interval + 1);
}

TEST_F(CaptureThreadTest, PointerReportsForMoveAndVisibilityOnly) {
  std::vector<FrameData> reports;
  std::mutex m;
  ManualCapture cap(backend);
  // The callback runs on the capture thread, hence the lock around the list.
  cap.session->callbacks.frameData = [&](FrameData&& d) {
    std::lock_guard lock(m);
    reports.push_back(std::move(d));
  };
  auto pointer = [](int32_t x, int32_t y, bool visible) {
    ScriptStep s;
    s.advanceNs = kMs;
    s.info.pointerX = x;
    s.info.pointerY = y;
    s.info.pointerVisible = visible;
    return s;
  };
  backend.script->add(pointer(5, 6, true));
  backend.script->add(pointer(5, 6, true));   // unchanged: no report
  backend.script->add(pointer(5, 6, false));  // visibility only: a report
  ASSERT_TRUE(cap.start());
  ASSERT_TRUE(backend.script->waitDrained());
  cap.stop();
  // Three updates give two reports. The second one still carries the position, but no shape, since
  // none was delivered.
  ASSERT_EQ(reports.size(), 2U);
  EXPECT_TRUE(reports[0].visible);
  EXPECT_FALSE(reports[1].visible);
  EXPECT_EQ(reports[1].pointerX, 5);
  EXPECT_FALSE(reports[1].shapePresent);
}

// Monochrome 2x2 shape: AND rows then XOR rows, one byte per row.
std::vector<uint8_t> monoShape(uint8_t and0, uint8_t and1, uint8_t xor0, uint8_t xor1) {
  // Both masks share one buffer, with the AND half first. In a shape two pixels wide only the top
  // two bits of a byte matter: 0x80 is the left pixel and 0x40 the right one.
  return {and0, and1, xor0, xor1};
}

TEST_F(CaptureThreadTest, MonochromeInvertingPixelsNeedASnapshot) {
  CaptureSession s(1, backend.make());
  // The height of 4 counts the rows of both masks, so the visible shape is only two pixels high.
  PointerShapeInfo info{1, 2, 4, 1, 0, 0};
  // Pixel (0,0) inverts (and 1, xor 1); (1,0) black; row 1: white, transparent.
  const auto shape = monoShape(0x80, 0x40, 0x80, 0x80);
  FrameData out;
  EXPECT_FALSE(ConvertPointerShape(s, shape, info, 0, 0, out)) << "no snapshot: no shape";

  // The snapshot has four bytes per pixel and may be larger than the shape; at position 0,0 the
  // shape covers its top left corner.
  s.snapshotWidth = 4;
  s.snapshotHeight = 4;
  s.backgroundSnapshot.assign(4 * 4 * 4, 0);
  s.backgroundSnapshot[0] = 10;  // B of (0,0)
  s.backgroundSnapshot[1] = 20;
  s.backgroundSnapshot[2] = 30;
  FrameData with;
  ASSERT_TRUE(ConvertPointerShape(s, shape, info, 0, 0, with));
  ASSERT_EQ(with.pixels.size(), 2U * 2U * 4U);
  // The inverting pixel is 255 minus the snapshot: 245, 235, 225 from 10, 20, 30. Black and white
  // come out opaque, and the transparent pixel has alpha 0.
  const std::vector<uint8_t> expected = {245, 235, 225, 255,  0, 0, 0, 255,
                                         255, 255, 255, 255,  0, 0, 0, 0};
  EXPECT_EQ(with.pixels, expected);
}

TEST_F(CaptureThreadTest, MaskedColourEqualToScreenIsTransparent) {
  CaptureSession s(1, backend.make());
  s.snapshotWidth = 2;
  s.snapshotHeight = 1;
  s.backgroundSnapshot = {1, 2, 3, 255, 9, 9, 9, 255};
  PointerShapeInfo info{4, 2, 1, 8, 0, 0};
  // Pixel 0 equals the screen (mask 0) -> transparent; pixel 1 XORs with the screen.
  const std::vector<uint8_t> shape = {1, 2, 3, 0, 0x0F, 0, 0, 0xFF};
  FrameData out;
  ASSERT_TRUE(ConvertPointerShape(s, shape, info, 0, 0, out));
  const std::vector<uint8_t> expected = {1, 2, 3, 0, 9 ^ 0x0F, 9, 9, 255};
  EXPECT_EQ(out.pixels, expected);
}

TEST_F(CaptureThreadTest, ShortShapeBuffersAreRefused) {
  CaptureSession s(1, backend.make());
  // The buffers fall just short: 16 x 4 = 64 bytes are needed and 60 given, 8 against 7, and 16
  // against 15. In the second case the buffer is long enough, but four pixels need 16 bytes per
  // row and the pitch is 8.
  struct Case {
    const char* name;
    PointerShapeInfo info;
    size_t bytes;
  } cases[] = {{"colour shorter than pitch x rows", {2, 4, 4, 16, 0, 0}, 60},
               {"colour pitch below a row", {2, 4, 4, 8, 0, 0}, 64},
               {"monochrome shorter than both masks", {1, 8, 8, 1, 0, 0}, 7},
               {"masked colour shorter", {4, 2, 2, 8, 0, 0}, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameData out;
    EXPECT_FALSE(ConvertPointerShape(s, std::vector<uint8_t>(c.bytes, 0), c.info, 0, 0, out));
  }
}

TEST_F(CaptureThreadTest, SnapshotGenerationWrapsToOne) {
  ManualCapture cap(backend);
  // Adding one to the largest value gives 0, which is skipped, so the next generation is 1.
  cap.session->snapshotGeneration = UINT64_MAX;
  // The session is both armed and in need of a background, so the image that follows takes a
  // snapshot and moves the generation on.
  cap.session->cursorSnapshotArmed = true;
  cap.session->shapeNeedsBackground = true;
  uint64_t generation = 0;
  backend.script->add(imageStep(kMs, {rect(0, 0, 10, 10)}));
  ScriptStep probe = timeoutStep(0);
  probe.onAcquire = [&] { generation = cap.session->snapshotGeneration; };
  backend.script->add(probe);
  ASSERT_TRUE(cap.start());
  ASSERT_TRUE(backend.script->waitDrained());
  cap.stop();
  EXPECT_EQ(generation, 1U);
}

TEST_F(CaptureThreadTest, AccessLossInManagedTransitionEndsWithoutRecovery) {
  ManualCapture cap(backend);
  // In a managed transition the loss of access is left to whoever runs the transition: the thread
  // neither sleeps nor opens the source again.
  cap.session->managedTransition = true;
  ScriptStep lost;
  lost.advanceNs = kMs;
  lost.status = SourceStatus::kAccessLost;
  backend.script->add(lost);
  ASSERT_TRUE(cap.start());
  cap.join();  // the thread ends by itself
  EXPECT_EQ(backend.opens.load(), 1);
  EXPECT_EQ(backend.sleptMs.load(), 0);
  // The flag stays true although the thread has ended, so it must not be read as a sign that the
  // thread is alive.
  EXPECT_TRUE(cap.session->running.load());
}

TEST_F(CaptureThreadTest, SelfRecoveryGivesUpAfterTenAttempts) {
  LogCapture log;
  backend.openLimit = 1;  // every re-open fails
  ManualCapture cap(backend);
  ScriptStep lost;
  lost.advanceNs = kMs;
  lost.status = SourceStatus::kAccessLost;
  backend.script->add(lost);
  ASSERT_TRUE(cap.start());
  cap.join();
  // One open at the start plus ten failed attempts make 11, with a sleep of 1000 ms for each
  // attempt.
  EXPECT_EQ(backend.opens.load(), 11);
  EXPECT_EQ(backend.sleptMs.load(), 10 * 1000);
  EXPECT_TRUE(cap.session->running.load()) << "running keeps its value";
  EXPECT_EQ(log.count("Self-recovery gave up after 10 attempts"), 1U);
}

TEST_F(CaptureThreadTest, SelfRecoveryResumesCapture) {
  ManualCapture cap(backend);
  ScriptStep lost;
  lost.advanceNs = kMs;
  lost.status = SourceStatus::kAccessLost;
  backend.script->add(lost);
  backend.script->add(imageStep(kMs, {rect(0, 0, 10, 10)}));
  ASSERT_TRUE(cap.start());
  ASSERT_TRUE(backend.script->waitDrained());
  cap.stop();
  // The second open is the recovery. The image queued after the loss has to arrive through the new
  // source and count as content.
  EXPECT_EQ(backend.opens.load(), 2);
  EXPECT_EQ(cap.session->contentSeq.load(), 1U);
}

TEST_F(CaptureThreadTest, StartFailureReportsAndClearsRunning) {
  // Even the first open fails, so this is a failed start and not a recovery; here the running flag
  // is cleared.
  backend.openLimit = 0;
  ManualCapture cap(backend);
  EXPECT_FALSE(cap.start());
  cap.join();
  EXPECT_FALSE(cap.session->running.load());
}

TEST_F(CaptureThreadTest, IdleKeepAliveFollowsTheIdleRate) {
  ManualCapture cap(backend);
  backend.script->add(imageStep(kMs, {rect(0, 0, 10, 10)}));
  // Two seconds of a still screen in 10 ms timeouts.
  for (int i = 0; i < 200; ++i) backend.script->add(timeoutStep(10 * kMs));
  ASSERT_TRUE(cap.start());
  ASSERT_TRUE(backend.script->waitDrained());
  cap.stop();
  const uint32_t idleFps = AdmissionTunables::process().idleFps;
  // The process settings decide what to expect: without the dynamic policy, or with an idle rate
  // of 0, a still screen causes no idle attempts at all.
  if (!AdmissionTunables::process().dynamicFpsPolicy || idleFps == 0) {
    EXPECT_EQ(cap.session->idleAttempts.load(), 0U);
    return;
  }
  // One at once, then one every 1 / idleFps seconds.
  const uint64_t expected = 1 + (2000 - 10) / (1000 / idleFps);
  EXPECT_NEAR(static_cast<double>(cap.session->idleAttempts.load()), static_cast<double>(expected), 1.0);
  // Idle attempts use the image already held, so the screen is copied only once.
  EXPECT_EQ(cap.session->grabCount.load(), 1U);
}

TEST_F(CaptureThreadTest, StatisticsWindowClosesOnlyOnANewImage) {
  LogCapture log;
  ManualCapture cap(backend);
  // A target without a route: skipped every pass, yet summarised per window.
  auto target = std::make_unique<UdpTarget>("v1", backend.clock);
  target->encoder = cap.session->backend->makeEncoder(TargetEncoderConfig{});
  target->encoderReady = true;
  cap.session->targets.push_back(std::move(target));
  backend.script->add(imageStep(kMs, {rect(0, 0, 10, 10)}));
  for (int i = 0; i < 70; ++i) backend.script->add(timeoutStep(100 * kMs));  // 7 s still
  ScriptStep probe = timeoutStep(0);
  size_t linesWhileStill = 0;
  probe.onAcquire = [&] { linesWhileStill = log.count("] FPS="); };
  backend.script->add(probe);
  // Seven still seconds log nothing; this image is what closes the window. It is counted in the
  // window it closes, so two content frames are published.
  backend.script->add(imageStep(kMs, {rect(0, 0, 12, 10)}));
  uint32_t published = 0;
  ScriptStep after = timeoutStep(0);
  after.onAcquire = [&] { published = cap.session->statContentFrames.load(); };
  backend.script->add(after);
  ASSERT_TRUE(cap.start());
  ASSERT_TRUE(backend.script->waitDrained());
  cap.stop();
  EXPECT_EQ(linesWhileStill, 0U) << "a still screen closes no window";
  EXPECT_EQ(log.count("] FPS="), 1U);
  EXPECT_EQ(log.count("] ENCODE: avg="), 1U);
  EXPECT_EQ(log.count("] FRAME_SIZE: min="), 1U);
  EXPECT_EQ(published, 2U);
  // These summaries exist only under the dynamic policy, so they are checked only when it is on.
  if (AdmissionTunables::process().dynamicFpsPolicy) {
    EXPECT_EQ(log.count("CONTENT-FPS scope=capture"), 1U);
    EXPECT_EQ(log.count("CONTENT-FPS scope=target sid=v1"), 1U);
    EXPECT_EQ(log.count("DYNAMIC-FPS-SUM sid=v1"), 1U);
    EXPECT_EQ(log.count("CAPTURE-ADMISSION-SUM sid=v1"), 1U);
  }
}

TEST_F(CaptureThreadTest, ColourShapeIsReportedOnce) {
  std::vector<FrameData> reports;
  ManualCapture cap(backend);
  // Needs no lock, because the list is read only after the thread has been stopped.
  cap.session->callbacks.frameData = [&](FrameData&& d) { reports.push_back(std::move(d)); };
  ScriptStep shape;
  shape.advanceNs = kMs;
  shape.info.pointerX = 3;
  shape.info.pointerY = 4;
  shape.info.pointerVisible = true;
  shape.info.lastMouseUpdateTime = 7;
  shape.shape.assign(2 * 2 * 4, 0x7F);
  // Type 2, two by two pixels, 8 bytes per row and a hotspot at 1,1, which matches the 16 bytes of
  // the buffer.
  shape.shapeInfo = {2, 2, 2, 8, 1, 1};
  backend.script->add(shape);
  ScriptStep same = shape;
  same.shape.clear();  // same update time: the shape is not fetched again
  backend.script->add(same);
  ASSERT_TRUE(cap.start());
  ASSERT_TRUE(backend.script->waitDrained());
  cap.stop();
  // The second step repeats position, visibility and update time, so there is neither a new shape
  // nor a move to report.
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_TRUE(reports[0].shapePresent);
  EXPECT_EQ(reports[0].shapeWidth, 2U);
  EXPECT_EQ(reports[0].hotspotX, 1);
  EXPECT_EQ(reports[0].pixels.size(), 16U);
  EXPECT_EQ(reports[0].shapeType, 2U);
}

}  // namespace
}  // namespace quendix::host
