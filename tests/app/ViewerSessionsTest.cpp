// The viewer sessions against the real renderer: the messages a session's controller posts, as
// the GUI thread handles them, and the ways a session starts and ends. Controllers are real but
// aim at a closed loopback port; their own posts go nowhere (no loop), so each message here is
// handed over by the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/ViewerSessions.h"
#include "platform/fake/FakeClock.h"
#include "ui/FakeWindowHost.h"
#include "ui/UIRenderer.h"

namespace quendix::app {
namespace {

namespace fs = std::filesystem;

class ViewerSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qx-sessions-XXXXXX").string();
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
    ui_ = std::make_unique<ui::UIRenderer>(host_, clock_);
    ui_->init(1000, 800);
    // Loopback only: port 1 refuses at once.
    ui_->ui.serverHost = "127.0.0.1";
    ui_->ui.serverPort = "1";
    sessions_ = std::make_unique<ViewerSessions>(nullptr, ui_.get(), clock_, MainMessagePoster{});
  }

  void TearDown() override {
    sessions_.reset();
    ui_.reset();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  SessionId start(const std::string& partner = "418027365") {
    const size_t before = sessions_->sessions().size();
    sessions_->startViewerSession(partner);
    EXPECT_EQ(sessions_->sessions().size(), before + 1);
    return sessions_->sessions().back()->id;
  }

  fs::path root_;
  platform::FakeClock clock_;
  testing::FakeWindowHost host_;
  std::unique_ptr<ui::UIRenderer> ui_;
  std::unique_ptr<ViewerSessions> sessions_;
};

TEST_F(ViewerSessionsTest, ProgressOfThePendingSessionOnlyInTheUiLanguage) {
  ui_->setEnglish(0);
  const SessionId id = start();
  EXPECT_TRUE(ui_->connectingShown);
  EXPECT_EQ(sessions_->pending(), id);
  EXPECT_EQ(sessions_->current(), id);

  sessions_->handle(msg::ViewerStatus{id, "Waiting for approval..."});
  EXPECT_EQ(ui_->connectingText, "Onay bekleniyor...");
  EXPECT_EQ(ui_->statusMessage, "Onay bekleniyor...");
  EXPECT_EQ(ui_->statusMessageKind, 0);

  // A session that is not pending (here: one that never existed) changes nothing.
  sessions_->handle(msg::ViewerStatus{id + 100, "Joining room..."});
  sessions_->handle(msg::PasswordRequired{id + 100});
  EXPECT_EQ(ui_->connectingText, "Onay bekleniyor...");
  EXPECT_FALSE(ui_->passwordPrompt);

  sessions_->handle(msg::PasswordRequired{id});
  EXPECT_TRUE(ui_->passwordPrompt);
  ASSERT_TRUE(ui_->onPasswordSubmit);
  sessions_->handle(msg::WrongPassword{id});
  EXPECT_TRUE(ui_->wrongPassword);
  sessions_->handle(msg::ViewerConnected{id});
  EXPECT_EQ(ui_->connectingText, "Bağlı");
}

TEST_F(ViewerSessionsTest, StatusTextsTranslateExactlyAndOthersPassThrough) {
  struct Case {
    const char* from;
    const char* english;
    const char* turkish;
  };
  const Case cases[] = {
      {"Connecting...", "Connecting...", "Bağlanıyor..."},
      {"Waiting for host...", "Waiting for host...", "Sunucu bekleniyor..."},
      {"Authenticating...", "Authenticating...", "Doğrulanıyor..."},
      {"Approved — joining...", "Approved — joining...", "Onaylandı — bağlanılıyor..."},
      {"Reconnecting...", "Reconnecting...", "Yeniden bağlanıyor..."},
      {"Connected", "Connected", "Bağlı"},
      {"connected", "connected", "connected"},  // exact matches only
      {"Relay ready", "Relay ready", "Relay ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(ViewerSessions::translateStatus(c.from, true), c.english);
    EXPECT_EQ(ViewerSessions::translateStatus(c.from, false), c.turkish);
  }
}

TEST_F(ViewerSessionsTest, KeptErrorsLeaveTheDialogOpenOthersCloseIt) {
  ui_->setEnglish(1);
  const SessionId id = start();
  struct Case {
    const char* code;
    const char* text;
  };
  const Case kept[] = {{"host-offline", "Device is offline"},
                       {"room-not-found", "Device not found"},
                       {"rate-limited", "Too many attempts — please wait"}};
  for (const Case& c : kept) {
    SCOPED_TRACE(c.code);
    sessions_->handle(msg::ViewerError{id, c.code});
    EXPECT_TRUE(ui_->connectingShown);
    EXPECT_TRUE(ui_->connectingError);
    EXPECT_EQ(ui_->connectingText, c.text);
    EXPECT_EQ(sessions_->pending(), id);
  }
  sessions_->handle(msg::ViewerError{id, "Connection rejected"});
  EXPECT_FALSE(ui_->connectingShown);
  EXPECT_EQ(ui_->statusMessage, "Connection rejected");
  EXPECT_EQ(ui_->statusMessageKind, 2);
  EXPECT_EQ(sessions_->pending(), 0u);
  // An error alone does not end the session.
  EXPECT_NE(sessions_->find(id), nullptr);
}

TEST_F(ViewerSessionsTest, CancelEndsThePendingSessionAndLaterReportsChangeNothing) {
  ui_->setEnglish(0);
  const SessionId id = start();
  sessions_->cancelOutgoingConnect();
  EXPECT_EQ(sessions_->find(id), nullptr);
  EXPECT_EQ(sessions_->current(), 0u);
  EXPECT_FALSE(ui_->connectingShown);
  EXPECT_EQ(ui_->statusMessage, "Bağlantı iptal edildi");
  EXPECT_EQ(ui_->statusMessageKind, 2);

  sessions_->handle(msg::ViewerStatus{id, "Connected"});
  sessions_->handle(msg::VideoStarting{id, 1920, 1080});
  sessions_->handle(msg::ViewerDisconnected{id, 1, "2026-01-01T00:00:00Z"});
  EXPECT_EQ(ui_->statusMessage, "Bağlantı iptal edildi");
  EXPECT_TRUE(sessions_->sessions().empty());
}

TEST_F(ViewerSessionsTest, ConnectTimeOutEndsThePendingSessionOrElseTheCurrentOne) {
  ui_->setEnglish(1);
  const SessionId first = start();
  sessions_->connectTimedOut();
  EXPECT_EQ(sessions_->find(first), nullptr);
  EXPECT_FALSE(ui_->connectingShown);
  EXPECT_EQ(ui_->statusMessage, "Connection timed out");
  EXPECT_EQ(ui_->statusMessageKind, 2);

  // Nothing pending (an error closed the dialog): the current session is the one that ends.
  clock_.advanceMs(2000);
  const SessionId second = start();
  sessions_->handle(msg::ViewerError{second, "Connection rejected"});
  EXPECT_EQ(sessions_->pending(), 0u);
  sessions_->connectTimedOut();
  EXPECT_TRUE(sessions_->sessions().empty());
}

TEST_F(ViewerSessionsTest, StartsWithinTwoSecondsAreDebouncedAndTheLastSessionBecomesCurrent) {
  const SessionId first = start("418027365");
  clock_.advanceMs(1500);
  sessions_->startViewerSession("555123456");
  EXPECT_EQ(sessions_->sessions().size(), 1u);
  clock_.advanceMs(500);
  const SessionId second = start("555123456");
  EXPECT_EQ(sessions_->current(), second);
  EXPECT_EQ(sessions_->pending(), second);

  sessions_->destroyViewerSession(second);
  EXPECT_EQ(sessions_->current(), first);
  sessions_->destroyViewerSession(second);  // stale: nothing
  EXPECT_EQ(sessions_->sessions().size(), 1u);
  sessions_->destroyViewerSession(first);
  EXPECT_EQ(sessions_->current(), 0u);
}

TEST_F(ViewerSessionsTest, HistoryRecordAtStartDurationAtTheEnd) {
  const SessionId id = start();
  ASSERT_FALSE(ui_->connectionHistory.records.empty());
  const ConnectionRecord record = ui_->connectionHistory.records.front();
  EXPECT_EQ(record.partnerId, "418027365");
  EXPECT_EQ(record.direction, "outgoing");
  EXPECT_EQ(record.durationSec, 0);
  EXPECT_EQ(record.timestamp, "2026-01-01T00:00:00Z");

  clock_.advanceMs(7000);
  ui_->setEnglish(1);
  sessions_->handle(msg::ViewerDisconnected{id, 0, ""});
  EXPECT_EQ(sessions_->find(id), nullptr);
  EXPECT_FALSE(ui_->connectingShown);
  EXPECT_EQ(ui_->statusMessage, "Disconnected");
  EXPECT_EQ(ui_->connectionHistory.records.front().durationSec, 7);

  // A host identity that arrives after the end still names the partner in the history.
  sessions_->handle(msg::HostIdentity{id, "418027365", "Desk", ""});
  EXPECT_EQ(ui_->connectionHistory.records.front().computerName, "Desk");
}

}  // namespace
}  // namespace quendix::app
