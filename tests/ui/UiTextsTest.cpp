// Texts in both languages: the tables have both forms of every key, and texts already on
// screen change with the language switch. Icon glyphs are drawn at the size their format names.
#include <gtest/gtest.h>

#include <string>

#include "UiTestEnv.h"
#include "platform/draw/CairoCanvas.h"
#include "platform/draw/FontSystem.h"
#include "ui/HitIds.h"
#include "ui/Texts.h"

namespace quendix::ui {
namespace {

using platform::draw::Colour;
using platform::draw::RectF;

TEST(TextsTableTest, EveryKeyHasBothLanguages) {
  for (int i = 0; i < static_cast<int>(Text::kCount); ++i) {
    const Text key = static_cast<Text>(i);
    SCOPED_TRACE(i);
    const char* en = tx(key, 1);
    const char* tr = tx(key, 0);
    ASSERT_NE(en, nullptr);
    ASSERT_NE(tr, nullptr);
    EXPECT_NE(std::string(en), "");
    EXPECT_NE(std::string(tr), "");
  }
}

class LanguageSwitchTest : public testing::UiTestEnv {};

// Whatever set a text in both languages, the switch shows it again in the new one; a text
// given in one language only (a name, an address) is left as it is.
TEST_F(LanguageSwitchTest, TextsOnScreenFollowTheSwitch) {
  renderer->setEnglish(1);
  EXPECT_EQ(renderer->statusText, "Connecting...");
  renderer->setEnglish(0);
  EXPECT_EQ(renderer->statusText, "Bağlanıyor...") << "the first status line";

  renderer->setEnglish(1);
  renderer->setStatusText("Host mode requires the Quendix service", "Host modu için servis gerekli");
  EXPECT_EQ(renderer->statusText, "Host mode requires the Quendix service");
  renderer->setEnglish(0);
  EXPECT_EQ(renderer->statusText, "Host modu için servis gerekli");
  renderer->setEnglish(1);
  EXPECT_EQ(renderer->statusText, "Host mode requires the Quendix service");
  renderer->setStatusText("relay-3.example");
  renderer->setEnglish(0);
  EXPECT_EQ(renderer->statusText, "relay-3.example");

  // The check under the partner field, from a click on Connect with the field empty.
  renderer->setEnglish(1);
  clickId(ui::hit::kConnect);
  EXPECT_EQ(renderer->statusMessage, tx(Text::EnterRemoteId, 1));
  renderer->setEnglish(0);
  EXPECT_EQ(renderer->statusMessage, tx(Text::EnterRemoteId, 0));

  // A viewer's detail line names the direct route in the language shown.
  ActiveSession session;
  session.mbps = 12.5;
  EXPECT_EQ(sessionDetailLine(session, 7, 0, 0), "Doğrudan - P7 - 12.5 Mbps");
  EXPECT_EQ(sessionDetailLine(session, 7, 0, 1), "Direct - P7 - 12.5 Mbps");

  // The Connecting dialog's own text.
  renderer->showConnectingDialog("123456789");
  EXPECT_EQ(renderer->connectingText, tx(Text::Connecting, 0));
  renderer->setEnglish(1);
  EXPECT_EQ(renderer->connectingText, tx(Text::Connecting, 1));
  renderer->showPasswordPrompt();
  renderer->setEnglish(0);
  EXPECT_EQ(renderer->connectingText, tx(Text::EnterPassword, 0));
  renderer->dismissConnectingDialog();

  // The drawn status bar shows the new language.
  renderer->setStatusText("Host mode requires the Quendix service", "Host modu için servis gerekli");
  renderer->setEnglish(1);
  renderer->setEnglish(0);
  bool drawn = false;
  for (const auto& op : frame().calls()) {
    drawn = drawn || op.text == "Host modu için servis gerekli";
    EXPECT_NE(op.text, "Host mode requires the Quendix service");
  }
  EXPECT_TRUE(drawn);
}

// The height of the inked rows of `canvas` in `box`.
int inkHeight(platform::draw::CairoCanvas& canvas, const RectF& box) {
  int top = -1, bottom = -1;
  const uint8_t* pixels = canvas.pixels();
  for (int y = static_cast<int>(box.top); y < static_cast<int>(box.bottom); ++y) {
    for (int x = static_cast<int>(box.left); x < static_cast<int>(box.right); ++x) {
      const uint8_t* p = pixels + static_cast<size_t>(y) * canvas.stride() + x * 4;
      if (p[0] > 128 || p[1] > 128 || p[2] > 128) {
        if (top < 0) top = y;
        bottom = y;
        break;
      }
    }
  }
  return top < 0 ? 0 : bottom - top + 1;
}

// A circle icon (the account glyph, U+E7EE) is as tall as its format's size: 16, 12 and 10
// pixels, as in the symbol font the sizes were chosen for.
TEST_F(LanguageSwitchTest, IconGlyphsAreAsTallAsTheirFormats) {
  std::unique_ptr<platform::draw::FontSystem> fonts = platform::draw::FontSystem::create();
  ASSERT_NE(fonts, nullptr);
  renderer = std::make_unique<UIRenderer>(host, clock, fonts.get());
  renderer->init(200, 200);
  platform::draw::CairoCanvas canvas(fonts.get(), 200, 200);
  renderer->render(canvas);
  const UIRenderer::Formats& f = renderer->formats();
  const struct {
    const platform::draw::TextFormat* format;
    int size;
  } cases[] = {{&f.icon, 16}, {&f.iconSmall, 12}, {&f.iconTiny, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    canvas.clear(Colour{0, 0, 0, 255});
    const RectF box{20, 20, 120, 120};
    canvas.drawText("\xEE\x9F\xAE", box, c.format, Colour{255, 255, 255, 255},
                    platform::draw::Align::Centre);
    const int height = inkHeight(canvas, box);
    EXPECT_GE(height, c.size - 1);
    EXPECT_LE(height, c.size + 1);
  }
}

}  // namespace
}  // namespace quendix::ui
