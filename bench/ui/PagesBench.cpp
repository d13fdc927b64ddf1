// One Settings frame (scrolled to the top with the server field focused, and half-way down
// with the Language list open) beside a Dashboard frame and a chrome-only frame, at the
// window's minimum and a full-HD size. Run them together: a Settings frame should cost at
// most 1.5 times the Dashboard frame of the same size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/draw/CairoCanvas.h"
#include "platform/draw/FontSystem.h"
#include "platform/fake/FakeClock.h"
#include "ui/HitIds.h"
#include "ui/UIRenderer.h"
#include "ui/WindowHost.h"

namespace {

using namespace quendix;

class PagesBenchHost final : public ui::WindowHost {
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

void isolatePagesHome() {
  static const bool done = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qx-pages-bench-XXXXXX").string();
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

// Args: width, height, case (0 Dashboard, 1 Settings at 0 with the server field focused,
// 2 Settings at 436 with the Language list open, 3 chrome only).
void BM_RenderSettings(benchmark::State& state) {
  isolatePagesHome();
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int which = static_cast<int>(state.range(2));
  std::unique_ptr<platform::draw::FontSystem> fonts = platform::draw::FontSystem::create();
  platform::FakeClock clock;
  PagesBenchHost host;
  ui::UIRenderer renderer(host, clock, fonts.get());
  renderer.init(width, height);
  renderer.setEnglish(1);
  renderer.setOwnId("482915736");
  renderer.displayLister = [] {
    return std::vector<ui::UIRenderer::DisplayChoice>{{0, 1920, 1080, true}};
  };
  platform::draw::CairoCanvas canvas(fonts.get(), width, height);
  switch (which) {
    case 0:
      renderer.currentPage = 0;
      break;
    case 1:
      renderer.currentPage = 5;
      renderer.focusedFieldId = ui::hit::kServerHostField;
      break;
    case 2:
      renderer.currentPage = 5;
      renderer.settingsScroll.offset = 436;
      renderer.openDropdownId = ui::hit::kLanguageDropdown;
      break;
    default:
      renderer.currentPage = 10;
      break;
  }
  renderer.render(canvas);  // resources, and the list's anchor, made outside the loop
  for (auto _ : state) {
    renderer.render(canvas);
    benchmark::DoNotOptimize(canvas.pixels());
  }
  state.SetLabel(which == 0   ? "dashboard"
                 : which == 1 ? "settings-0-focused"
                 : which == 2 ? "settings-436-list"
                              : "chrome");
}
BENCHMARK(BM_RenderSettings)
    ->ArgsProduct({{1000}, {800}, {0, 1, 2, 3}})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 2})
    ->Args({1920, 1080, 3});

}  // namespace
