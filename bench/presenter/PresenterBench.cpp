// What it costs to show one decoded 1080p picture with the OpenGL presenter on Mesa's software
// rasteriser, beside a plain copy of the same planes: the upload is to stay within three
// copies, and a steady stream of frames is to allocate nothing (counted per frame).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PrivateXvfb.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/GlContext.h"
#include "platform/gui/VideoPresenter.h"
#include "platform/gui/Window.h"

// Every heap allocation of the process, C and C++ (operator new ends in malloc), counted by
// interposing glibc's malloc family; those called from this executable's own code (ours, and
// C++ allocations, whose operator new lives here) are counted apart, so that what the GL driver
// and Xlib allocate inside a swap reads separately. Sanitizer builds own malloc: no count there.
namespace {
std::atomic<uint64_t> gMallocs{0};
std::atomic<uint64_t> gOwnMallocs{0};
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
#define QX_COUNTS_MALLOC 1
extern "C" {
extern const char __executable_start;  // the linker's bounds of this program's code
extern const char etext;
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
}
namespace {
inline void countAllocation(const void* caller) {
  gMallocs.fetch_add(1, std::memory_order_relaxed);
  const char* at = static_cast<const char*>(caller);
  if (at >= &__executable_start && at < &etext) gOwnMallocs.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace
extern "C" {
void* malloc(size_t size) {
  countAllocation(__builtin_return_address(0));
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  countAllocation(__builtin_return_address(0));
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  countAllocation(__builtin_return_address(0));
  return __libc_realloc(pointer, size);
}
}
#endif

namespace quendix::platform::gui {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Nv12Picture {
  std::vector<uint8_t> luma = std::vector<uint8_t>(kWidth * kHeight);
  std::vector<uint8_t> chroma = std::vector<uint8_t>(kWidth * kHeight / 2);
  explicit Nv12Picture(unsigned seed = 7) {
    std::mt19937 random(seed);
    for (auto& b : luma) b = static_cast<uint8_t>(16 + random() % 220);
    for (auto& b : chroma) b = static_cast<uint8_t>(16 + random() % 225);
  }
  PlaneImage image() const {
    PlaneImage image;
    image.layout = PlaneLayout::Nv12;
    image.data[0] = luma.data();
    image.data[1] = chroma.data();
    image.stride[0] = kWidth;
    image.stride[1] = kWidth;
    image.width = kWidth;
    image.height = kHeight;
    return image;
  }
};

// A window of the picture's size on an X server of our own, its context current on the
// benchmark thread (which is also the GUI thread here).
struct Stage {
  quendix::testing::PrivateXvfb xvfb;
  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<Window> window;
  std::unique_ptr<GlContext> context;
  std::unique_ptr<VideoPresenter> presenter;
  Nv12Picture picture;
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
    spec.title = "Presenter bench";
    spec.width = kWidth;
    spec.height = kHeight;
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
    if (!presenter->ensureTarget(kWidth, kHeight)) error = "no target";
    presenter->setRects({0, 0, kWidth, kHeight}, aspectFit(kWidth, kHeight, kWidth, kHeight),
                        {0, 0, kWidth, kHeight});
  }
  // The presenter deletes its GL objects in its own context: the context current at exit is
  // whichever stage drew last, or none once another stage let go of its own.
  ~Stage() {
    if (presenter && context->makeCurrent()) presenter.reset();
    (void)presenter.release();  // a display gone at exit: leave its objects to the process end
    if (context) context->release();
  }
};

Stage& stage() {
  static Stage instance;
  return instance;
}

struct AllocationMark {
  uint64_t all = gMallocs.load();
  uint64_t own = gOwnMallocs.load();
};

void reportAllocations(benchmark::State& state, const AllocationMark& before) {
#if defined(QX_COUNTS_MALLOC)
  const auto perFrame = [&](uint64_t now, uint64_t then) {
    return static_cast<double>(now - then) / static_cast<double>(state.iterations());
  };
  // Both read before the counters map allocates its entries.
  const double all = perFrame(gMallocs.load(), before.all);
  const double own = perFrame(gOwnMallocs.load(), before.own);
  state.counters["allocs_per_frame"] = all;
  state.counters["own_allocs_per_frame"] = own;
#else
  (void)state;
  (void)before;
#endif
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 3 / 2);
}

void BM_CopyNv12_1080p(benchmark::State& state) {
  Nv12Picture source;
  Nv12Picture target;
  for (auto _ : state) {
    std::memcpy(target.luma.data(), source.luma.data(), source.luma.size());
    std::memcpy(target.chroma.data(), source.chroma.data(), source.chroma.size());
    benchmark::DoNotOptimize(target.luma.data());
    benchmark::ClobberMemory();
  }
  setBytes(state);
}
BENCHMARK(BM_CopyNv12_1080p)->Unit(benchmark::kMicrosecond);

// The upload alone of a picture unlike the last: the texture storage the driver copies the
// planes into, and the presenter's compare with the last picture.
void BM_UploadNv12_1080p(benchmark::State& state) {
  Stage& s = stage();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const Nv12Picture other(8);
  const PlaneImage images[2] = {s.picture.image(), other.image()};
  if (!s.presenter->uploadPicture(images[1])) state.SkipWithError("upload failed");
  const AllocationMark before;
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.presenter->uploadPicture(images[n++ & 1]));
  reportAllocations(state, before);
  setBytes(state);
}
BENCHMARK(BM_UploadNv12_1080p)->Unit(benchmark::kMicrosecond);

// Upload, draw (sharpened when the first argument is 1), swap: one decoded frame shown. The
// second argument says what changed since the last frame: 0 nothing, 1 a 512x32 block (a
// desktop), 2 everything (video).
void BM_PresentFrame(benchmark::State& state) {
  Stage& s = stage();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const int change = static_cast<int>(state.range(1));
  Nv12Picture pictures[2] = {Nv12Picture(7), Nv12Picture(change == 2 ? 8 : 7)};
  if (change == 1) {
    for (int y = 500; y < 532; ++y)
      for (int x = 700; x < 1212; ++x) pictures[1].luma[y * kWidth + x] ^= 0x55;
  }
  const PlaneImage images[2] = {pictures[0].image(), pictures[1].image()};
  PresentOptions options;
  options.sharpen = state.range(0) != 0;
  // Warm up: textures, programs and the canvas exist before the timing starts.
  for (int i = 0; i < 3; ++i) {
    (void)s.presenter->uploadPicture(images[i & 1]);
    (void)s.presenter->present(options);
  }
  int64_t stillDrawing = 0;
  int64_t failed = 0;
  int n = 0;
  const AllocationMark before;
  for (auto _ : state) {
    if (!s.presenter->uploadPicture(images[n++ & 1])) ++failed;
    PresentStatus status = s.presenter->present(options);
    if (status == PresentStatus::StillDrawing) ++stillDrawing;
    if (status == PresentStatus::Failed || status == PresentStatus::Occluded) ++failed;
  }
  reportAllocations(state, before);
  state.counters["still_drawing"] = static_cast<double>(stillDrawing);
  if (failed > 0) state.SkipWithError("a present failed");
  setBytes(state);
}
BENCHMARK(BM_PresentFrame)
    ->ArgNames({"sharpen", "change"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quendix::platform::gui
