// The viewer window's title names the host from its first frame, also on the password path,
// where the host's name never comes (only the approval path's "waiting-approval" carries it):
// the name it had last time, the user's label for it, or its ID; the host's own name, once told,
// replaces it. Real windows on a private Xvfb; signaling and peer scripted.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "PrivateXvfb.h"
#include "app/ViewerSessions.h"
#include "foundation/AddressBook.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/NativeCursor.h"
#include "ui/FakeWindowHost.h"
#include "ui/UIRenderer.h"
#include "viewer/ViewerControllerTestSupport.h"
#include "viewer_windows/ViewerWindow.h"

namespace quendix::app {
namespace {

namespace fs = std::filesystem;

class SessionTitleTest : public viewer::test::ControllerFixture {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    for (const char* library :
         {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
      dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    }
    std::string pattern = (fs::temp_directory_path() / "qx-title-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* sub : {"home", "config", "state", "data", "cache", "machine"}) {
      fs::create_directories(root_ / sub);
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("QUENDIX_MACHINE_DATA_DIR", (root_ / "machine").c_str(), 1);
    std::string error;
    loop_ = platform::gui::EventLoop::create(&error, platform::systemClock());
    ASSERT_NE(loop_, nullptr) << error;
    cursors_ = platform::gui::CursorFactory::create();
    ui_ = std::make_unique<ui::UIRenderer>(host_, clock);
    ui_->init(1000, 800);
    ui_->setEnglish(1);
    ui_->ui.serverHost = "127.0.0.1";  // loopback only; the links are scripted anyway
    ui_->ui.serverPort = "1";
    sessions_ = std::make_unique<ViewerSessions>(
        loop_.get(), ui_.get(), clock, MainMessagePoster{}, [this] { return makeController(); },
        cursors_.get());
  }
  void TearDown() override {
    sessions_.reset();
    ui_.reset();
    cursors_.reset();
    loop_.reset();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  // Connects to `partnerId` through the password path and opens its window; the window's title.
  std::string titleOnThePasswordPath(const std::string& partnerId) {
    clock.advanceMs(3000);  // past the start debounce
    sessions_->startViewerSession(partnerId);
    ViewerSession& session = *sessions_->sessions().back();
    sig().fire("open");
    sig().fire("room-joined", {{"type", "room-joined"}, {"sessionId", "s1"}, {"role", "viewer"}});
    sig().fire("password-required", {{"type", "password-required"}});
    sessions_->handle(msg::VideoStarting{session.id, 640, 480});
    if (!session.viewerWindow) return "(no window)";
    return session.viewerWindow->window().title();
  }

  quendix::testing::PrivateXvfb xvfb_;
  fs::path root_;
  std::unique_ptr<platform::gui::EventLoop> loop_;
  std::unique_ptr<platform::gui::CursorFactory> cursors_;
  testing::FakeWindowHost host_;
  std::unique_ptr<ui::UIRenderer> ui_;
  std::unique_ptr<ViewerSessions> sessions_;
};

TEST_F(SessionTitleTest, ThePasswordPathTitleNamesTheHost) {
  ConnectionRecord earlier;
  earlier.partnerId = "418027365";
  earlier.computerName = "OFFICE-PC";
  earlier.direction = "outgoing";
  earlier.durationSec = 60;
  earlier.timestamp = "2026-12-01T10:00:00Z";
  ui_->connectionHistory.addRecord(earlier);
  {
    AddressBook book;
    ASSERT_TRUE(book.add({"Lab Box", "555123456", ""}));
    ASSERT_TRUE(book.add({"Desk", "418027365", ""}));
  }
  // The name it had last time, before the user's label; the label; else the ID.
  EXPECT_EQ(titleOnThePasswordPath("418027365"), "Quendix Viewer - OFFICE-PC - Screen 1");
  EXPECT_EQ(titleOnThePasswordPath("555123456"), "Quendix Viewer - Lab Box - Screen 1");
  EXPECT_EQ(titleOnThePasswordPath("777888999"), "Quendix Viewer - 777888999 - Screen 1");

  // The host's own name, once it tells it, replaces what was known.
  ViewerSession& last = *sessions_->sessions().back();
  sessions_->handle(msg::HostIdentity{last.id, "777888999", "LAB-7", ""});
  EXPECT_EQ(last.viewerWindow->window().title(), "Quendix Viewer - LAB-7 - Screen 1");
}

}  // namespace
}  // namespace quendix::app
