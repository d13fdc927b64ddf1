#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/draw/CairoCanvas.h"
#include "platform/draw/FontSystem.h"
#include "ui/EmbeddedResources.h"
#include "ui/Palette.h"
#include "ui/UiTestEnv.h"

namespace quendix::testing {
namespace {

namespace pal = ui::palette;
using platform::draw::Colour;

// The Connection Request dialog drawn by Cairo with the embedded fonts; PNG files are kept.
class ApprovalPixelTest : public UiTestEnv {
 protected:
  void SetUp() override {
    UiTestEnv::SetUp();
    fonts = platform::draw::FontSystem::create();
    ASSERT_NE(fonts, nullptr);
    renderer = std::make_unique<ui::UIRenderer>(host, clock, fonts.get());
    renderer->init(1000, 800);
    artefacts = std::filesystem::path(std::getenv("QUENDIX_BINARY_DIR")) / "test-artefacts" / "ui";
    std::filesystem::create_directories(artefacts);
  }

  static Colour pixelAt(platform::draw::CairoCanvas& canvas, int x, int y) {
    const uint8_t* p = canvas.pixels() + static_cast<size_t>(y) * canvas.stride() + x * 4;
    return Colour{p[2], p[1], p[0], p[3]};
  }

  void render(platform::draw::CairoCanvas& canvas, const std::string& name) {
    renderer->render(canvas);
    ASSERT_TRUE(canvas.writePng((artefacts / name).string()));
  }

  std::unique_ptr<platform::draw::FontSystem> fonts;
  std::filesystem::path artefacts;
};

TEST_F(ApprovalPixelTest, DialogWithAndWithoutAdInBothLanguages) {
  auto logo = ui::resources::logoPng();
  for (int english : {0, 1}) {
    SCOPED_TRACE(english);
    const std::string lang = english != 0 ? "en" : "tr";
    renderer->setEnglish(english);

    // Without an ad: the dim over the content, Accept green.
    renderer->showApprovalDialog("deniz", "", {});
    platform::draw::CairoCanvas plain(fonts.get(), 1000, 800);
    render(plain, "approval-" + lang + ".png");
    Colour dimmed = pixelAt(plain, 990, 60);
    EXPECT_NEAR(dimmed.red, 0x18, 1);
    EXPECT_NEAR(dimmed.green, 0x18, 1);
    EXPECT_NEAR(dimmed.blue, 0x21, 1);
    EXPECT_EQ(pixelAt(plain, 300, 230), pal::kCard);
    EXPECT_EQ(pixelAt(plain, 512, 520), pal::kSuccess);  // Accept's fill
    EXPECT_EQ(pixelAt(plain, 600, 475), pal::kAccent);   // the countdown bar

    // At 5 s remaining the bar is red.
    clock.advanceMs(25000);
    platform::draw::CairoCanvas urgent(fonts.get(), 1000, 800);
    render(urgent, "approval-urgent-" + lang + ".png");
    EXPECT_EQ(pixelAt(urgent, 330, 475), pal::kDanger);
    EXPECT_EQ(pixelAt(urgent, 600, 475), pal::kBorder);  // the track past the fill

    // With an ad, locked: Accept #2A2E3D; the picture in its box.
    renderer->showApprovalDialog("deniz", "",
                                 ui::AdInfo{"ad", "Offer", "", "https://a.example", 10});
    renderer->onAdImageDownloaded(renderer->adRequestSeq,
                                  std::vector<std::byte>(logo.begin(), logo.end()));
    ASSERT_TRUE(renderer->adImageReady);
    platform::draw::CairoCanvas locked(fonts.get(), 1000, 800);
    render(locked, "approval-ad-locked-" + lang + ".png");
    EXPECT_EQ(pixelAt(locked, 512, 600), Colour::fromHex(0x2A2E3D));
    EXPECT_EQ(pixelAt(locked, 600, 555), pal::kAccent);  // bar at full length

    // Unlocked after 10 s.
    clock.advanceMs(10000);
    platform::draw::CairoCanvas unlocked(fonts.get(), 1000, 800);
    render(unlocked, "approval-ad-unlocked-" + lang + ".png");
    EXPECT_EQ(pixelAt(unlocked, 512, 600), pal::kSuccess);
    renderer->dismissApprovalDialog();
  }
}

}  // namespace
}  // namespace quendix::testing
