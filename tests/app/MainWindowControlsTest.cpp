// The main window's own controls as a user meets them: copy and paste through the display's
// clipboard, minimise and maximise, a connection request that brings the window back, update
// offers, the advertisement picture's rounded corners, and the recording folder's picker
// opening at the folder set.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "MainWindowFixture.h"
#include "platform/draw/CairoCanvas.h"
#include "platform/draw/FontSystem.h"
#include "platform/draw/ImageCodec.h"
#include "ui/HitIds.h"
#include "ui/UIRenderer.h"

namespace quendix::app::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kUrgencyHint = 1u << 8;  // WM_HINTS flags

// The centre of the last frame's hit rectangle `id`; false when the frame has none.
bool centreOf(const ui::UIRenderer& ui, int id, int& x, int& y) {
  for (const ui::HitRect& hit : ui.hitRects()) {
    if (hit.id != id) continue;
    x = static_cast<int>((hit.rect.left + hit.rect.right) / 2);
    y = static_cast<int>((hit.rect.top + hit.rect.bottom) / 2);
    return true;
  }
  return false;
}

class MainWindowControlsTest : public MainWindowFixture {
 protected:
  // Draws a frame and clicks hit rectangle `id` as the mouse would.
  bool click(int id) {
    ui::UIRenderer& ui = *window_->ui();
    ui.invalidate();
    // Drawn since, however long a busy machine takes; then the control is on the page.
    (void)pumpUntil([&] { return !ui.needsRender(); }, kEventWait);
    int x = 0, y = 0;
    if (!pumpUntil([&] { return centreOf(ui, id, x, y); }, kEventWait)) return false;
    ui.onMouseMove(x, y);
    ui.onMouseDown(x, y);
    ui.onMouseUp(x, y);
    return true;
  }
  // Runs a command on the test's display on another thread while the loop runs.
  int runWhilePumping(const std::string& command) {
    std::atomic<bool> finished{false};
    std::atomic<int> status{-1};
    std::thread runner([&] {
      status = std::system(("DISPLAY=" + xvfb_.name() + " " + command).c_str());
      finished = true;
    });
    (void)pumpUntil([&] { return finished.load(); }, 20s);
    runner.join();
    return status.load();
  }
  // Another program's text on the clipboard. xclip hands the selection to a process of its own
  // that takes it a moment later: the text is read back before it counts as set.
  bool setClipboard(const std::string& text) {
    if (runWhilePumping("printf '" + text + "' | xclip -selection clipboard -i") != 0) return false;
    for (int i = 0; i < 100; ++i) {
      if (runWhilePumping("xclip -selection clipboard -o | grep -qxF '" + text + "'") == 0) {
        return true;
      }
      pump(50);
    }
    return false;
  }
};

TEST_F(MainWindowControlsTest, CopyPutsTheOwnIdOnTheClipboardAndCtrlVPastesIntoTheFields) {
  ui::UIRenderer& ui = *window_->ui();
  ui.setOwnId("418027365");
  ASSERT_TRUE(click(ui::hit::kCopyOwnId));
  EXPECT_GT(ui.idCopiedUntil, 0) << "the button shows Copied! only after a successful copy";
  // The reader gets the text from this window, which answers only while the loop runs: the
  // loop runs until the reader is done.
  std::string copied;
  std::atomic<bool> read{false};
  std::thread reader([&] {
    copied = firstLineOf("xclip -selection clipboard -o");
    read = true;
  });
  (void)pumpUntil([&] { return read.load(); }, kEventWait);
  reader.join();
  EXPECT_EQ(copied, "418027365");

  // Another program's text pastes into the partner ID field (digits only) ...
  ASSERT_TRUE(setClipboard("555 666 777"));
  ui.remoteIdInput.clear();
  ui.focusedFieldId = ui::hit::kPartnerIdField;
  ui.onChar(22);
  EXPECT_EQ(ui.remoteIdInput, "555666777");

  // ... and as it stands into the password prompt.
  ASSERT_TRUE(setClipboard("S3cret!"));
  ui.showConnectingDialog("555666777");
  ui.showPasswordPrompt();
  ui.onChar(22);
  EXPECT_EQ(ui.passwordInput, "S3cret!");
  ui.dismissConnectingDialog();
}

