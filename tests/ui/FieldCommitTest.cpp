// A settings field's text is kept however the user leaves the field: it reaches settings.json
// and the application hears of it (which passes it on to the host service).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/AppSettings.h"
#include "ui/HitIds.h"
#include "ui/UiTestEnv.h"

namespace quendix::testing {
namespace {

namespace hit = ui::hit;

// One settings field under test: where it is shown, which hit id focuses it and which setting
// holds its text.
struct Field {
  const char* name;
  int page;
  int id;
  // A pointer to member lets one loop clear the setting in the renderer and later read the same
  // setting from a separate AppSettings object.
  std::string SettingsData::*member;
};

struct WayOut {
  const char* name;
  std::function<void()> leave;
};

class FieldCommitTest : public UiTestEnv {};

TEST_F(FieldCommitTest, EveryWayOutOfASettingsFieldSavesIt) {
  const Field fields[] = {
      {"IP whitelist", 4, hit::kIpWhitelistField, &SettingsData::ipWhitelist},
      {"server host", 5, hit::kServerHostField, &SettingsData::serverHost},
      {"nickname", 6, hit::kNicknameField, &SettingsData::nickname},
  };
  // The lambdas look up the renderer when they are called, so they act on the one makeRenderer()
  // has just set up for the round.
  const WayOut ways[] = {
      {"a click on an empty spot", [&] { click(600, 30); }},  // the title bar's middle
      {"Return", [&] { renderer->onChar(13); }},
      {"LF", [&] { renderer->onChar(10); }},
      {"the sidebar", [&] { clickId(hit::kNavFirst + 2); }},
      {"a page switch by the application", [&] { renderer->showPage(0); }},
      {"the window closing", [&] { renderer->commitFocusedField(); }},
  };
  int n = 0;
  for (const Field& field : fields) {
    for (const WayOut& way : ways) {
      SCOPED_TRACE(std::string(field.name) + " left by " + way.name);
      makeRenderer();
      renderer->ui.displayNameMode = 1;  // the nickname field is drawn in nickname mode
      int saved = 0;
      std::vector<std::string> urls;
      renderer->onSettingsSaved = [&] { ++saved; };
      renderer->onServerChanged = [&](const std::string& url) { urls.push_back(url); };
      renderer->currentPage = field.page;
      clickId(field.id);
      ASSERT_EQ(renderer->focusedFieldId, field.id);
      const std::string typed = "10.0.0." + std::to_string(++n);
      // Emptied after the click has focused the field, so the typed text is the whole value and
      // not an addition to a default.
      renderer->ui.*field.member = "";
      type(std::u32string(typed.begin(), typed.end()));
      way.leave();
      EXPECT_EQ(renderer->focusedFieldId, -1);
      EXPECT_GE(saved, 1) << "the application was not told";
      // Reads through a new AppSettings object; renderer->ui would hold the text even if nothing
      // had been written.
      EXPECT_EQ(AppSettings().data.*field.member, typed) << "settings.json";
      if (field.id == hit::kServerHostField) {
        EXPECT_FALSE(urls.empty()) << "the new server was not announced";
        if (!urls.empty()) {
          EXPECT_NE(urls.back().find("://" + typed + ":"), std::string::npos) << urls.back();
        }
      }
    }
  }
}

TEST_F(FieldCommitTest, TabBetweenServerHostAndPortSavesTheFieldLeft) {
  int saved = 0;
  renderer->onSettingsSaved = [&] { ++saved; };
  renderer->currentPage = 5;
  clickId(hit::kServerHostField);
  type(U"x");
  renderer->onChar(9);
  EXPECT_EQ(renderer->focusedFieldId, hit::kServerPortField);
  EXPECT_EQ(saved, 1);
  // The field was not emptied before typing, so the file is compared with the renderer's value and
  // not with "x".
  EXPECT_EQ(AppSettings().data.serverHost, renderer->ui.serverHost);
}

TEST_F(FieldCommitTest, LeavingAFieldThatSavesNothingSavesNothing) {
  int saved = 0;
  renderer->onSettingsSaved = [&] { ++saved; };
  clickId(hit::kPartnerIdField);  // the Dashboard's partner ID is no setting
  type(U"123");
  // Leaves the field through the sidebar. The explicit commit that follows then runs with no field
  // focused and must also save nothing.
  clickId(hit::kNavFirst + 1);
  renderer->commitFocusedField();  // nothing focused any more
  EXPECT_EQ(saved, 0);
  EXPECT_EQ(renderer->remoteIdInput, "123");
}

}  // namespace
}  // namespace quendix::testing
