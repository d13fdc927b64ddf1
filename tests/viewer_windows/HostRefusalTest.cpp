// A host that refuses to block its input or blank its screen answers with the request's type,
// "enable" false and its reason: the viewer's Remote menu then shows the item off, with the
// reason under it in the user's language.
#include <gtest/gtest.h>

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

// Holds just the fields the checks compare; an entry's own children are not copied.
struct RemoteItem {
  std::string label;
  int id = 0;
  bool checked = false;
  bool greyed = false;
};

// Flattens the Remote menu into a list, in menu order, so that an item and the line under it are
// neighbours. The menu is found by its label in either language, which lets the same helper serve
// both builds. A model with no such menu gives an empty list.
std::vector<RemoteItem> remoteMenu(const platform::gui::MenuModel& model) {
  std::vector<RemoteItem> items;
  for (const auto& entry : model.bar) {
    if (entry.label != "Remote" && entry.label != "Uzak") continue;
    for (const auto& item : entry.children) {
      items.push_back({item.label, item.id, item.checked, item.greyed});
    }
  }
  return items;
}

// The item with `id` and the line after it.
std::pair<RemoteItem, RemoteItem> itemAndNext(const std::vector<RemoteItem>& items, int id) {
  // The bound stops one short of the end because the pair needs a following line. An item standing
  // last is therefore reported as missing, and an empty list never enters the loop.
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    if (items[i].id == id) return {items[i], items[i + 1]};
  }
  // This failure does not stop the test, so the caller goes on with two default items: unticked,
  // not greyed and with id 0.
  ADD_FAILURE() << "no item " << id;
  return {};
}

class HostRefusalTest : public ::testing::Test {
 protected:
  HostRefusalTest() {
    deps_.clock = &clock_;
    deps_.adapters = &adapters_;
    controller_ = std::make_unique<viewer::ViewerController>(deps_);
    // Counts the calls of this slot. The tests compare the count before and after a message, since
    // the setters may move it too.
    controller_->slots.onInputPermission = [this](bool) { ++rebuilds_; };
  }

  // Builds the whole menu from the controller's present state, so it has to be called again after
  // each change; a model kept from earlier would still show the old tick.
  platform::gui::MenuModel menu(bool english) {
    MenuSnapshot base;
    base.english = english;
    // The reason is put into words while the menu is built. The language is captured by value, so
    // the callback does not depend on this call's parameter.
    base.refusalText = [english](const std::string& error) {
      return ui::hostRefusalText(error, english ? 1 : 0);
    };
    return buildViewerMenu(subViewerMenuSnapshot(base, controller_.get(), nullptr));
  }

  // The controller is given plain pointers to the clock and the adapters. They are declared before
  // it, so they are destroyed after it.
  platform::FakeClock clock_;
  platform::FakeNetworkAdapters adapters_;
  viewer::ViewerControllerDeps deps_;
  std::unique_ptr<viewer::ViewerController> controller_;
  int rebuilds_ = 0;
};