// There is no window manager on the test's display: the test plays its part, hiding the window
// when asked to iconify it, as a window manager does.
TEST_F(MainWindowControlsTest, MinimiseIconifiesAndAConnectionRequestBringsTheWindowBack) {
  RootWatcher wm(xvfb_.name());
  ASSERT_TRUE(wm.ok());
  const xcb_window_t id = mainWindowId();
  ASSERT_NE(id, 0u);
  const xcb_atom_t changeState = wm.atom("WM_CHANGE_STATE");
  const xcb_atom_t activeWindow = wm.atom("_NET_ACTIVE_WINDOW");

  ASSERT_TRUE(click(ui::hit::kMinimize));
  constexpr uint32_t kIconicState = 3;
  ASSERT_TRUE(pumpUntil(
      [&] {
        return wm.received(id, changeState, [](auto& m) { return m.data[0] == kIconicState; });
      },
      kEventWait))
      << "the minimise button asks the window manager to iconify the window";
  const xcb_atom_t netWmState = wm.atom("_NET_WM_STATE");
  const xcb_atom_t hidden = wm.atom("_NET_WM_STATE_HIDDEN");
  xcb_unmap_window(wm.connection(), id);
  xcb_change_property(wm.connection(), XCB_PROP_MODE_REPLACE, id, netWmState, XCB_ATOM_ATOM, 32, 1,
                      &hidden);
  xcb_flush(wm.connection());
  ASSERT_TRUE(pumpUntil([&] { return window_->isMinimized(); }, kEventWait));

  // A viewer asks to connect: the window comes back, to the front, and asks for attention.
  bool urgent = false;
  bool mapped = false;
  window_->ui()->showApprovalDialog("Ayşe", "", ui::AdInfo{});
  EXPECT_TRUE(pumpUntil(
      [&] {
        urgent = urgent || (wm.wmHintFlags(id) & kUrgencyHint) != 0;
        if (!mapped && wm.viewable(id)) {
          // Mapped again: the window manager's part is to say it is no longer hidden.
          mapped = true;
          xcb_change_property(wm.connection(), XCB_PROP_MODE_REPLACE, id, netWmState, XCB_ATOM_ATOM,
                              32, 0, nullptr);
          xcb_flush(wm.connection());
        }
        return urgent && mapped && !window_->isMinimized();
      },
      kEventWait))
      << "urgent " << urgent << " mapped " << mapped;
  EXPECT_TRUE(wm.received(id, activeWindow)) << "the window asks to be raised and activated";
  window_->ui()->dismissApprovalDialog();
}

TEST_F(MainWindowControlsTest, MaximiseCoversTheWorkAreaAndLeavesThePanelsVisible) {
  RootWatcher wm(xvfb_.name());
  ASSERT_TRUE(wm.ok());
  // A desktop with a 40-pixel panel at the top and a 32-pixel one at the bottom.
  const uint32_t workArea[] = {0, 40, 1920, 1008};
  xcb_change_property(wm.connection(), XCB_PROP_MODE_REPLACE, wm.root(), wm.atom("_NET_WORKAREA"),
                      XCB_ATOM_CARDINAL, 32, 4, workArea);
  xcb_flush(wm.connection());
  pump(100);
  const platform::gui::Window::Rect before = window_->window().geometry();

  ASSERT_TRUE(click(ui::hit::kMaximize));
  EXPECT_TRUE(window_->isMaximized());
  ASSERT_TRUE(pumpUntil([&] { return window_->window().geometry().height == 1008; }, kEventWait));
  const platform::gui::Window::Rect maximised = window_->window().geometry();
  EXPECT_EQ(maximised.x, 0);
  EXPECT_EQ(maximised.y, 40);
  EXPECT_EQ(maximised.width, 1920);

  ASSERT_TRUE(click(ui::hit::kMaximize));
  EXPECT_FALSE(window_->isMaximized());
  ASSERT_TRUE(pumpUntil(
      [&] { return window_->window().geometry().height == before.height; }, kEventWait));
  EXPECT_EQ(window_->window().geometry().x, before.x);
  EXPECT_EQ(window_->window().geometry().y, before.y);
}

// The recording folder's picker opens at the folder the setting names: Return there answers
// with it, and the setting stays as it was.
TEST_F(MainWindowControlsTest, TheRecordingFolderPickerStartsAtTheFolderSet) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
  const fs::path set = root_ / "recordings" / "mine";
  fs::create_directories(set);
  fs::create_directories(root_ / "home" / "Documents");
  ui::UIRenderer& ui = *window_->ui();
  ui.ui.recordingSavePath = set.string();
  ui.currentPage = 5;  // Settings, scrolled down to the recording folder
  int x = 0, y = 0;
  for (int turn = 0; turn < 20 && !centreOf(ui, ui::hit::kRecordingFolder, x, y); ++turn) {
    ui.onMouseWheel(-120);
    (void)pumpUntil([&] { return !ui.needsRender(); }, kEventWait);
  }

  // The picker takes the keyboard and Return, on a thread of its own while the picker's loop
  // runs.
  std::atomic<int> status{-1};
  std::jthread driver([&] {
    const std::string xdotool = "DISPLAY=" + xvfb_.name() + " timeout 60 xdotool ";
    status = std::system((xdotool +
                          "search --sync --onlyvisible --name '^Select Recording Folder$' "
                          "windowfocus --sync %1 && " +
                          xdotool + "key Return")
                             .c_str());
  });
  ASSERT_TRUE(click(ui::hit::kRecordingFolder));
  driver.join();
  ASSERT_EQ(status.load(), 0) << "the picker did not appear";
  EXPECT_EQ(ui.ui.recordingSavePath, set.string());
}

