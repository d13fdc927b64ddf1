// What the program tells about sessions as a user meets it: the viewer window's title and menus
// after a language switch mid-session (the real main window on a private Xvfb), the name sent
// to the host as the Identity page chooses, the host's record of a viewer without an ID, an
// attempt that never became a session keeping no duration, and the length of each session
// still live at a shutdown kept.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "MainWindowFixture.h"
#include "TempDir.h"
#include "app/HostControls.h"
#include "app/ServiceBridge.h"
#include "app/ViewerSessions.h"
#include "foundation/ConnectionHistory.h"
#include "ui/FakeWindowHost.h"
#include "ui/UIRenderer.h"
#include "viewer/ViewerControllerTestSupport.h"
#include "viewer_windows/SessionMenu.h"
#include "viewer_windows/SessionMenuView.h"
#include "viewer_windows/ViewerWindow.h"

namespace quendix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- The real main window ----

using ViewerWindowLanguageTest = test::MainWindowFixture;

TEST_F(ViewerWindowLanguageTest, TitleAndMenusFollowASwitchMidSession) {
  ui::UIRenderer& ui = *window_->ui();
  ui.ui.serverHost = "127.0.0.1";  // loopback only: port 1 refuses at once
  ui.ui.serverPort = "1";
  ui.setEnglish(1);
  ui.onConnect("418027365");
  ViewerSessions& sessions = *window_->sessions();
  ASSERT_EQ(sessions.sessions().size(), 1u);
  ViewerSession& session = *sessions.sessions().front();
  window_->handle(msg::VideoStarting{session.id, 640, 480});
  ASSERT_TRUE(session.viewerWindow && session.viewerWindow->menu());
  viewer_windows::ViewerWindow& viewer = *session.viewerWindow;
  const auto menuText = [&] {
    const platform::gui::MenuModel* model = viewer.menu()->model();
    return model != nullptr ? model->describe() : std::string();
  };
  ASSERT_NE(viewer.window().title().find("Screen"), std::string::npos) << viewer.window().title();
  ASSERT_NE(menuText().find("Displays"), std::string::npos);

  ui.setEnglish(0);
  EXPECT_NE(viewer.window().title().find("Ekran"), std::string::npos) << viewer.window().title();
  EXPECT_NE(menuText().find("Ekranlar"), std::string::npos) << menuText();
  EXPECT_EQ(menuText().find("Displays"), std::string::npos) << menuText();
  ui.setEnglish(1);
  EXPECT_NE(viewer.window().title().find("Screen"), std::string::npos) << viewer.window().title();
  EXPECT_NE(menuText().find("Displays"), std::string::npos) << menuText();
}

// The Dashboard's line under the ID field says "Connected" while a session is open; once the
// user ends it (the menu's Disconnect, or the window's close box) it no longer says so, and the
// user's own end is not shown as an error.
class OwnSessionEndTest : public test::MainWindowFixture,
                          public ::testing::WithParamInterface<bool> {};

TEST_P(OwnSessionEndTest, IsNotLeftShownAsConnected) {
  const bool closeBox = GetParam();
  ui::UIRenderer& ui = *window_->ui();
  ui.ui.serverHost = "127.0.0.1";  // loopback only: port 1 refuses at once
  ui.ui.serverPort = "1";
  ui.setEnglish(1);
  ViewerSessions& sessions = *window_->sessions();
  ui.onConnect("418027365");
  ASSERT_EQ(sessions.sessions().size(), 1u);
  ViewerSession& session = *sessions.sessions().front();
  const SessionId id = session.id;
  window_->handle(msg::VideoStarting{id, 640, 480});
  ASSERT_TRUE(session.viewerWindow);
  ASSERT_EQ(ui.statusMessage, "Connected");
  ASSERT_EQ(ui.statusMessageKind, 1);
  if (closeBox) {
    session.viewerWindow->close();
  } else {
    sessions.runMenuCommand(id, viewer_windows::menu_id::kDisconnect);
  }
  ASSERT_TRUE(pumpUntil([&] { return sessions.find(id) == nullptr; }, 30s));
  EXPECT_EQ(ui.statusMessage, "Disconnected");
  EXPECT_EQ(ui.statusMessageKind, 0);
  ui.setEnglish(0);
  EXPECT_EQ(ui.statusMessage, "Bağlantı kesildi");
}

INSTANTIATE_TEST_SUITE_P(MenuDisconnectAndCloseBox, OwnSessionEndTest, ::testing::Bool());

