// The Security page and the unattended password's minimum strength: a weak password typed
// there is never stored, the page says why, and a weak one an earlier version stored stays.
#include <gtest/gtest.h>

#include "foundation/AppSettings.h"
#include "platform/PasswordQuality.h"
#include "ui/HitIds.h"
#include "ui/Texts.h"
#include "ui/UiTestEnv.h"

namespace quendix::ui {
namespace {

class SecurityPasswordTest : public testing::UiTestEnv {
 protected:
  void SetUp() override {
    UiTestEnv::SetUp();
    renderer->setOwnId("482915736");
    renderer->currentPage = 4;
  }
  // Replaces the field's text with `password`, then leaves the field, which saves.
  void enter(const std::u32string& password) {
    clickId(hit::kUnattendedPasswordField);
    type(U"\x01" + password);  // Ctrl+A, then the text over it
    frame();
    weakNoteShown = !canvas->textCalls(tx(Text::UnattendedPasswordTooWeak, english)).empty();
    click(600, 70);  // the page's title: no control
  }
  int english = 1;
  bool weakNoteShown = false;
};

TEST_F(SecurityPasswordTest, AWeakPasswordIsNotStoredAndThePageSaysWhy) {
  for (int language : {1, 0}) {
    SCOPED_TRACE(language);
    english = language;
    renderer->setEnglish(language);
    if (!renderer->ui.unattendedEnabled) clickId(hit::kUnattendedEnabled);
    ASSERT_TRUE(AppSettings().data.unattendedEnabled);
    const struct {
      const char32_t* typed;
      const char* stored;  // what the settings hold afterwards
      bool weak;
    } steps[] = {
        {U"Xk#9pQ2m-ok", "Xk#9pQ2m-ok", false},
        {U"1234", "Xk#9pQ2m-ok", true},
        {U"12345678", "Xk#9pQ2m-ok", true},
        {U"482915736", "Xk#9pQ2m-ok", true},  // the device's own ID
        {U"şifreşifre", "şifreşifre", false},
        {U"aaaaaaaaaaa", "şifreşifre", true},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.stored);
      enter(step.typed);
      EXPECT_EQ(weakNoteShown, step.weak);
      EXPECT_EQ(AppSettings().data.unattendedPassword, step.stored);
      // The note moves the session card down; the note and the card go when it is strong.
      frame();
      const HitRect* ip = hitById(hit::kIpWhitelistField);
      ASSERT_NE(ip, nullptr);
      EXPECT_EQ(ip->rect.top, step.weak ? 551.0f : 511.0f);
      const auto note = canvas->textCalls(tx(Text::UnattendedPasswordTooWeak, english));
      ASSERT_EQ(note.size(), step.weak ? 1u : 0u);
      if (step.weak) {
        EXPECT_EQ(note[0].rect.top, 309.0f);
        EXPECT_LE(note[0].rect.bottom, 374.0f);  // inside its card
      }
    }
  }
  // Switched off, the page shows no field and no note.
  clickId(hit::kUnattendedEnabled);
  frame();
  EXPECT_TRUE(canvas->textCalls(tx(Text::UnattendedPasswordTooWeak, english)).empty());
}

// A weak password stored by an earlier version keeps letting its viewers in: it loads, every
// save keeps it, and the page tells the user why it should change.
TEST_F(SecurityPasswordTest, AWeakPasswordStoredEarlierStaysUntilChanged) {
  writeFile(dataDir() / "settings.json",
            R"({"unattendedEnabled":true,"unattendedPassword":"1234"})");
  makeRenderer();
  renderer->currentPage = 4;
  renderer->setEnglish(1);
  EXPECT_EQ(renderer->ui.unattendedPassword, "1234");
  clickId(hit::kAutoLockOnDisconnect);  // any switch saves every setting
  EXPECT_TRUE(AppSettings().data.autoLockOnDisconnect);
  EXPECT_EQ(AppSettings().data.unattendedPassword, "1234");
  frame();
  EXPECT_EQ(canvas->textCalls(tx(Text::UnattendedPasswordTooWeak, 1)).size(), 1u);
  // Typing it again is no change; another weak one is.
  enter(U"1234");
  EXPECT_EQ(AppSettings().data.unattendedPassword, "1234");
  enter(U"12345");
  EXPECT_EQ(AppSettings().data.unattendedPassword, "1234");
  enter(U"Xk#9pQ2m-ok");
  EXPECT_EQ(AppSettings().data.unattendedPassword, "Xk#9pQ2m-ok");
}

// Without the system's dictionary no new password is taken, however strong it looks, and the
// page names the missing dictionary rather than calling the user's password weak.
TEST_F(SecurityPasswordTest, WithoutTheDictionaryThePageSaysSoAndKeepsTheStoredPassword) {
  renderer->setEnglish(1);
  if (!renderer->ui.unattendedEnabled) clickId(hit::kUnattendedEnabled);
  enter(U"Xk#9pQ2m-ok");
  ASSERT_EQ(AppSettings().data.unattendedPassword, "Xk#9pQ2m-ok");
  platform::usePasswordDictionary("/nonexistent/quendix-test/cracklib_dict");
  enter(U"Vb7$wLq2-zr");
  frame();
  EXPECT_EQ(AppSettings().data.unattendedPassword, "Xk#9pQ2m-ok");
  EXPECT_EQ(canvas->textCalls(tx(Text::UnattendedPasswordNoDictionary, 1)).size(), 1u);
  EXPECT_TRUE(canvas->textCalls(tx(Text::UnattendedPasswordTooWeak, 1)).empty());
  platform::usePasswordDictionary("");
}

}  // namespace
}  // namespace quendix::ui
