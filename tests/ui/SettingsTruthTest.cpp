// What the Settings, Identity and Recent Connections pages tell the user: a server field left
// as it was announces nothing, Escape closes a dropdown, a file that is no picture is refused
// in words, a partner nobody has reported on is not drawn as offline, the folder picker starts
// at the folder the setting names, the picture picker where the last picture came from, and
// Auto-Record without a folder says that nothing is recorded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/AppSettings.h"
#include "ui/HitIds.h"
#include "ui/Palette.h"
#include "ui/Texts.h"
#include "ui/UiTestEnv.h"

namespace quendix::testing {
namespace {

namespace fs = std::filesystem;
namespace hit = ui::hit;
namespace pal = ui::palette;

class SettingsTruthTest : public UiTestEnv {};

TEST_F(SettingsTruthTest, OnlyAServerThatChangedIsAnnounced) {
  std::vector<std::string> urls;
  renderer->onServerChanged = [&](const std::string& url) { urls.push_back(url); };
  renderer->currentPage = 5;
  struct Case {
    const char* name;
    int field;
    std::u32string typed;  // typed after a Ctrl+A over the field's text; empty: nothing typed
    size_t announced;
  };
  const Case cases[] = {
      {"host clicked into and left", hit::kServerHostField, U"", 0},
      {"port clicked into and left", hit::kServerPortField, U"", 0},
      {"host typed over with the same name", hit::kServerHostField, U"", 0},
      {"port changed", hit::kServerPortField, U"8443", 1},
      {"port typed again as it now is", hit::kServerPortField, U"8443", 0},
      {"host changed", hit::kServerHostField, U"signal.example.org", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    urls.clear();
    clickId(c.field);
    ASSERT_EQ(renderer->focusedFieldId, c.field);
    if (!c.typed.empty()) {
      renderer->onChar(1);  // Ctrl+A, then the new text replaces the old
      type(c.typed);
    } else if (std::string(c.name).find("same name") != std::string::npos) {
      const std::string now = renderer->ui.serverHost;
      renderer->onChar(1);
      type(std::u32string(now.begin(), now.end()));
    }
    renderer->onChar(13);  // Return leaves the field
    EXPECT_EQ(renderer->focusedFieldId, -1);
    EXPECT_EQ(urls.size(), c.announced);
  }
  EXPECT_EQ(AppSettings().data.serverHost, "signal.example.org");
  EXPECT_EQ(AppSettings().data.serverPort, "8443");
}

TEST_F(SettingsTruthTest, EscapeClosesAnOpenDropdownAndNothingElse) {
  renderer->currentPage = 5;
  renderer->settingsScroll.offset = 800;  // the General card in view
  for (int dropdown : {hit::kLanguageDropdown, hit::kLoggingLevelDropdown}) {
    SCOPED_TRACE(dropdown);
    clickId(dropdown);
    ASSERT_EQ(renderer->openDropdownId, dropdown);
    const int english = renderer->english;
    const int level = renderer->ui.loggingLevel;
    renderer->onChar(27);
    EXPECT_EQ(renderer->openDropdownId, -1);
    EXPECT_EQ(renderer->english, english);
    EXPECT_EQ(renderer->ui.loggingLevel, level);
    EXPECT_EQ(renderer->currentPage, 5);
    EXPECT_EQ(renderer->settingsScroll.offset, 800);
    frame();
    EXPECT_EQ(hitById(hit::kDropdownItemFirst), nullptr) << "the list is still drawn";
  }
}

TEST_F(SettingsTruthTest, AFileThatIsNoPictureLeavesThePhotoAndSaysSo) {
  const fs::path picture = root_ / "me.png";
  fs::copy_file(std::string(std::getenv("QUENDIX_SOURCE_DIR")) + "/src/resources/logo.png",
                picture);
  const fs::path notes = root_ / "notes.png";  // named like a picture, holding text
  writeFile(notes, "shopping list\n");
  renderer->setEnglish(1);
  renderer->currentPage = 6;
  host.fileAnswer = picture.string();
  clickId(hit::kChooseProfilePicture);
  ASSERT_TRUE(renderer->profilePhoto.has_value());
  const std::string photoPath = renderer->appSettings.data.profilePicturePath;
  ASSERT_FALSE(photoPath.empty());

  host.fileAnswer = notes.string();
  clickId(hit::kChooseProfilePicture);
  EXPECT_TRUE(renderer->profilePhoto.has_value()) << "the photo in use was dropped";
  EXPECT_EQ(renderer->ui.profilePicturePath, photoPath);
  EXPECT_EQ(AppSettings().data.profilePicturePath, photoPath);
  EXPECT_TRUE(fs::exists(photoPath));
  for (int english : {1, 0}) {
    SCOPED_TRACE(english);
    renderer->setEnglish(english);
    frame();
    EXPECT_EQ(canvas->textCalls(ui::tx(ui::Text::NotAPicture, english)).size(), 1u);
  }
  // A real picture chosen next takes the place of the note.
  clock.advanceMs(5);
  host.fileAnswer = picture.string();
  clickId(hit::kChooseProfilePicture);
  frame();
  EXPECT_TRUE(canvas->textCalls(ui::tx(ui::Text::NotAPicture, 0)).empty());
  EXPECT_NE(renderer->ui.profilePicturePath, photoPath);
}

// The Identity page says when viewers of this computer see a new display name: the service
// announces the name it read at its start.
TEST_F(SettingsTruthTest, TheIdentityPageSaysWhenViewersSeeANewName) {
  renderer->currentPage = 6;
  for (int mode : {0, 1}) {
    renderer->ui.displayNameMode = mode;
    for (int english : {1, 0}) {
      SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(english));
      renderer->setEnglish(english);
      const auto calls =
          frame().textCalls(ui::tx(ui::Text::DisplayNameAfterServiceRestart, english));
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_GE(calls[0].rect.top, 537) << "inside the card, over its fields";
      EXPECT_LE(calls[0].rect.bottom, static_cast<float>(renderer->clientHeight - 34));
    }
  }
}

// The picture picker opens where the last picture came from, not at the documents folder each
// time; a cancelled pick changes nothing.
TEST_F(SettingsTruthTest, ThePicturePickerStartsWhereTheLastPictureCameFrom) {
  const fs::path folder = root_ / "photos" / "2026";
  fs::create_directories(folder);
  const fs::path picture = folder / "me.png";
  fs::copy_file(std::string(std::getenv("QUENDIX_SOURCE_DIR")) + "/src/resources/logo.png",
                picture);
  renderer->currentPage = 6;
  host.fileAnswer = picture.string();
  clickId(hit::kChooseProfilePicture);
  ASSERT_TRUE(renderer->profilePhoto.has_value());
  host.fileAnswer.reset();  // cancelled
  clickId(hit::kChooseProfilePicture);
  clickId(hit::kChooseProfilePicture);
  ASSERT_EQ(host.imagePickerStarts.size(), 3u);
  EXPECT_EQ(host.imagePickerStarts[0], "");
  EXPECT_EQ(host.imagePickerStarts[1], folder.string());
  EXPECT_EQ(host.imagePickerStarts[2], folder.string());
}

TEST_F(SettingsTruthTest, APartnerNobodyReportedOnIsNotDrawnOffline) {
  ConnectionRecord record;
  record.partnerId = "123456789";
  record.computerName = "Office";
  record.direction = "outgoing";
  record.timestamp = "2026-12-01T10:00:00Z";
  renderer->connectionHistory.addRecord(record);
  renderer->setEnglish(1);
  renderer->currentPage = 1;
  const float cw = (724 - 2 * 16.0f) / 3;
  const float cx = 248 + cw / 2;
  const RectF dot{cx + 17, 178, cx + 27, 188};
  struct Case {
    const char* name;
    std::optional<bool> presence;  // the result given before the frame; none: no result yet
    std::optional<platform::draw::Colour> colour;
  };
  const Case cases[] = {
      {"no presence result (viewer-only mode)", std::nullopt, std::nullopt},
      {"reported offline", false, pal::kTextMuted},
      {"reported online", true, pal::kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.presence) renderer->setPresence({{"123456789", *c.presence}});
    frame();
    const auto* drawn = canvas->find(Op::FillEllipse, dot);
    if (!c.colour) {
      EXPECT_EQ(drawn, nullptr) << "an unknown partner is drawn with a state";
    } else {
      ASSERT_NE(drawn, nullptr);
      EXPECT_EQ(drawn->colour, *c.colour);
    }
  }
}

TEST_F(SettingsTruthTest, TheRecordingFolderPickerStartsAtTheFolderSet) {
  renderer->ui.recordingSavePath = "/srv/recordings/quendix";
  renderer->currentPage = 5;
  host.folderAnswer = "/srv/elsewhere";
  frame();
  renderer->addClickRect(RectF{300, 300, 400, 320}, hit::kRecordingFolder);
  renderer->onMouseDown(350, 310);
  ASSERT_EQ(host.pickerStarts.size(), 1u);
  EXPECT_EQ(host.pickerStarts[0], "/srv/recordings/quendix");
  EXPECT_EQ(renderer->appSettings.data.recordingSavePath, "/srv/elsewhere");
}

// Auto-Record without a Save Path records nothing (the field's placeholder is no folder): the
// switch says so beside it, in both languages, until a folder is set or the switch is off.
TEST_F(SettingsTruthTest, AutoRecordWithoutAFolderSaysNothingIsRecorded) {
  renderer->currentPage = 5;
  renderer->settingsScroll.offset = 872;  // the Recording card in view
  const struct {
    bool on;
    const char* folder;
    bool said;
  } cases[] = {{true, "", true}, {true, "/srv/recordings", false}, {false, "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.on ? "on, " : "off, ") + "folder \"" + c.folder + "\"");
    renderer->ui.autoRecordSessions = c.on;
    renderer->ui.recordingSavePath = c.folder;
    for (int english : {1, 0}) {
      renderer->setEnglish(english);
      const std::string note = ui::tx(ui::Text::NoSavePathNothingRecorded, english);
      const auto calls = frame().textCalls(note);
      ASSERT_EQ(calls.size(), c.said ? 1u : 0u) << note;
      if (c.said) {
        EXPECT_EQ(calls[0].colour, pal::kWarning);
        const ui::HitRect* toggle = hitById(hit::kAutoRecord);
        ASSERT_NE(toggle, nullptr);
        EXPECT_LT(calls[0].rect.right, toggle->rect.left) << "not beside the switch";
        EXPECT_GT(calls[0].rect.bottom, toggle->rect.top);
        EXPECT_LT(calls[0].rect.top, toggle->rect.bottom);
      }
    }
  }
}

}  // namespace
}  // namespace quendix::testing
