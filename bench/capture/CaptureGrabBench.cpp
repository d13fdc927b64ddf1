// Damage + SHM grab of a 1080p display: a small rectangle is filled, the acquire reports it,
// and the whole output is copied. Always on a private Xvfb with nothing else on it: on a
// shared display (or the one another benchmark of this program left in $DISPLAY) windows
// cover the root, clip the fill away, and the grab then waits for someone else's damage.

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/DisplayEnumerator.h"
#include "platform/capture/ScreenDuplication.h"
#include "PrivateXvfb.h"
#include "platform/ScopedDisplay.h"

namespace quendix::platform::bench {
namespace {

constexpr int16_t kFillY = 300;
constexpr uint16_t kFillSide = 64;

struct GrabSetup {
  quendix::testing::PrivateXvfb xvfb{1920, 1080, -1, true};
  std::unique_ptr<ScopedDisplay> display;
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_gcontext_t gc = 0;
  std::unique_ptr<ScreenDuplication> dup;
  std::string error;

  GrabSetup() {
    if (xvfb.name().empty()) {
      error = "no Xvfb";
      return;
    }
    display = std::make_unique<ScopedDisplay>(xvfb.name().c_str());
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) {
      error = "cannot connect";
      return;
    }
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    MonitorDesc m{0, 0, 1920, 1080, "screen", true};
    if (screen->width_in_pixels < 1920 || screen->height_in_pixels < 1080) {
      error = "display smaller than 1920x1080";
      return;
    }
    dup = ScreenDuplication::open(m, error);
  }
  ~GrabSetup() {
    dup.reset();
    if (c != nullptr) xcb_disconnect(c);
  }

  void fill(uint32_t colour, int16_t x) {
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t r{x, kFillY, kFillSide, kFillSide};
    xcb_poly_fill_rectangle(c, screen->root, gc, 1, &r);
    xcb_flush(c);
  }

  // Fills the n-th rectangle and waits for the image frame whose rectangles hold it (not an
  // earlier change still pending), then copies the pixels. False when none comes within 2 s.
  bool grab(uint32_t n, FrameInfo& info, std::vector<Rect>& rects, BgraImage& image) {
    const auto x = static_cast<int16_t>(100 + (n & 15) * 70);
    fill(0x00102030U * (1 + (n & 7)), x);
    const auto holdsFill = [&] {
      for (const Rect& r : rects) {
        if (r.left <= x && r.top <= kFillY && r.right >= x + kFillSide &&
            r.bottom >= kFillY + kFillSide)
          return true;
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      if (dup->acquire(50, info) != AcquireStatus::kOk) continue;
      bool got = false;
      if (info.lastPresentTime != 0 && dup->dirtyRects(rects) && holdsFill())
        got = dup->copyImage(image);
      dup->releaseFrame();
      if (got) return true;
    }
    return false;
  }
};

// One damage-to-pixels round: fill, acquire the image frame, its rectangles, the copy.
void BM_CaptureGrab1080p(benchmark::State& state) {
  GrabSetup s;
  if (!s.dup) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  FrameInfo info;
  BgraImage image;
  std::vector<Rect> rects;
  // Warm up outside the timing: the first, whole-output frame, the image's memory and the
  // SHM segment's pages are all touched before the first timed round.
  uint32_t n = 0;
  for (int i = 0; i < 20; ++i) {
    if (!s.grab(++n, info, rects, image)) {
      state.SkipWithError("no image frame while warming up");
      return;
    }
  }
  for (auto _ : state) {
    if (!s.grab(++n, info, rects, image)) {
      state.SkipWithError("no image frame");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size_t{1920} * 1080 * 4));
}
BENCHMARK(BM_CaptureGrab1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// The copy alone (SHM GetImage of the output and the alpha pass), for the grab's share.
void BM_CaptureCopyImage1080p(benchmark::State& state) {
  GrabSetup s;
  if (!s.dup) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  FrameInfo info;
  BgraImage image;
  bool held = false;
  for (int i = 0; i < 100 && !held; ++i) held = s.dup->acquire(5, info) == AcquireStatus::kOk;
  if (!held || !s.dup->copyImage(image)) {  // the image's memory is touched before the timing
    state.SkipWithError("no frame");
    return;
  }
  for (auto _ : state) {
    if (!s.dup->copyImage(image)) {
      state.SkipWithError("copy failed");
      break;
    }
  }
  s.dup->releaseFrame();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size_t{1920} * 1080 * 4));
}
BENCHMARK(BM_CaptureCopyImage1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quendix::platform::bench
