#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "PrivateXvfb.h"
#include "TempDir.h"
#include "app/MainWindow.h"
#include "app/ViewerSessions.h"
#include "platform/gui/EventLoop.h"
#include "ui/UIRenderer.h"

namespace quendix::app {
namespace {

namespace fs = std::filesystem;

TEST(MainWindowHitTestTest, BordersCornersAndCaption) {
  struct Case {
    int x, y;
    HitCode code;
  };
  const Case cases[] = {
      {3, 3, HitCode::kTopLeft},      {996, 2, HitCode::kTopRight},
      {0, 797, HitCode::kBottomLeft}, {999, 799, HitCode::kBottomRight},
      {5, 400, HitCode::kLeft},       {994, 400, HitCode::kRight},
      {500, 5, HitCode::kTop},        {500, 794, HitCode::kBottom},
      {6, 6, HitCode::kCaption},      {200, 20, HitCode::kCaption},
      {861, 35, HitCode::kCaption},   {862, 20, HitCode::kClient},  // the window buttons
      {900, 20, HitCode::kClient},    {500, 36, HitCode::kClient},
      {500, 40, HitCode::kClient},    {993, 793, HitCode::kClient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(mainWindowHitTest(c.x, c.y, 1000, 800), c.code);
  }
  // The caption follows the width: the buttons' corner stays 138 pixels wide.
  EXPECT_EQ(mainWindowHitTest(1400, 20, 1600, 900), HitCode::kCaption);
  EXPECT_EQ(mainWindowHitTest(1462, 20, 1600, 900), HitCode::kClient);
}

// Mesa keeps some allocations for the life of the process, and SDL unloads the driver when it
// quits, after which LeakSanitizer can no longer name (and so suppress) it. Pinned here.
void keepGlDriverLoaded() {
  for (const char* library :
       {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
}

// A real main window on a display of its own, with its user folders in a temporary folder.
class MainWindowDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    root_ = temp_.path();
    for (const char* sub : {"home", "config", "state", "data", "cache", "machine"}) {
      fs::create_directories(root_ / sub);
    }
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("QUENDIX_MACHINE_DATA_DIR", (root_ / "machine").c_str(), 1);
    keepGlDriverLoaded();
    loop_ = platform::gui::EventLoop::create();
    ASSERT_NE(loop_, nullptr);
    window_ = MainWindow::create(*loop_, MainWindow::Options{});
    ASSERT_NE(window_, nullptr);
    window_->show();
  }

  void TearDown() override {
    window_.reset();
    loop_.reset();
  }

  // Runs the loop for `ms` of real time and returns the frames drawn meanwhile.
  int rendersOver(int ms) {
    const int before = window_->renderCount();
    loop_->setTimer(0x7E570001, std::chrono::milliseconds(ms), [this] { loop_->quit(0); });
    loop_->run();
    loop_->killTimer(0x7E570001);
    return window_->renderCount() - before;
  }

  testing::PrivateXvfb xvfb_;
  quendix::test::TempDir temp_{"qx-mainwindow"};
  fs::path root_;
  std::unique_ptr<platform::gui::EventLoop> loop_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowDisplayTest, AStillWindowDrawsOnlyWhenSomethingChangesOrATimerAsks) {
  // Showing the window draws it (once per expose and resize the server sends, which may come
  // late on a loaded machine); then nothing changes.
  int settling = 0;
  for (int second = 0; second < 10; ++second) {
    const int drawn = rendersOver(1000);
    settling += drawn;
    if (drawn == 0 && settling > 0) break;
  }
  EXPECT_GE(settling, 1);
  EXPECT_LE(settling, 4);
  EXPECT_EQ(rendersOver(5000), 0) << "a still window was drawn again";

  // The Connecting dialog's timer asks for one frame a second (its countdown).
  window_->ui()->showConnectingDialog("418027365");
  const int ticking = rendersOver(5000);
  EXPECT_GE(ticking, 4);
  EXPECT_LE(ticking, 7);

  // Closed again: still once more.
  window_->ui()->dismissConnectingDialog();
  (void)rendersOver(300);
  EXPECT_EQ(rendersOver(5000), 0);
}

TEST_F(MainWindowDisplayTest, ClosingRunsTheTeardownAndEndsTheLoopWithZero) {
  (void)rendersOver(300);
  window_->requestClose();
  EXPECT_EQ(loop_->run(), 0);
  EXPECT_EQ(window_->ui(), nullptr);
  EXPECT_EQ(window_->sessions(), nullptr);
}

// Without a frame from the window manager, the borders resize the window (never below
// 1000 × 800) and the caption moves it; the pointer is driven by xdotool on the private display.
TEST_F(MainWindowDisplayTest, BordersResizeAndTheCaptionMovesTheWindow) {
  (void)rendersOver(500);
  const std::string xdotool = "DISPLAY=" + xvfb_.name() + " xdotool ";
  const auto drag = [&](int x, int y, int dx, int dy) {
    ASSERT_EQ(std::system((xdotool + "search --name '^Quendix Viewer$' mousemove --window %1 " +
                           std::to_string(x) + " " + std::to_string(y) + " mousedown 1")
                              .c_str()),
              0);
    (void)rendersOver(300);
    ASSERT_EQ(std::system((xdotool + "mousemove_relative -- " + std::to_string(dx) + " " +
                           std::to_string(dy))
                              .c_str()),
              0);
    (void)rendersOver(300);
    ASSERT_EQ(std::system((xdotool + "mouseup 1").c_str()), 0);
    (void)rendersOver(300);
  };
  const platform::gui::Window::Rect start = window_->window().geometry();

  drag(997, 400, 150, 0);  // the right border
  platform::gui::Window::Rect now = window_->window().geometry();
  EXPECT_EQ(now.x, start.x);
  EXPECT_EQ(now.width, 1150);
  EXPECT_EQ(now.height, 800);
  EXPECT_EQ(window_->ui()->clientWidth, 1150);

  drag(2, 400, 300, 0);  // the left border inwards: stops at the minimum width
  now = window_->window().geometry();
  EXPECT_EQ(now.width, 1000);
  EXPECT_EQ(now.x, start.x + 150);

  drag(200, 20, 40, 30);  // the caption
  const platform::gui::Window::Rect moved = window_->window().geometry();
  EXPECT_EQ(moved.x, now.x + 40);
  EXPECT_EQ(moved.y, now.y + 30);
  EXPECT_EQ(moved.width, 1000);
}

TEST_F(MainWindowDisplayTest, VideoStartOpensOneViewerWindowAndClosingItEndsTheSession) {
  ui::UIRenderer& ui = *window_->ui();
  ui.ui.serverHost = "127.0.0.1";  // loopback only: port 1 refuses at once
  ui.ui.serverPort = "1";
  ui.setEnglish(1);
  ASSERT_TRUE(ui.onConnect);
  ui.onConnect("418027365");
  ViewerSessions& sessions = *window_->sessions();
  ASSERT_EQ(sessions.sessions().size(), 1u);
  const SessionId id = sessions.sessions().front()->id;

  window_->handle(msg::VideoStarting{id, 640, 480});
  ViewerSession* session = sessions.find(id);
  ASSERT_NE(session, nullptr);
  ASSERT_NE(session->viewerWindow, nullptr);
  EXPECT_NE(session->presentation, nullptr);
  EXPECT_FALSE(ui.connectingShown);
  EXPECT_EQ(ui.statusMessage, "Connected");
  EXPECT_EQ(ui.statusMessageKind, 1);
  EXPECT_EQ(sessions.pending(), 0u);
  EXPECT_EQ(sessions.current(), id);

  // A second start for the same session makes no second window.
  viewer_windows::ViewerWindow* first = session->viewerWindow.get();
  window_->handle(msg::VideoStarting{id, 800, 600});
  EXPECT_EQ(session->viewerWindow.get(), first);

  // The host's name reaches the window's title.
  window_->handle(msg::HostIdentity{id, "418027365", "Desk", ""});
  EXPECT_NE(first->window().title().find("Desk"), std::string::npos) << first->window().title();

  // Closing the viewer window hides it and posts its end; the session then goes.
  first->close();
  ASSERT_NE(sessions.find(id), nullptr);
  (void)rendersOver(300);
  EXPECT_EQ(sessions.find(id), nullptr);
  EXPECT_EQ(sessions.current(), 0u);
}

}  // namespace
}  // namespace quendix::app