// ---- Sessions on scripted links ----

class SessionRecordsTest : public viewer::test::ControllerFixture {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    root_ = temp_.path();
    for (const char* sub : {"home", "config", "state", "data", "cache", "machine"}) {
      fs::create_directories(root_ / sub);
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("QUENDIX_MACHINE_DATA_DIR", (root_ / "machine").c_str(), 1);
    ui_ = std::make_unique<ui::UIRenderer>(host_, clock);
    ui_->init(1000, 800);
    ui_->ui.serverHost = "127.0.0.1";
    ui_->ui.serverPort = "1";
    sessions_ = std::make_unique<ViewerSessions>(nullptr, ui_.get(), clock, MainMessagePoster{},
                                                 [this] { return makeController(); });
  }
  void TearDown() override {
    sessions_.reset();
    ui_.reset();
  }

  // The name the session's join carries.
  std::string joinedAs() {
    sessions_->startViewerSession("418027365");
    sig().fire("open");
    const auto joins = sig().calls("joinRoom");
    return joins.empty() ? std::string("(no join)") : joins.back()["viewerName"].get<std::string>();
  }

  quendix::test::TempDir temp_{"qx-truth"};
  fs::path root_;
  testing::FakeWindowHost host_;
  std::unique_ptr<ui::UIRenderer> ui_;
  std::unique_ptr<ViewerSessions> sessions_;
};

TEST_F(SessionRecordsTest, TheDisplayNameModeDecidesTheNameSent) {
  ui_->ui.nickname = "Desk";
  ui_->ui.displayNameMode = 0;  // "Computer Name"
  const std::string computer = joinedAs();
  EXPECT_NE(computer, "Desk");
  EXPECT_FALSE(computer.empty());
  sessions_->cancelOutgoingConnect();
  clock.advanceMs(3000);        // past the start debounce
  ui_->ui.displayNameMode = 1;  // "Nickname"
  EXPECT_EQ(joinedAs(), "Desk");
}

TEST_F(SessionRecordsTest, AnAttemptThatNeverOpenedKeepsNoDuration) {
  sessions_->startViewerSession("418027365");
  const SessionId attempt = sessions_->sessions().back()->id;
  const std::string stamp = sessions_->sessions().back()->historyTimestamp;
  clock.advanceMs(7000);  // waiting for the host's answer
  sessions_->handle(msg::ViewerError{attempt, "Connection rejected"});
  sessions_->handle(msg::ViewerDisconnected{attempt, 0, stamp});
  ASSERT_FALSE(ui_->connectionHistory.snapshot().empty());
  EXPECT_EQ(ui_->connectionHistory.snapshot().front().durationSec, 0);

  // A session that opened records its time.
  clock.advanceMs(3000);
  sessions_->startViewerSession("555123456");
  const SessionId opened = sessions_->sessions().back()->id;
  sessions_->handle(msg::VideoStarting{opened, 640, 480});
  clock.advanceMs(9000);
  sessions_->handle(msg::ViewerDisconnected{opened, 0, sessions_->find(opened)->historyTimestamp});
  EXPECT_EQ(ui_->connectionHistory.snapshot().front().partnerId, "555123456");
  EXPECT_EQ(ui_->connectionHistory.snapshot().front().durationSec, 9);
}

// A shutdown (the window's close, a stop signal) ends the sessions still live: each one's
// length is in the stored history, as the next start reads it.
TEST_F(SessionRecordsTest, AShutdownStoresTheLengthOfEachLiveSession) {
  sessions_->startViewerSession("418027365");
  sessions_->handle(msg::VideoStarting{sessions_->sessions().back()->id, 640, 480});
  clock.advanceMs(4000);
  sessions_->startViewerSession("555123456");
  sessions_->handle(msg::VideoStarting{sessions_->sessions().back()->id, 640, 480});
  clock.advanceMs(9000);

  sessions_->destroyAll();
  ConnectionHistory stored(clock);
  std::map<std::string, int32_t> durations;
  for (const ConnectionRecord& record : stored.snapshot()) {
    durations[record.partnerId] = record.durationSec;
  }
  EXPECT_EQ(durations, (std::map<std::string, int32_t>{{"418027365", 13}, {"555123456", 9}}));
}

// ---- The host's records ----

