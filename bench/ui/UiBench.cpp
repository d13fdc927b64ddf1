// One full frame of the main window's Dashboard into an image surface, beside the same surface
// only cleared (the floor).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/draw/CairoCanvas.h"
#include "platform/draw/FontSystem.h"
#include "platform/fake/FakeClock.h"
#include "ui/Palette.h"
#include "ui/UIRenderer.h"
#include "ui/WindowHost.h"

namespace {

using namespace quendix;

// Lets the renderer run with no window behind it: requests do nothing and queries give fixed
// answers, so no windowing work enters the timing.
class BenchHost final : public ui::WindowHost {
 public:
  void invalidate() override {}
  void setCursor(ui::CursorKind) override {}
  void setMouseCapture(bool) override {}
  void minimize() override {}
  void toggleMaximize() override {}
  bool isMaximized() const override { return false; }
  bool isMinimized() const override { return false; }
  void restore() override {}
  void raise() override {}
  void flash() override {}
  void requestClose() override {}
  void setTimer(int, int) override {}
  void killTimer(int) override {}
  std::optional<std::string> clipboardText() override { return std::nullopt; }
  bool setClipboardText(const std::string&) override { return true; }
  std::string computerName() const override { return "bench-host"; }
  void openPath(const std::string&) override {}
  void openUrl(const std::string&) override {}
  std::optional<std::string> pickFolder(const std::string&) override { return std::nullopt; }
  std::optional<std::string> pickImageFile(const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

// The stores read and write under a throw-away home, never the user's.
void isolateHome() {
  // The static's initialiser runs once per process, while the library may call a benchmark
  // function several times to settle its iteration count; later calls keep the first directory.
  // mkdtemp fills in the X's within the string itself, so the paths built from it name the real
  // directory.
  static const bool done = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qx-ui-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      ::setenv("HOME", pattern.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
      ::setenv("XDG_STATE_HOME", (pattern + "/state").c_str(), 1);
    }
    return true;
  }();
  (void)done;
}

void BM_ClearFrame(benchmark::State& state) {
  // No font system is needed, since this benchmark only clears the surface.
  platform::draw::CairoCanvas canvas(nullptr, 1000, 800);
  for (auto _ : state) {
    canvas.clear(ui::palette::kContent);
    // Keeps the compiler from dropping work whose result is never used.
    benchmark::DoNotOptimize(canvas.pixels());
  }
  // One frame is 1000 * 800 * 4 = 3,200,000 bytes. The product is taken in 64 bits because 32
  // signed bits would overflow from 672 frames on.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1000 * 800 * 4);
}
BENCHMARK(BM_ClearFrame);

void BM_RenderDashboard(benchmark::State& state) {
  // Has to come before the renderer is built, so that whatever it loads or saves goes to the
  // temporary home.
  isolateHome();
  // Declared ahead of the renderer and the canvas, which are given its raw pointer: locals are
  // destroyed in reverse order, so the fonts outlive both.
  std::unique_ptr<platform::draw::FontSystem> fonts = platform::draw::FontSystem::create();
  platform::FakeClock clock;
  BenchHost host;
  ui::UIRenderer renderer(host, clock, fonts.get());
  renderer.init(1000, 800);
  renderer.setEnglish(1);
  renderer.setOwnId("482915736");
  renderer.setStatusText("Ready for connection");
  for (int i = 0; i < 3; ++i) {
    renderer.addSession("s" + std::to_string(i), "Viewer " + std::to_string(i), "123456789", "", "",
                        0);
    // Uses the id just added, so each of s0, s1 and s2 has its profile before the first frame.
    renderer.setSessionProfile("s" + std::to_string(i), "WAN-6", 0, 14.2, 30);
  }
  platform::draw::CairoCanvas canvas(fonts.get(), 1000, 800);
  renderer.render(canvas);  // fonts, formats and logo made once, outside the loop
  for (auto _ : state) {
    renderer.render(canvas);
    benchmark::DoNotOptimize(canvas.pixels());
  }
  // The same byte count per frame as BM_ClearFrame, so the two throughputs compare directly: a
  // tenth of the rate means a frame that takes ten times as long.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1000 * 800 * 4);
}
BENCHMARK(BM_RenderDashboard);

}  // namespace
