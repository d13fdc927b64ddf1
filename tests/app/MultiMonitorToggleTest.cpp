// The Settings switch "multiMonitorSeparate" during a session: the main window installs the
// renderer's slot so a click on the switch reaches the SubViewer windows, and the sessions ask
// the host for the further displays or cancel them (closing their windows) for the current
// session, over its scripted peer.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MainWindowFixture.h"
#include "PrivateXvfb.h"
#include "SessionWindowsFixture.h"
#include "app/ViewerSessions.h"
#include "foundation/Logger.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/NativeCursor.h"
#include "ui/HitIds.h"
#include "ui/UIRenderer.h"
#include "viewer/ViewerControllerTestSupport.h"

namespace quendix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The log's lines while it lives.
class LogLines {
 public:
  LogLines() {
    Logger::instance().setLevel(2);
    Logger::instance().setTestSink([this](int, std::string_view, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  ~LogLines() {
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
  }
  bool has(const std::string& part) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

const nlohmann::json kTwoDisplays = {
    {"type", "display-list"}, {"displays", {{{"index", 0}}, {{"index", 1}}}}};
const nlohmann::json kOneDisplay = {{"type", "display-list"}, {"displays", {{{"index", 0}}}}};

const nlohmann::json kActive = {{"type", "multimonitor-active"},
                                {"mainDisplayIndex", 0},
                                {"displays",
                                 {{{"displayIndex", 0},
                                   {"logicalId", 0},
                                   {"name", "MAIN"},
                                   {"width", 1920},
                                   {"height", 1080}},
                                  {{"displayIndex", 1},
                                   {"logicalId", 1},
                                   {"name", "SIDE"},
                                   {"width", 640},
                                   {"height", 360}}}}};

// ---- The main window's slot ----

class MultiMonitorSlotTest : public test::MainWindowFixture {
 protected:
  // Draws a frame and clicks hit rectangle `id` as the mouse would; false when not drawn.
  bool click(int id) {
    ui::UIRenderer& ui = *window_->ui();
    ui.invalidate();
    // Drawn since, however long a busy machine takes; then the control is on the page.
    (void)pumpUntil([&] { return !ui.needsRender(); }, kEventWait);
    (void)pumpUntil([&] {
      const auto& hits = ui.hitRects();
      return std::any_of(hits.begin(), hits.end(), [&](const ui::HitRect& h) { return h.id == id; });
    }, kEventWait);
    for (const ui::HitRect& hit : ui.hitRects()) {
      if (hit.id != id) continue;
      const int x = static_cast<int>((hit.rect.left + hit.rect.right) / 2);
      const int y = static_cast<int>((hit.rect.top + hit.rect.bottom) / 2);
      ui.onMouseMove(x, y);
      ui.onMouseDown(x, y);
      ui.onMouseUp(x, y);
      return true;
    }
    return false;
  }
};

TEST_F(MultiMonitorSlotTest, TheSettingsSwitchReachesTheSubViewersOfTheCurrentSession) {
  ui::UIRenderer& ui = *window_->ui();
  ASSERT_TRUE(ui.onMultiMonitorToggled) << "the main window leaves the switch's slot empty";
  ui.ui.serverHost = "127.0.0.1";  // loopback only: port 1 refuses at once
  ui.ui.serverPort = "1";
  ui.setEnglish(1);
  ui.onConnect("418027365");
  ViewerSessions& sessions = *window_->sessions();
  ASSERT_EQ(sessions.sessions().size(), 1u);
  ViewerSession& session = *sessions.sessions().front();
  // Video starts: the connecting overlay goes and the session becomes the current one.
  window_->handle(msg::VideoStarting{session.id, 640, 480});
  ASSERT_FALSE(ui.connectingShown);
  session.controller->controlMessages().handle(kTwoDisplays);

  // The switch on the Settings page, clicked as the user does, off and on again.
  ui.currentPage = 5;
  const bool before = ui.ui.multiMonitorSeparate;
  for (const bool expected : {!before, before}) {
    LogLines log;
    ASSERT_TRUE(click(ui::hit::kMultiMonitor)) << "no multi-monitor switch drawn";
    EXPECT_EQ(ui.ui.multiMonitorSeparate, expected);
    EXPECT_TRUE(log.has("Multi-monitor toggle runtime rebind: enabled=" +
                        std::to_string(expected ? 1 : 0)));
    EXPECT_TRUE(log.has(expected ? "Multi-monitor toggle ON: sending request-multimonitor"
                                 : "Multi-monitor toggle OFF: sending cancel-multimonitor"));
  }
}

// ---- The sessions' toggle against a scripted peer ----

class MultiMonitorToggleTest : public test::SessionWindowsFixture {
 protected:
  // The multi-monitor messages sent on the input channel (the periodic feedback left out).
  std::vector<std::string> sentInputs() {
    std::vector<std::string> out;
    for (const std::string& text : peer().sentOn("input")) {
      const std::string type = nlohmann::json::parse(text)["type"].get<std::string>();
      if (type.find("multimonitor") != std::string::npos) out.push_back(type);
    }
    return out;
  }
};

TEST_F(MultiMonitorToggleTest, OnAsksForFurtherDisplaysAndOffCancelsAndClosesTheirWindows) {
  viewer::ViewerController& c = *session_->controller;
  viewer_windows::SubViewerSet& set = *sessions_->subViewers();
  const void* key = ViewerSessions::subViewerKey(session_->id);

  // A host of one display: switching on asks for nothing.
  c.controlMessages().handle(kOneDisplay);
  peer().clearSent();
  sessions_->toggleMultiMonitor(true);
  EXPECT_EQ(sentInputs(), std::vector<std::string>{});

  // Two displays: on asks; the host's answer opens the further display's window.
  c.controlMessages().handle(kTwoDisplays);
  peer().clearSent();
  sessions_->toggleMultiMonitor(true);
  EXPECT_EQ(sentInputs(), std::vector<std::string>{"request-multimonitor"});
  EXPECT_TRUE(c.controlMessages().topology().multiMonitorRequested());
  c.controlMessages().handle(kActive);
  ASSERT_TRUE(pumpUntil([&] { return set.snapshot()->size() == 1; }));
  EXPECT_TRUE(set.multiMonitorActive(key));

  // Off: cancelled at the host and the window closed at once.
  peer().clearSent();
  sessions_->toggleMultiMonitor(false);
  EXPECT_EQ(sentInputs(), std::vector<std::string>{"cancel-multimonitor"});
  EXPECT_FALSE(c.controlMessages().topology().multiMonitorRequested());
  EXPECT_TRUE(set.snapshot()->empty());
  EXPECT_FALSE(set.multiMonitorActive(key));

  // Without a session the switch only changes the setting.
  sessions_->destroyViewerSession(session_->id);
  peer().clearSent();
  sessions_->toggleMultiMonitor(true);
  sessions_->toggleMultiMonitor(false);
  EXPECT_EQ(sentInputs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quendix::app