TEST_F(MainWindowControlsTest, TheAdvertisementPictureHasRoundedCorners) {
  // A plain red picture exactly the size of the picture box.
  platform::draw::CairoCanvas red(nullptr, 364, 120);
  red.clear(platform::draw::Colour::fromHex(0xFF0000));
  const std::string path = (root_ / "ad.png").string();
  ASSERT_TRUE(platform::draw::writePng(red.snapshot(), path));
  std::ifstream file(path, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(png.size());
  std::memcpy(bytes.data(), png.data(), png.size());

  ui::UIRenderer& ui = *window_->ui();
  ui::AdInfo ad;
  ad.id = "ad-7";
  ad.title = "Offer";
  ad.clickUrl = "https://ads.example.invalid/7";
  ad.durationSec = 5;
  ui.onAdEvent = nullptr;  // nothing leaves the machine
  ui.showApprovalDialog("Ayşe", "", ad);
  ui.onAdImageDownloaded(ui.adRequestSeq, std::move(bytes));
  ASSERT_TRUE(ui.adImageReady);

  auto fonts = platform::draw::FontSystem::create();
  platform::draw::CairoCanvas canvas(fonts.get(), ui.clientWidth, ui.clientHeight);
  ui.invalidate();
  ui.render(canvas);
  int cx = 0, cy = 0;
  ASSERT_TRUE(centreOf(ui, ui::hit::kAdOrViewSwitch, cx, cy));
  const ui::HitRect* box = nullptr;
  for (const ui::HitRect& hit : ui.hitRects()) {
    if (hit.id == ui::hit::kAdOrViewSwitch) box = &hit;
  }
  ASSERT_NE(box, nullptr);
  const uint8_t* pixels = canvas.pixels();
  const auto isRed = [&](float x, float y) {
    const uint8_t* p = pixels + static_cast<int>(y) * canvas.stride() + static_cast<int>(x) * 4;
    return p[2] > 200 && p[1] < 60 && p[0] < 60;  // B, G, R, A in memory
  };
  const float left = box->rect.left, top = box->rect.top;
  const float right = box->rect.right, bottom = box->rect.bottom;
  EXPECT_TRUE(isRed(cx, cy));
  EXPECT_TRUE(isRed(left + 1, (top + bottom) / 2)) << "the straight edges reach the box";
  EXPECT_TRUE(isRed((left + right) / 2, top + 1));
  EXPECT_TRUE(isRed(left + 8, top + 8)) << "inside the corner's arc";
  for (const auto& [x, y] : {std::pair{left + 1, top + 1}, std::pair{right - 2, top + 1},
                             std::pair{left + 1, bottom - 2}, std::pair{right - 2, bottom - 2}}) {
    EXPECT_FALSE(isRed(x, y)) << "the corner at " << x << "," << y << " is cut round";
  }
  ui.dismissApprovalDialog();
}

TEST(UpdateOfferNoticeTest, MandatoryOffersInstallAndOptionalOnesAnnounceVersionAndBuild) {
  struct Case {
    bool mandatory;
    bool english;
    const char* message;
    const char* title;
  };
  const Case cases[] = {
      {true, true, "A mandatory update is required. The update will now be installed.",
       "Quendix Viewer Update"},
      {true, false, "Zorunlu bir güncelleme mevcut. Devam etmek için güncelleme yapılacaktır.",
       "Quendix Viewer Güncellemesi"},
      {false, true, "A new version is available. Please update.\n\n2.4.1 (Build 612)",
       "Quendix Viewer Update"},
      {false, false, "Yeni bir sürüm mevcut. Lütfen güncelleyin.\n\n2.4.1 (Build 612)",
       "Quendix Viewer Güncellemesi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mandatory ? "mandatory " : "optional ") +
                 (c.english ? "English" : "Turkish"));
    UpdateInfo info;
    info.version = "2.4.1";
    info.buildNumber = 612;
    info.mandatory = c.mandatory;
    const UpdateOfferNotice notice = updateOfferNotice(info, c.english);
    EXPECT_EQ(notice.box.message, c.message);
    EXPECT_EQ(notice.box.title, c.title);
    EXPECT_EQ(notice.box.warning, c.mandatory);
    EXPECT_EQ(notice.startDownload, c.mandatory);
    EXPECT_EQ(notice.showUpdatesPage, !c.mandatory);
    ASSERT_EQ(notice.box.buttons.size(), 1u);
  }
}

}  // namespace
}  // namespace quendix::app::test
