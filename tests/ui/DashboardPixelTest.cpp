/*
 * Draws the dashboard and the connecting dialog with Cairo and the real fonts, then compares
 * single pixels with palette colours. The fixture replaces the base renderer with one that has
 * these fonts. Each test sets the renderer's state, renders into a 1000x800 canvas and writes a
 * PNG before it samples, so the picture is there to look at when a colour check fails.
 */
#include <cstdlib>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/draw/CairoCanvas.h"
#include "platform/draw/FontSystem.h"
#include "ui/Palette.h"
#include "ui/UiTestEnv.h"

namespace quendix::testing {
namespace {

namespace pal = ui::palette;
using platform::draw::Colour;

// The real renderer: fonts registered privately, Cairo drawing, PNG files kept as artefacts.
class DashboardPixelTest : public UiTestEnv {
 protected:
  void SetUp() override {
    UiTestEnv::SetUp();
    fonts = platform::draw::FontSystem::create();
    ASSERT_NE(fonts, nullptr);
    // The base renderer is replaced here, so state set on it earlier is lost; tests set theirs
    // after SetUp.
    renderer = std::make_unique<ui::UIRenderer>(host, clock, fonts.get());
    renderer->init(1000, 800);
    // QUENDIX_BINARY_DIR has to be set, because a null pointer cannot become a path.
    artefacts = std::filesystem::path(std::getenv("QUENDIX_BINARY_DIR")) / "test-artefacts" / "ui";
    std::filesystem::create_directories(artefacts);
  }

  static Colour pixelAt(platform::draw::CairoCanvas& canvas, int x, int y) {
    const uint8_t* p = canvas.pixels() + static_cast<size_t>(y) * canvas.stride() + x * 4;
    // Cairo's 32-bit pixels lie in memory as blue, green, red, alpha on a little-endian machine,
    // so the colour bytes are picked in reverse.
    return Colour{p[2], p[1], p[0], p[3]};
  }

  std::unique_ptr<platform::draw::FontSystem> fonts;
  std::filesystem::path artefacts;
};

TEST_F(DashboardPixelTest, DrawsTheDashboardInTurkishAndEnglish) {
  renderer->setOwnId("482915736");
  renderer->setStatusText("Bağlantı için hazır");
  ASSERT_TRUE(renderer->addSession("s1", "Deniz", "123456789", "", "", 0));
  renderer->setSessionProfile("s1", "WAN-7", 0, 18.4, 21);
  renderer->remoteIdInput = "5551234";
  std::vector<platform::draw::Bitmap> frames;
  for (int english : {0, 1}) {
    SCOPED_TRACE(english);
    renderer->setEnglish(english);
    platform::draw::CairoCanvas canvas(fonts.get(), 1000, 800);
    renderer->render(canvas);
    std::string name = english != 0 ? "dashboard-en.png" : "dashboard-tr.png";
    ASSERT_TRUE(canvas.writePng((artefacts / name).string()));
    struct Sample {
      const char* what;
      int x, y;
      Colour colour;
    };
    const Sample samples[] = {
        {"title bar", 500, 10, pal::kSidebar},
        {"sidebar", 110, 700, pal::kSidebar},
        {"content", 990, 60, pal::kContent},
        {"card", 560, 340, pal::kCard},
        {"own ID box", 300, 300, pal::kSuccess},
        {"selected item's bar", 9, 140, pal::kAccent},
        {"selected item", 180, 120, pal::kNavSelected},
        {"status bar", 600, 795, pal::kStatusBar},
        {"disconnect button", 911, 443, pal::kDanger},
    };
    for (const Sample& s : samples) {
      SCOPED_TRACE(s.what);
      EXPECT_EQ(pixelAt(canvas, s.x, s.y), s.colour);
    }
    // The canvas ends with this pass, so a snapshot is kept for the comparison after the loop.
    frames.push_back(canvas.snapshot());
  }
  // The two languages differ only in their texts.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(0, std::memcmp(frames[0].data(), frames[1].data(),
                           static_cast<size_t>(frames[0].stride()) * frames[0].height()));
  // Each font is reported once, although two frames were drawn.
  EXPECT_EQ(countLines(2, "UI", "Inter font: OK (3 weights)"), 1);
  EXPECT_EQ(countLines(2, "UI", "JetBrains Mono font: OK"), 1);
  EXPECT_EQ(renderer->formats().body.family, "Inter");
}

TEST_F(DashboardPixelTest, ConnectingDialogDimsThePage) {
  renderer->setEnglish(1);
  renderer->showConnectingDialog("123456789");
  renderer->showPasswordPrompt();
  platform::draw::CairoCanvas canvas(fonts.get(), 1000, 800);
  renderer->render(canvas);
  ASSERT_TRUE(canvas.writePng((artefacts / "connecting-en.png").string()));
  // #2B2B3C under black at 0.45 gives #181821.
  Colour dimmed = pixelAt(canvas, 990, 60);
  // A channel keeps 0.55 of its value: 0x2B is 43 and gives 23.65, close to 0x18, which is 24. The
  // tolerance of 1 allows for rounding.
  EXPECT_NEAR(dimmed.red, 0x18, 1);
  EXPECT_NEAR(dimmed.green, 0x18, 1);
  EXPECT_NEAR(dimmed.blue, 0x21, 1);
  EXPECT_EQ(pixelAt(canvas, 320, 220), pal::kCard);  // the panel
}

}  // namespace
}  // namespace quendix::testing