TEST_F(SessionRecordsTest, AViewerWithoutAnIdIsRecordedUnderItsName) {
  ServiceBridge bridge(ServiceBridge::Options{});
  HostControls controls(
      bridge, [this] { return ui_.get(); }, host_);
  controls.handleServiceMessage(nlohmann::json::parse(
      R"({"type":"viewer-connected","sessionId":"S1","viewerName":"Deniz","viewerCode":"",
          "connectionTimestamp":"2026-01-01T00:00:00Z","connectedAtUnix":1767225600})"));
  auto records = ui_->connectionHistory.snapshot();
  ASSERT_EQ(records.size(), 1u) << "the session has a record";
  EXPECT_EQ(records[0].partnerId, "Deniz");
  EXPECT_EQ(records[0].computerName, "Deniz");
  EXPECT_EQ(records[0].direction, "incoming");
  // The replay after a GUI restart adds no second record.
  ui_->activeSessions.clear();
  controls.handleServiceMessage(nlohmann::json::parse(
      R"({"type":"viewer-connected","sessionId":"S1","viewerName":"Deniz","viewerCode":"",
          "connectionTimestamp":"2026-01-01T00:00:00Z","replay":true})"));
  EXPECT_EQ(ui_->connectionHistory.snapshot().size(), 1u);
  // Its end writes the duration into that record.
  clock.advanceMs(5000);
  controls.handleServiceMessage(
      nlohmann::json::parse(R"({"type":"viewer-disconnected","sessionId":"S1"})"));
  EXPECT_EQ(ui_->connectionHistory.snapshot().front().durationSec, 5);
}

// ---- Why the host ended a session ----

TEST_F(SessionRecordsTest, AWhitelistRefusalIsSaidUnderTheIdField) {
  const struct {
    const char* reason;  // what the server passed on, if anything
    const char* english;
    const char* turkish;
  } cases[] = {
      {"ip-not-allowed", "Refused: this address is not in the host's IP whitelist",
       "Reddedildi: bu adres sunucunun IP beyaz listesinde değil"},
      {nullptr, "Disconnected", "Bağlantı kesildi"},
      // A reason this viewer cannot explain is not shown as one.
      {"something-else", "Disconnected", "Bağlantı kesildi"},
  };
  for (const auto& c : cases) {
    for (const int english : {1, 0}) {
      SCOPED_TRACE(std::string(c.reason ? c.reason : "(none)") + (english ? " en" : " tr"));
      clock.advanceMs(3000);  // past the start debounce
      ui_->setEnglish(english);
      sessions_->startViewerSession("418027365");
      const SessionId id = sessions_->sessions().back()->id;
      sig().fire("open");
      nlohmann::json ended = {{"type", "peer-disconnected"}};
      if (c.reason != nullptr) ended["reason"] = c.reason;
      sig().fire("peer-disconnected", ended);
      sessions_->handle(msg::ViewerDisconnected{id, 0, sessions_->find(id)->historyTimestamp});
      EXPECT_EQ(ui_->statusMessage, english ? c.english : c.turkish);
      EXPECT_EQ(ui_->statusMessageKind, 2);
    }
  }
}

TEST_F(SessionRecordsTest, TheServiceNoticesComeUpAsBoxes) {
  ServiceBridge bridge(ServiceBridge::Options{});
  std::vector<std::pair<std::string, std::string>> boxes;
  HostControls::Hooks hooks;
  hooks.notice = [&](const std::string& caption, const std::string& text) {
    boxes.emplace_back(caption, text);
  };
  HostControls controls(
      bridge, [this] { return ui_.get(); }, host_, hooks);
  ui_->setEnglish(1);
  controls.handleServiceMessage(nlohmann::json::parse(
      R"({"type":"host-notice","notice":"viewer-address-refused","sessionId":"S1",
          "viewerName":"Deniz\u0007","detail":"203.0.113.9"})"));
  controls.handleServiceMessage(nlohmann::json::parse(
      R"({"type":"host-notice","notice":"workstation-lock-failed",
          "detail":"loginctl: No such file or directory"})"));
  // A notice this GUI does not know shows nothing.
  controls.handleServiceMessage(
      nlohmann::json::parse(R"({"type":"host-notice","notice":"later-kind","detail":"x"})"));
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].first, "Connection refused");
  EXPECT_EQ(boxes[0].second,
            "\"Deniz\uFFFD\" was disconnected: its address 203.0.113.9 is not in the IP "
            "whitelist (Settings > Security).");
  EXPECT_EQ(boxes[1].first, "Cannot lock the computer");
  EXPECT_NE(boxes[1].second.find("loginctl: No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace quendix::app