// Each case goes through a full round: both options on, a refusal of one of them, the menu in both
// languages, then the same option asked for again.
TEST_F(HostRefusalTest, ARefusalUnticksTheItemAndShowsTheReason) {
  const struct {
    const char* type;
    int id;
    const char* error;
    const char* english;
    const char* turkish;
  } cases[] = {
      {"blank-screen", menu_id::kBlankRemoteScreen, "the display cannot be blanked",
       "Refused by the host: its screen cannot be blanked",
       "Karşı taraf reddetti: ekranı kapatılamıyor"},
      {"block-input", menu_id::kBlockRemoteInput, "input not allowed",
       "Refused by the host: you have no input rights", "Karşı taraf reddetti: giriş izniniz yok"},
      {"blank-screen", menu_id::kBlankRemoteScreen, "input not allowed",
       "Refused by the host: you have no input rights", "Karşı taraf reddetti: giriş izniniz yok"},
      {"block-input", menu_id::kBlockRemoteInput, "the input cannot be blocked",
       "Refused by the host: its input cannot be blocked",
       "Karşı taraf reddetti: girişi engellenemiyor"},
      // Any other reason is shown as the host gave it, made printable.
      {"block-input", menu_id::kBlockRemoteInput, "odd\nreason", "Refused by the host (odd?reason)",
       "Karşı taraf reddetti (odd?reason)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + ": " + c.error);
    // Both options start on in every round. Without that, the check that the other option stays on
    // could not tell a kept choice from one that was never made.
    controller_->setBlockInput(true);
    controller_->setBlankScreen(true);
    auto [item, next] = itemAndNext(remoteMenu(menu(true)), c.id);
    ASSERT_TRUE(item.checked);
    // Taken after the two setters, so that only the refusal message can raise the count past it.
    const int before = rebuilds_;

    controller_->controlMessages().handle(
        json{{"type", c.type}, {"enable", false}, {"error", c.error}});
    EXPECT_GT(rebuilds_, before) << "the menus are rebuilt";
    const SettingsData settings = controller_->sessionSettings();
    const bool blockOn = settings.blockRemoteInput;
    const bool blankOn = settings.blankScreenDuringSession;
    // In a "blank-screen" case the id is not kBlockRemoteInput, so blocking is expected to stay on
    // while the check below expects blanking to be off; a "block-input" case is the reverse.
    EXPECT_EQ(blockOn, c.id != menu_id::kBlockRemoteInput) << "only the refused one goes off";
    EXPECT_EQ(blankOn, c.id != menu_id::kBlankRemoteScreen);

    for (bool english : {true, false}) {
      // One refusal is read twice, once per language, with no new message in between. This shows
      // that building a menu does not use the reason up.
      std::tie(item, next) = itemAndNext(remoteMenu(menu(english)), c.id);
      EXPECT_FALSE(item.checked);
      EXPECT_EQ(next.label, english ? c.english : c.turkish);
      EXPECT_EQ(next.id, 0) << "the reason carries no command";
      EXPECT_TRUE(next.greyed);
    }
    // Asked again, the item is on and the old reason is gone.
    if (c.id == menu_id::kBlockRemoteInput) {
      controller_->setBlockInput(true);
    } else {
      controller_->setBlankScreen(true);
    }
    std::tie(item, next) = itemAndNext(remoteMenu(menu(true)), c.id);
    EXPECT_TRUE(item.checked);
    // Only the label is compared, because the line after the item is now whatever the menu
    // normally has there.
    EXPECT_NE(next.label, c.english);
  }
}

// Only a refusal changes anything: an "enable" true, or a reply without the field, leaves the
// user's choice as it is; an oversized reason is cut.
TEST_F(HostRefusalTest, OnlyARefusalChangesTheState) {
  controller_->setBlankScreen(true);
  // The second message carries an error text but no "enable". An error alone must not be taken for
  // a refusal, and no refusal may be stored for it.
  for (const json& message : {json{{"type", "blank-screen"}, {"enable", true}},
                              json{{"type", "blank-screen"}, {"error", "x"}}}) {
    controller_->controlMessages().handle(message);
    EXPECT_TRUE(controller_->sessionSettings().blankScreenDuringSession) << message.dump();
    EXPECT_FALSE(controller_->controlMessages().hostRefusal().has_value());
  }
  controller_->controlMessages().handle(
      json{{"type", "blank-screen"}, {"enable", false}, {"error", std::string(5000, 'e')}});
  const auto refusal = controller_->controlMessages().hostRefusal();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->type, "blank-screen");
  // Equality, not an upper bound: the 5000 characters are cut to exactly the limit, not thrown
  // away. The refusal still takes effect, as the next check shows.
  EXPECT_EQ(refusal->error.size(), viewer::ControlMessageHandler::kMaxRefusalError);
  EXPECT_FALSE(controller_->sessionSettings().blankScreenDuringSession);
}

}  // namespace
}  // namespace quendix::viewer_windows
