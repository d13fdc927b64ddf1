// Damage + SHM grab of a 1080p display: a small rectangle is filled, the acquire reports it,
// and the whole output is copied. Runs on $DISPLAY when set, else on a private Xvfb.

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/capture/DisplayEnumerator.h"
#include "platform/capture/ScreenDuplication.h"
#include "platform/captureXvfb.h"

namespace quendix::platform::bench {
namespace {

struct GrabSetup {
  PrivateXvfb xvfb;
  std::unique_ptr<ScopedDisplay> display;
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_gcontext_t gc = 0;
  std::unique_ptr<ScreenDuplication> dup;
  std::string error;

  GrabSetup() {
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || env[0] == '\0') {
      if (!xvfb.start()) {
        error = "no DISPLAY and no Xvfb";
        return;
      }
      display = std::make_unique<ScopedDisplay>(xvfb.display().c_str());
    }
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
    const xcb_rectangle_t r{x, 300, 64, 64};
    xcb_poly_fill_rectangle(c, screen->root, gc, 1, &r);
    xcb_flush(c);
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
  for (int i = 0; i < 10; ++i) {
    if (s.dup->acquire(5, info) == AcquireStatus::kOk) s.dup->releaseFrame();
  }
  uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    s.fill(0x00102030U * (n & 7), static_cast<int16_t>(100 + (n & 15) * 70));
    bool got = false;
    for (int tries = 0; tries < 1000 && !got; ++tries) {
      if (s.dup->acquire(2, info) != AcquireStatus::kOk) continue;
      if (info.lastPresentTime != 0) {
        got = s.dup->dirtyRects(rects) && s.dup->copyImage(image);
      }
      s.dup->releaseFrame();
    }
    if (!got) {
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
  if (!held) {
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
