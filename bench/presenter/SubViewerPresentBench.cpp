// A SubViewer window's present on Mesa's software rasteriser: a 1920x1080 I420 picture fitted
// whole into a 960x540 view with the remote cursor overlay, and the re-present a cursor move
// makes. Beside it the viewer window's present of the same picture into the same view, which
// adds the sharpen pass (BM_PresentFrame's steps at the SubViewer's sizes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "PrivateXvfb.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/GlContext.h"
#include "platform/gui/VideoPresenter.h"
#include "platform/gui/Window.h"
#include "viewer/CursorShapeRaster.h"
#include "viewer/DisplayTopology.h"

namespace quendix::platform::gui {
namespace {

constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;
constexpr int kViewWidth = 960;
constexpr int kViewHeight = 540;
constexpr uint32_t kCursorSide = 32;

struct I420Picture {
  std::vector<uint8_t> y = std::vector<uint8_t>(kFrameWidth * kFrameHeight);
  std::vector<uint8_t> u = std::vector<uint8_t>(kFrameWidth * kFrameHeight / 4);
  std::vector<uint8_t> v = std::vector<uint8_t>(kFrameWidth * kFrameHeight / 4);
  I420Picture() {
    std::mt19937 random(11);
    for (auto& b : y) b = static_cast<uint8_t>(16 + random() % 220);
    for (auto& b : u) b = static_cast<uint8_t>(16 + random() % 225);
    for (auto& b : v) b = static_cast<uint8_t>(16 + random() % 225);
  }
  PlaneImage image() const {
    PlaneImage image;
    image.layout = PlaneLayout::I420;
    image.data[0] = y.data();
    image.data[1] = u.data();
    image.data[2] = v.data();
    image.stride[0] = kFrameWidth;
    image.stride[1] = kFrameWidth / 2;
    image.stride[2] = kFrameWidth / 2;
    image.width = kFrameWidth;
    image.height = kFrameHeight;
    return image;
  }
};

// A window of the view's size on an X server of our own. When another benchmark of this
// program already started the windowing system, the window opens on that one's display.
struct Stage {
  quendix::testing::PrivateXvfb xvfb;
  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<Window> window;
  std::unique_ptr<GlContext> context;
  std::unique_ptr<VideoPresenter> presenter;
  I420Picture picture;
  // The overlay as a SubViewer makes it: a committed 32x32 shape premultiplied once.
  std::vector<uint8_t> overlay;
  uint64_t overlayRevision = 0;
  uint32_t overlayWidth = 0;
  uint32_t overlayHeight = 0;
  std::string error;

  Stage() {
    if (xvfb.name().empty()) {
      error = "Xvfb could not be started";
      return;
    }
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    loop = EventLoop::create(&error);
    if (!loop) return;
    WindowSpec spec;
    spec.title = "SubViewer present bench";
    spec.width = kViewWidth;
    spec.height = kViewHeight;
    spec.opengl = true;
    window = Window::create(*loop, spec, {});
    if (!window) {
      error = "no window";
      return;
    }
    window->show();
    context = GlContext::createFor(*window, &error);
    if (!context || !context->makeCurrent()) {
      if (error.empty()) error = "context not current";
      return;
    }
    context->setSwapInterval(0);
    presenter = VideoPresenter::createGl(*context);

    viewer::CommittedCursorShape shape;
    shape.revision = 1;
    shape.width = kCursorSide;
    shape.height = kCursorSide;
    shape.pixels.resize(size_t(kCursorSide) * kCursorSide * 4);
    for (size_t i = 0; i < shape.pixels.size(); ++i) {
      shape.pixels[i] = static_cast<uint8_t>(i % 4 == 3 ? (i / 4) % 256 : i * 7);
    }
    (void)viewer::refreshOverlayPixels(&shape, overlay, overlayRevision, overlayWidth,
                                       overlayHeight);
  }
  // The presenter deletes its GL objects in its own context: the context current at exit is
  // whichever stage drew last, or none once another stage let go of its own.
  ~Stage() {
    if (presenter && context->makeCurrent()) presenter.reset();
    (void)presenter.release();  // a display gone at exit: leave its objects to the process end
    if (context) context->release();
  }

