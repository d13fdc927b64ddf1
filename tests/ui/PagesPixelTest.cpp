// The pages drawn for real: Cairo with the embedded fonts, no display. Each page is written as
// a PNG artefact in both languages and a few pixels are checked against the palette.
#include <cstdlib>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/draw/CairoCanvas.h"
#include "platform/draw/FontSystem.h"
#include "ui/HitIds.h"
#include "ui/Palette.h"
#include "ui/UiTestEnv.h"

namespace quendix::testing {
namespace {

namespace pal = ui::palette;
namespace hit = ui::hit;
using platform::draw::Colour;

class PagesPixelTest : public UiTestEnv {
 protected:
  // The base class sets up host and clock first. Its renderer is then replaced by one that
  // measures and draws with real fonts, which it reaches through a bare pointer into this fixture.
  void SetUp() override {
    UiTestEnv::SetUp();
    fonts = platform::draw::FontSystem::create();
    ASSERT_NE(fonts, nullptr);
    renderer = std::make_unique<ui::UIRenderer>(host, clock, fonts.get());
    renderer->init(1000, 800);
    // QUENDIX_BINARY_DIR must be set in the environment; the pictures go to test-artefacts/ui
    // below it.
    artefacts = std::filesystem::path(std::getenv("QUENDIX_BINARY_DIR")) / "test-artefacts" / "ui";
    std::filesystem::create_directories(artefacts);
  }

  // Cairo keeps a 32-bit pixel as one native word, so on a little-endian machine the bytes lie as
  // blue, green, red, alpha. Rows are stride() bytes apart, which may be more than four times the
  // width. The caller must keep x and y inside the canvas.
  static Colour pixelAt(platform::draw::CairoCanvas& canvas, int x, int y) {
    const uint8_t* p = canvas.pixels() + static_cast<size_t>(y) * canvas.stride() + x * 4;
    return Colour{p[2], p[1], p[0], p[3]};
  }

  void addRecord(const std::string& id, const std::string& name, const std::string& direction) {
    ConnectionRecord r;
    r.partnerId = id;
    r.computerName = name;
    r.direction = direction;
    r.durationSec = 125;
    // All records carry the same time, so their order comes from the list alone.
    r.timestamp = "2025-12-31T22:00:00Z";
    records.push_back(r);
    renderer->connectionHistory.replaceRecords(records);
  }

