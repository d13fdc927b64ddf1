// A SubViewer focused through its title bar takes the keyboard, every time: a session's viewer
// window and a further display's window under openbox on a private Xvfb, focus moved between
// them by clicks on their title bars, and a key typed in each reaching the host.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "PrivateOpenbox.h"
#include "SessionWindowsFixture.h"
#include "viewer_windows/SubViewer.h"
#include "viewer_windows/SubViewerSet.h"
#include "viewer_windows/ViewerWindow.h"

namespace quendix::app {
namespace {

using namespace std::chrono_literals;

const nlohmann::json kTwoDisplays = {{"type", "display-list"},
                                     {"displays", {{{"index", 0}}, {{"index", 1}}}}};
const nlohmann::json kActive = {
    {"type", "multimonitor-active"},
    {"mainDisplayIndex", 0},
    {"displays",
     {{{"displayIndex", 0}, {"logicalId", 0}, {"name", "MAIN"}, {"width", 1920}, {"height", 1080}},
      {{"displayIndex", 1},
       {"logicalId", 1},
       {"name", "SIDE"},
       {"width", 1280},
       {"height", 720}}}}};

class SubViewerFocusTest : public test::SessionWindowsFixture {
 protected:
  void SetUp() override {
    test::SessionWindowsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    openbox_ = std::make_unique<quendix::testing::PrivateOpenbox>(xvfb_.name());
    if (!openbox_->running()) GTEST_SKIP() << "openbox is not installed";
  }
  void TearDown() override {
    test::SessionWindowsFixture::TearDown();
    openbox_.reset();
  }

  int runWhilePumping(const std::string& command) {
    std::atomic<bool> finished{false};
    std::atomic<int> status{-1};
    std::thread runner([&] {
      status = std::system(("DISPLAY=" + xvfb_.name() + " timeout 60 " + command).c_str());
      finished = true;
    });
    (void)pumpUntil([&] { return finished.load(); }, 90s);
    runner.join();
    return status.load();
  }
  int keyDowns() {
    int count = 0;
    for (const std::string& text : peer().sentOn("input")) {
      if (nlohmann::json::parse(text).value("type", "") == "keydown") ++count;
    }
    return count;
  }
  // The title of the window that has the X server's keyboard focus.
  std::string focusedTitle() {
    std::string title;
    std::atomic<bool> finished{false};
    std::thread reader([&] {
      const std::string command =
          "DISPLAY=" + xvfb_.name() + " timeout 60 xdotool getwindowfocus getwindowname";
      if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256] = {};
        if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) title = buffer;
        (void)::pclose(pipe);
      }
      finished = true;
    });
    (void)pumpUntil([&] { return finished.load(); }, 90s);
    reader.join();
    while (!title.empty() && title.back() == '\n') title.pop_back();
    return title;
  }
  // A user's click (held a moment) on the middle of the title bar that openbox draws above
  // `window`, until the manager gave `window` the focus (again should a click come before the
  // frame is there). Then the window must take the keyboard from `other`: no second chance.
  bool focusByTitleBar(const platform::gui::Window& window, const platform::gui::Window& other) {
    bool focused = false;
    for (int attempt = 0; attempt < 3 && !focused; ++attempt) {
      const platform::gui::Window::Rect g = window.geometry();
      if (runWhilePumping("xdotool mousemove --sync " + std::to_string(g.x + g.width / 2) + " " +
                          std::to_string(g.y - 8) + " mousedown 1 sleep 0.12 mouseup 1") != 0) {
        return false;
      }
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!focused && std::chrono::steady_clock::now() < deadline) {
        focused = focusedTitle() == window.title();
      }
    }
    return focused &&
           pumpUntil([&] { return window.keyboardGrab() && !other.keyboardGrab(); }, 20s);
  }

  std::unique_ptr<quendix::testing::PrivateOpenbox> openbox_;
};

TEST_F(SubViewerFocusTest, ATitleBarClickGivesTheSubViewerTheKeyboardEveryTime) {
  viewer::ViewerController& c = *session_->controller;
  sessions_->handle(msg::VideoStarting{session_->id, 640, 480});
  ASSERT_TRUE(session_->viewerWindow);
  c.controlMessages().handle(kTwoDisplays);
  sessions_->toggleMultiMonitor(true);
  c.controlMessages().handle(kActive);
  viewer_windows::SubViewerSet& set = *sessions_->subViewers();
  ASSERT_TRUE(pumpUntil([&] { return set.snapshot()->size() == 1; }));
  std::shared_ptr<viewer_windows::SubViewer> sub = set.snapshot()->front();
  platform::gui::Window& primary = session_->viewerWindow->window();
  platform::gui::Window& side = *sub->window();
  // Both framed by the manager, apart from each other.
  primary.setPosition(40, 80);
  side.setPosition(900, 80);
  ASSERT_EQ(runWhilePumping("xdotool search --sync --onlyvisible --name ' - Screen 2$'"), 0);
  ASSERT_TRUE(pumpUntil([&] {
    return primary.geometry().x < 500 && primary.geometry().y >= 80 && side.geometry().x >= 900 &&
           side.geometry().y >= 80;
  })) << primary.geometry().x
      << "," << primary.geometry().y << " " << side.geometry().x << "," << side.geometry().y;

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(focusByTitleBar(primary, side)) << "the viewer window did not take the keyboard";
    EXPECT_TRUE(focusByTitleBar(side, primary)) << "the SubViewer did not take the keyboard";
    const int before = keyDowns();
    ASSERT_EQ(runWhilePumping("xdotool key a"), 0);
    EXPECT_TRUE(pumpUntil([&] { return keyDowns() > before; })) << "the key reached no one";
  }
}

}  // namespace
}  // namespace quendix::app