  // SubViewer::overlay()'s sprite for a cursor at (x, y) in remote pixels.
  [[nodiscard]] std::optional<CursorSprite> sprite(int32_t x, int32_t y) const {
    viewer::OverlayGeometry g;
    if (!viewer::subViewerOverlayGeometry(kFrameWidth, kFrameHeight, kViewWidth, kViewHeight, x, y,
                                          overlayWidth, overlayHeight, g)) {
      return std::nullopt;
    }
    CursorSprite sprite;
    sprite.image = {overlay.data(), static_cast<int>(overlayWidth), static_cast<int>(overlayHeight),
                    static_cast<int>(overlayWidth) * 4};
    sprite.imageRevision = overlayRevision;
    sprite.x = static_cast<float>(g.x);
    sprite.y = static_cast<float>(g.y);
    sprite.width = static_cast<float>(g.drawWidth);
    sprite.height = static_cast<float>(g.drawHeight);
    sprite.blend = CursorBlend::Premultiplied;
    sprite.clip = VideoRect{g.clip.left, g.clip.top, g.clip.right, g.clip.bottom};
    return sprite;
  }
};

Stage& stage() {
  static Stage instance;
  return instance;
}

// Ready to draw on this thread; false (the benchmark skipped) when it cannot be.
bool ready(benchmark::State& state, Stage& s) {
  if (s.error.empty() && !s.context->makeCurrent()) s.error = "context not current";
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return false;
  }
  return true;
}

void count(PresentStatus status, int64_t& stillDrawing, int64_t& failed) {
  if (status == PresentStatus::StillDrawing) ++stillDrawing;
  if (status == PresentStatus::Failed || status == PresentStatus::Occluded) ++failed;
}

// Argument 0: a new picture each time (upload, fit, overlay, swap); 1: the cursor moved, the
// last picture presented again with the overlay elsewhere.
void BM_SubViewerPresent(benchmark::State& state) {
  Stage& s = stage();
  if (!ready(state, s)) return;
  const PlaneImage image = s.picture.image();
  const bool cursorMove = state.range(0) != 0;
  for (int i = 0; i < 3; ++i) {  // textures and programs exist before the timing starts
    (void)s.presenter->presentSubViewerFrame(&image, kViewWidth, kViewHeight, s.sprite(960, 540));
  }
  int64_t stillDrawing = 0;
  int64_t failed = 0;
  int32_t x = 0;
  for (auto _ : state) {
    x = (x + 37) % kFrameWidth;
    const PlaneImage* picture = cursorMove ? nullptr : &image;
    count(s.presenter->presentSubViewerFrame(picture, kViewWidth, kViewHeight, s.sprite(x, 540)),
          stillDrawing, failed);
  }
  state.counters["still_drawing"] = static_cast<double>(stillDrawing);
  if (failed > 0) state.SkipWithError("a present failed");
}
BENCHMARK(BM_SubViewerPresent)
    ->ArgName("cursor_move")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

// The viewer window's present of the same picture into the same view: upload, crop and fit,
// sharpen (argument 1) and swap.
void BM_PresentFrameAtSubViewerSize(benchmark::State& state) {
  Stage& s = stage();
  if (!ready(state, s)) return;
  const PlaneImage image = s.picture.image();
  PresentOptions options;
  options.sharpen = state.range(0) != 0;
  if (!s.presenter->ensureTarget(kViewWidth, kViewHeight)) {
    state.SkipWithError("no target");
    return;
  }
  s.presenter->setRects({0, 0, kFrameWidth, kFrameHeight},
                        aspectFit(kFrameWidth, kFrameHeight, kViewWidth, kViewHeight),
                        {0, 0, kViewWidth, kViewHeight});
  for (int i = 0; i < 3; ++i) {
    (void)s.presenter->uploadPicture(image);
    (void)s.presenter->present(options);
  }
  int64_t stillDrawing = 0;
  int64_t failed = 0;
  for (auto _ : state) {
    if (!s.presenter->uploadPicture(image)) ++failed;
    count(s.presenter->present(options), stillDrawing, failed);
  }
  state.counters["still_drawing"] = static_cast<double>(stillDrawing);
  if (failed > 0) state.SkipWithError("a present failed");
}
BENCHMARK(BM_PresentFrameAtSubViewerSize)
    ->ArgName("sharpen")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quendix::platform::gui
