// The Remote and Displays menus tell why the host refused, and only while it holds: both
// refusals of block input and blank screen stand side by side, a refusal for want of input
// rights goes when the host grants input again, one for the host's user's take-back goes when
// the host allows blocking again or the viewer asks anew, File Transfer withdrawn says so, and
// Match Display Resolution refused by the host's policy says so and stays clickable so that the
// next click asks again.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/NetworkAdapters.h"
#include "platform/fake/FakeClock.h"
#include "ui/Texts.h"
#include "viewer/ViewerController.h"
#include "viewer_windows/SessionMenu.h"
#include "viewer_windows/SubViewerSet.h"

namespace quendix::viewer_windows {
namespace {

using nlohmann::json;

// The labels of a popup of the bar, in order.
std::vector<std::string> popup(const platform::gui::MenuModel& model, const std::string& name) {
  std::vector<std::string> labels;
  for (const auto& entry : model.bar) {
    if (entry.label != name) continue;
    for (const auto& item : entry.children) labels.push_back(item.label);
  }
  return labels;
}

bool contains(const std::vector<std::string>& labels, const std::string& label) {
  for (const auto& l : labels) {
    if (l == label) return true;
  }
  return false;
}

class RefusalNoteTest : public ::testing::Test {
 protected:
  RefusalNoteTest() {
    deps_.clock = &clock_;
    deps_.adapters = &adapters_;
    controller_ = std::make_unique<viewer::ViewerController>(deps_);
  }

  std::vector<std::string> remoteMenu() {
    MenuSnapshot base;
    base.english = true;
    base.refusalText = [](const std::string& error) { return ui::hostRefusalText(error, 1); };
    return popup(buildViewerMenu(subViewerMenuSnapshot(base, controller_.get(), nullptr)),
                 "Remote");
  }
  void refuse(const char* type, const char* error) {
    controller_->controlMessages().handle(
        json{{"type", type}, {"enable", false}, {"error", error}});
  }

