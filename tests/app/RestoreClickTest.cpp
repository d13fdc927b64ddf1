// The first click after the main window comes back from minimised acts, under a real window
// manager (openbox on a private Xvfb), driven by xdotool as a user's pointer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "MainWindowFixture.h"
#include "PrivateOpenbox.h"
#include "ui/UIRenderer.h"

namespace quendix::app::test {
namespace {

using namespace std::chrono_literals;

class RestoreClickTest : public MainWindowFixture {
 protected:
  void SetUp() override {
    if (!openbox_.running()) GTEST_SKIP() << "openbox could not be started";
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
    MainWindowFixture::SetUp();
  }
  // Runs the xdotool `command` on a thread of its own while the loop runs; true when it
  // succeeded (within a minute).
  bool xdotool(const std::string& command) {
    std::atomic<int> rc{-1};
    std::atomic<bool> done{false};
    std::jthread runner([&] {
      rc = std::system(("DISPLAY=" + xvfb_.name() + " timeout 60 xdotool " + command).c_str());
      done = true;
    });
    (void)pumpUntil([&] { return done.load(); }, 90s);
    runner.join();
    return rc.load() == 0;
  }
  // A click on the sidebar's entry of `page`, at the window's own coordinates.
  bool clickPage(int page) {
    static constexpr int kSidebarY[] = {136, 180, 224, 268, 312, 356};
    return xdotool("mousemove --window " + std::to_string(mainWindowId()) + " 110 " +
                   std::to_string(kSidebarY[page]) + " click 1");
  }

  testing::PrivateOpenbox openbox_{xvfb_.name()};
};

TEST_F(RestoreClickTest, TheFirstClickAfterARestoreActs) {
  ASSERT_TRUE(xdotool("search --sync --onlyvisible --name '^Quendix Viewer$'"));
  ASSERT_TRUE(clickPage(2));
  ASSERT_TRUE(pumpUntil([&] { return window_->ui()->currentPage == 2; }, kEventWait))
      << "a click before any minimise did not act";
  const std::string id = std::to_string(mainWindowId());
  // Minimised by the window manager, and by the window's own button in its caption (which
  // acts on the press: the window is gone before the button comes up).
  const struct {
    const char* minimise;
    const char* restore;
  } ways[] = {
      {"windowminimize --sync %ID", "windowactivate --sync %ID"},
      {"windowminimize --sync %ID", "windowmap --sync %ID"},
      {"mousemove --window %ID 885 18 click 1", "windowactivate --sync %ID"},
      // A press held as a hand holds it: the button comes up after the window is gone.
      {"mousemove --window %ID 885 18 mousedown 1 sleep 0.5 mouseup 1",
       "windowactivate --sync %ID"},
  };
  for (const auto& way : ways) {
    auto withId = [&](std::string command) {
      for (size_t at; (at = command.find("%ID")) != std::string::npos;) {
        command.replace(at, 3, id);
      }
      return command;
    };
    SCOPED_TRACE(std::string(way.minimise) + " / " + way.restore);
    const int before = window_->ui()->currentPage;
    const int next = before == 2 ? 3 : 2;
    ASSERT_TRUE(xdotool(withId(way.minimise)));
    ASSERT_TRUE(pumpUntil([&] { return window_->isMinimized(); }, kEventWait))
        << "the window never learnt it was minimised";
    ASSERT_TRUE(xdotool(withId(way.restore)));
    ASSERT_TRUE(pumpUntil([&] { return !window_->isMinimized(); }, kEventWait))
        << "the window never learnt it was restored";
    ASSERT_TRUE(clickPage(next));
    EXPECT_TRUE(pumpUntil([&] { return window_->ui()->currentPage == next; }, 10s))
        << "the first click after the restore was lost";
  }
}

}  // namespace
}  // namespace quendix::app::test