  std::vector<ConnectionRecord> records;  // oldest last
  std::unique_ptr<platform::draw::FontSystem> fonts;
  std::filesystem::path artefacts;
};

struct Sample {
  const char* what;
  int x, y;
  Colour colour;
};

TEST_F(PagesPixelTest, EveryPageInTurkishAndEnglish) {
  for (int i = 0; i < 5; ++i) {
    // Record 1 has no name, so the pages must also cope with a partner known just by its ID;
    // directions alternate from "incoming".
    addRecord("12345678" + std::to_string(i), i == 1 ? "" : "Çağrı-PC " + std::to_string(i),
              i % 2 == 0 ? "incoming" : "outgoing");
  }
  addRecord("Alice", "Alice", "incoming");  // a viewer that had no ID, recorded by its name
  ASSERT_TRUE(renderer->addressBook.add({"Ofis", "123456789", "pw"}));
  ASSERT_TRUE(renderer->addressBook.add({"Ev", "987654321", ""}));
  // One switch on and the next one off give the settings page both looks, sampled below at y 488
  // and 528.
  renderer->ui.showRemoteCursor = true;
  renderer->ui.matchRemoteResolution = false;
  renderer->ui.unattendedEnabled = true;
  renderer->ui.unattendedPassword = "secret";
  renderer->displayLister = [] {
    return std::vector<ui::UIRenderer::DisplayChoice>{{0, 2560, 1440, true},
                                                      {1, 1920, 1080, false}};
  };
  struct Shot {
    const char* name;
    int page;
    std::vector<Sample> samples;
  };
  // The points fit a 1000 x 800 window and avoid text. For example, the password field on the
  // security page starts at x 508.4 and its bullets at 522.4, so x 520 meets bare background.
  const std::vector<Shot> shots = {
      {"recent", 1, {{"grid card", 300, 300, pal::kCard}, {"connect", 262, 285, pal::kSuccess}}},
      {"session-log", 2, {{"row", 260, 176, pal::kCard}}},
      {"address-book", 3, {{"connect", 868, 148, pal::kSuccess}, {"add", 850, 76, pal::kAccent}}},
      {"security", 4, {{"switch on", 904, 246, pal::kAccent}, {"field", 520, 286, pal::kInput}}},
      {"settings",
       5,
       {{"switch on", 904, 488, pal::kAccent}, {"switch off", 934, 528, pal::kOutline}}},
      {"identity", 6, {{"change photo", 500, 369, pal::kAccent}}},
      {"account", 7, {{"card", 260, 300, pal::kCard}}},
      {"updates", 8, {{"failed circle", 590, 250, pal::kDanger}}},
      {"about", 9, {{"card", 600, 400, pal::kCard}}},
  };
  // State 6 is the failed update, which the red sample of the updates page relies on.
  renderer->updateState = 6;
  for (int english : {0, 1}) {
    renderer->setEnglish(english);
    for (const Shot& shot : shots) {
      SCOPED_TRACE(std::string(shot.name) + (english != 0 ? "-en" : "-tr"));
      renderer->currentPage = shot.page;
      platform::draw::CairoCanvas canvas(fonts.get(), 1000, 800);
      renderer->render(canvas);
      std::string file = std::string("page-") + shot.name + (english != 0 ? "-en" : "-tr") + ".png";
      // Written before the pixels are compared, so a failing colour still leaves the picture to
      // look at.
      ASSERT_TRUE(canvas.writePng((artefacts / file).string()));
      for (const Sample& s : shot.samples) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(pixelAt(canvas, s.x, s.y), s.colour);
      }
    }
    // A check that could not reach the server is no failed update: no red.
    renderer->updateError = "Cannot reach update server";
    renderer->currentPage = 8;
    {
      platform::draw::CairoCanvas canvas(fonts.get(), 1000, 800);
      renderer->render(canvas);
      ASSERT_TRUE(canvas.writePng((artefacts / (std::string("page-updates-check-failed-") +
                                                (english != 0 ? "en" : "tr") + ".png"))
                                      .string()));
      EXPECT_EQ(pixelAt(canvas, 608, 250), pal::kAccent);  // the ring's dot, not the red disc
    }
    // Emptied again because the next language round expects the red circle of a real failure.
    renderer->updateError.clear();
    // The device dialog dims the page; an open list draws above everything.
    renderer->currentPage = 3;
    renderer->deviceDialogShown = true;
    renderer->deviceEditIndex = 0;
    {
      platform::draw::CairoCanvas canvas(fonts.get(), 1000, 800);
      renderer->render(canvas);
      ASSERT_TRUE(canvas.writePng(
          (artefacts / (std::string("device-dialog-") + (english != 0 ? "en" : "tr") + ".png"))
              .string()));
      // The panel spans 280 to 720 by 189 to 611, so this point lies on the dimmed page and (300,
      // 200) inside the panel. The tolerance of 1 allows for rounding in the blend.
      Colour dimmed = pixelAt(canvas, 990, 60);
      EXPECT_NEAR(dimmed.red, 0x18, 1);
      EXPECT_NEAR(dimmed.blue, 0x21, 1);
      EXPECT_EQ(pixelAt(canvas, 300, 200), pal::kCard);
    }
    renderer->deviceDialogShown = false;
    renderer->currentPage = 5;
    // 872 is the end of the page at this height: 1526 of content less 654 visible.
    renderer->settingsScroll.offset = 872;
    renderer->openDropdownId = hit::kRecordingDisplayDropdown;
    {
      // One frame places the anchor, the next draws the list from it.
      platform::draw::CairoCanvas canvas(fonts.get(), 1000, 800);
      renderer->render(canvas);
      renderer->render(canvas);
      ASSERT_TRUE(canvas.writePng(
          (artefacts / (std::string("settings-list-") + (english != 0 ? "en" : "tr") + ".png"))
              .string()));
      const ui::HitRect* item = nullptr;
      for (const ui::HitRect& r : renderer->hitRects()) {
        if (r.id == hit::kDropdownItemFirst + 1) item = &r;
      }
      ASSERT_NE(item, nullptr);
      // The point is near the item's upper right corner, beside its short label.
      EXPECT_EQ(pixelAt(canvas, static_cast<int>(item->rect.right - 6),
                        static_cast<int>(item->rect.top + 4)),
                pal::kCard);
    }
    // Closed and scrolled back, or the switches sampled in the next language round would not be
    // where the table expects them.
    renderer->openDropdownId = -1;
    renderer->settingsScroll.offset = 0;
  }
}

TEST_F(PagesPixelTest, EveryIconOfThePagesDrawsAGlyph) {
  // No page is rendered in this test, so the text formats used below are created explicitly.
  renderer->createDeviceResources();
  const char* glyphs[] = {"\uE70D", "\uE710", "\uE187", "\uE70F", "\uE72E", "\uE73E", "\uE897",
                          "\uE838", "\uE80A", "\uEA37", "\uE7F4", "\uE74D", "\uE72A", "\uE823",
                          "\uE896", "\uE898", "\uE77B", "\uE7EE", "\uE118", "\uE117", "\uE711"};
  for (const char* glyph : glyphs) {
    SCOPED_TRACE(glyph);
    platform::draw::CairoCanvas canvas(fonts.get(), 40, 40);
    // White on opaque black lets the red channel alone tell how far a pixel is covered; above 128
    // it counts as lit.
    canvas.clear(Colour{0, 0, 0, 255});
    canvas.drawText(glyph, platform::draw::RectF{0, 0, 40, 40}, &renderer->formats().icon,
                    Colour{255, 255, 255, 255}, platform::draw::Align::Centre);
    int lit = 0;
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 40; ++x) lit += pixelAt(canvas, x, y).red > 128 ? 1 : 0;
    }
    // An empty glyph lights none of the 1600 pixels. The threshold is low so that thin icons pass
    // too.
    EXPECT_GT(lit, 10);
  }
}

}  // namespace
}  // namespace quendix::testing