  platform::FakeClock clock_;
  platform::FakeNetworkAdapters adapters_;
  viewer::ViewerControllerDeps deps_;
  std::unique_ptr<viewer::ViewerController> controller_;
};

TEST_F(RefusalNoteTest, BothRefusalsAreShownAndAGrantEndsTheInputRightsOne) {
  const std::string noRights = "Refused by the host: you have no input rights";
  const std::string cannotBlank = "Refused by the host: its screen cannot be blanked";
  controller_->setBlockInput(true);
  controller_->setBlankScreen(true);
  refuse("block-input", "input not allowed");
  refuse("blank-screen", "the display cannot be blanked");
  std::vector<std::string> menu = remoteMenu();
  EXPECT_TRUE(contains(menu, noRights)) << "the first refusal is kept";
  EXPECT_TRUE(contains(menu, cannotBlank));

  // A second refusal of one type replaces only that type's.
  refuse("block-input", "input not allowed");
  menu = remoteMenu();
  EXPECT_EQ(std::count(menu.begin(), menu.end(), noRights), 1);
  EXPECT_TRUE(contains(menu, cannotBlank));

  // The host grants input again: the want of rights no longer holds; the other reason stays.
  controller_->controlMessages().handle(json{{"type", "input-control"}, {"granted", false}});
  EXPECT_TRUE(contains(remoteMenu(), noRights)) << "a refusal of input keeps the note";
  controller_->controlMessages().handle(json{{"type", "input-control"}, {"granted", true}});
  menu = remoteMenu();
  EXPECT_FALSE(contains(menu, noRights));
  EXPECT_TRUE(contains(menu, cannotBlank));
}

// The host's user took the input back (Ctrl+Alt+End): the note under each refused item holds
// only until the host allows blocking again, and a later request of the viewer's own is
// answered afresh, so a block the host carried out leaves no note behind its unblock.
TEST_F(RefusalNoteTest, ATakeBackNoteEndsWhenBlockingIsAllowedAgainOrAskedAnew) {
  const std::string tookBack = "Refused by the host (the host's user took the input back)";
  const std::string cannotBlank = "Refused by the host: its screen cannot be blanked";
  const auto notes = [&] {
    const std::vector<std::string> menu = remoteMenu();
    return std::count(menu.begin(), menu.end(), tookBack);
  };
  const auto override = [&](bool active, int holdMs) {
    controller_->controlMessages().handle(
        json{{"type", "host-local-input-override"}, {"active", active}, {"holdMs", holdMs}});
  };
  controller_->setBlockInput(true);
  controller_->setBlankScreen(true);
  override(true, 3000);
  clock_.advanceMs(3000);
  controller_->controlMessages().expireInputOverride();
  refuse("block-input", "the host's user took the input back");
  refuse("blank-screen", "the host's user took the input back");
  ASSERT_EQ(notes(), 2);

  // "Allow input block again" at the host: both notes go.
  override(false, 0);
  EXPECT_EQ(notes(), 0) << "the note outlived the host's allowing the block again";

  // Another reason is not the take-back's: blocking allowed again leaves it.
  refuse("blank-screen", "the display cannot be blanked");
  override(false, 0);
  EXPECT_TRUE(contains(remoteMenu(), cannotBlank));

  const struct {
    const char* type;
    void (viewer::ViewerController::*set)(bool);
  } requests[] = {{"block-input", &viewer::ViewerController::setBlockInput},
                  {"blank-screen", &viewer::ViewerController::setBlankScreen}};
  for (const auto& r : requests) {
    SCOPED_TRACE(r.type);
    refuse(r.type, "the host's user took the input back");
    ASSERT_EQ(notes(), 1);
    // The viewer asks again and the host carries it out (it answers only a refusal), then the
    // viewer ends it: no note of the earlier refusal comes back.
    (controller_.get()->*r.set)(true);
    (controller_.get()->*r.set)(false);
    EXPECT_EQ(notes(), 0) << "the note came back after a block carried out";
    // Refused again, the new answer is shown.
    (controller_.get()->*r.set)(true);
    refuse(r.type, "the host's user took the input back");
    EXPECT_EQ(notes(), 1);
    override(false, 0);
  }
}

// File Transfer greyed after the host withdrew it says why under it, as Block and Blank do, and
// only while it is withdrawn.
TEST_F(RefusalNoteTest, FileTransferWithdrawnSaysWhyUnderIt) {
  const std::string why = "The host does not allow file transfer";
  // A host that tells its permissions, as the service does.
  controller_->controlMessages().handle(
      json{{"type", "host-capabilities"}, {"capabilities", {{"initialPermissionBurst", true}}}});
  controller_->controlMessages().handle(
      json{{"type", "file-transfer-permission"}, {"enabled", true}});
  EXPECT_FALSE(contains(remoteMenu(), why));
  controller_->controlMessages().handle(
      json{{"type", "file-transfer-permission"}, {"enabled", false}});
  std::vector<std::string> menu = remoteMenu();
  const auto item = std::find(menu.begin(), menu.end(), "File Transfer");
  ASSERT_NE(item, menu.end());
  ASSERT_NE(item + 1, menu.end());
  EXPECT_EQ(*(item + 1), why);
  controller_->controlMessages().handle(
      json{{"type", "file-transfer-permission"}, {"enabled", true}});
  EXPECT_FALSE(contains(remoteMenu(), why));
}

TEST(ResolutionRefusalNote, PolicyRefusalShowsTheReasonAndLetsTheNextClickAskAgain) {
  const std::string reason = "Refused by the host: its user does not allow resolution changes";
  const struct {
    const char* name;
    const char* hostReason;
    bool owned;
    bool greyed;
    bool note;
  } cases[] = {
      {"refused by the host's policy", "host-policy-disabled", false, false, true},
      {"owned by another viewer", "host-policy-disabled", true, true, false},
      {"host cannot change it for another reason", "unsupported", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuSnapshot s;
    s.english = true;
    MenuSnapshot::Current current;
    current.currentWidth = 1920;
    current.resolutionReason = c.hostReason;
    if (c.owned) {
      current.resolutionEnabled = true;
      current.ownerViewerName = "Bob";
    }
    s.current = current;
    const auto model = buildViewerMenu(s);
    const auto& displays = model.bar.front().children;
    ASSERT_FALSE(displays.empty());
    const auto& item = displays.front();
    EXPECT_EQ(item.id, menu_id::kMatchResolution);
    EXPECT_EQ(item.greyed, c.greyed);
    const bool noted = displays.size() > 1 && displays[1].label == reason;
    EXPECT_EQ(noted, c.note);
    if (noted) {
      EXPECT_EQ(displays[1].id, 0) << "the reason carries no command";
      EXPECT_TRUE(displays[1].greyed);
    }
  }
}

// The host answers a match it could not carry out with "unsupported" or "failed": the item stays
// unticked and clickable, and the line under it says why, in the menu's language.
TEST(ResolutionRefusalNote, MatchTheHostCouldNotCarryOutSaysWhy) {
  const struct {
    const char* reason;
    const char* english;
    const char* turkish;
  } cases[] = {
      {"unsupported", "The host cannot switch its display to this resolution",
       "Karşı taraf ekranını bu çözünürlüğe geçiremiyor"},
      {"failed", "The host could not change its display resolution",
       "Karşı taraf ekran çözünürlüğünü değiştiremedi"},
  };
  // The session's state as the host's "resolution-state" leaves it.
  const auto displaysMenu = [](const char* reason, bool english, bool matched) {
    MenuSnapshot s;
    s.english = english;
    MenuSnapshot::Current current;
    current.currentWidth = matched ? 2560 : 1920;
    current.canControlResolution = true;
    current.canRestoreResolution = matched;
    current.ownerSession = matched;
    current.resolutionEnabled = matched;
    current.matchResolutionOn = matched;
    current.resolutionReason = reason;
    s.current = current;
    return buildViewerMenu(s).bar.front().children;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    for (bool english : {true, false}) {
      const auto displays = displaysMenu(c.reason, english, false);
      ASSERT_EQ(displays.size(), 2u);
      EXPECT_EQ(displays[0].id, menu_id::kMatchResolution);
      EXPECT_FALSE(displays[0].checked);
      EXPECT_FALSE(displays[0].greyed) << "the next click asks again";
      EXPECT_EQ(displays[1].label, english ? c.english : c.turkish);
      EXPECT_EQ(displays[1].id, 0) << "the reason carries no command";
      EXPECT_TRUE(displays[1].greyed);
    }
  }
  // Matched at last: no reason is left under the ticked item.
  const auto matched = displaysMenu("applied", true, true);
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_TRUE(matched[0].checked);
}

}  // namespace
}  // namespace quendix::viewer_windows
