/*
 * Drives one controller through a fake clipboard and a recording channel, with no peer connected:
 * host text must reach the clipboard and the callback while sync is on, must be ignored once it is
 * off, and nothing may be sent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake/FakeClipboard.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer {
namespace {

using json = nlohmann::json;

TEST(ViewerClipboardTest, ControllerAppliesHostTextsThroughItsSwitch) {
  ViewerController controller;
  auto clipboard = std::make_shared<platform::FakeClipboard>();
  controller.setClipboard(clipboard);
  std::vector<json> sent;
  // Records each message handed over, so an empty `sent` later shows the controller never called
  // the channel.
  controller.setClipboardChannel([&](const json& m) {
    sent.push_back(m);
    return true;
  });
  std::vector<std::string> delivered;
  controller.slots.onClipboardText = [&](const std::string& t) { delivered.push_back(t); };
  controller.resetClipboardForConnect(true);
  EXPECT_TRUE(controller.clipboardSyncEnabled());

  controller.onClipboardSyncMessage(json{{"type", "clipboard-sync"}, {"content", "from host"}});
  EXPECT_EQ(clipboard->text(), "from host");
  // Comparing the whole vector also fails on a second delivery of the same text.
  EXPECT_EQ(delivered, std::vector<std::string>{"from host"});

  controller.startClipboardWatcher();
  // Not connected: a local copy is dropped, not parked.
  clipboard->setText("local");
  EXPECT_TRUE(sent.empty());

  controller.setClipboardSync(false);
  controller.onClipboardSyncMessage(json{{"type", "clipboard-sync"}, {"content", "skipped"}});
  // Still the earlier local copy: with sync off, "skipped" must not overwrite it.
  EXPECT_EQ(clipboard->text(), "local");
  EXPECT_FALSE(controller.clipboardSyncEnabled());
  // No peer yet: no state is sent.
  controller.onClipboardChannelOpen();
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace quendix::viewer
