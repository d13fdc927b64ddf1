// What the main window says while things happen: the host status line across the language
// switch, the updater's error in the language shown, the advertisement's lock against the
// request's time-out, the connect countdown at the password prompt, the Session Log's
// durations, and entries of viewers that had no ID.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/HitIds.h"
#include "ui/Texts.h"
#include "ui/UiTestEnv.h"

namespace quendix::testing {
namespace {

namespace hit = ui::hit;
using ui::Text;
using ui::tx;

class UiStatesTest : public UiTestEnv {
 protected:
  // The status line as the service's state message leaves it, then the language switched
  // both ways: what each language shows.
  std::pair<std::string, std::string> bothLanguages() {
    renderer->setEnglish(1);
    std::string english = renderer->statusText;
    renderer->setEnglish(0);
    std::string turkish = renderer->statusText;
    return {english, turkish};
  }
  using Both = std::pair<std::string, std::string>;
  static Both texts(Text key) { return {tx(key, 1), tx(key, 0)}; }
};

TEST_F(UiStatesTest, HostStatusLineKeepsItsStateAcrossTheLanguageSwitch) {
  renderer->setEnglish(0);
  renderer->setStatusText("Ready for connection", "Bağlantı için hazır");  // the service's state
  ASSERT_TRUE(renderer->addSession("S1", "Deniz", "111222333", "", "", 0));
  EXPECT_EQ(bothLanguages(), texts(Text::ConnectedStreaming)) << "a viewer connected";
  ASSERT_TRUE(renderer->addSession("S2", "Ece", "", "", "", 0));
  renderer->removeSession("S1");
  EXPECT_EQ(bothLanguages(), texts(Text::ConnectedStreaming)) << "one viewer left of two";
  renderer->removeSession("S2");
  EXPECT_EQ(bothLanguages(), texts(Text::ReadyForConnection)) << "the last viewer left";
  renderer->setConnected(true, "Deniz", 0);
  EXPECT_EQ(bothLanguages(), texts(Text::ConnectedStreaming)) << "connected by the host side";
  renderer->setConnected(false, "", 0);
  EXPECT_EQ(bothLanguages(), texts(Text::ReadyForConnection)) << "disconnected by the host side";
}

TEST_F(UiStatesTest, UpdaterErrorsAreShownInTheLanguageShown) {
  struct Case {
    const char* error;
    const char* turkish;
  };
  const std::vector<Case> cases = {
      {"Cannot reach update server", "Güncelleme sunucusuna ulaşılamıyor"},
      {"Signature verification failed", "İmza doğrulaması başarısız"},
      {"Download failed: HTTP 404", "İndirme başarısız: HTTP 404"},
      {"Download failed: Cannot create file: /tmp/x",
       "İndirme başarısız: Dosya oluşturulamıyor: /tmp/x"},
      {"Failed to launch installer (error 5)", "Yükleyici başlatılamadı (hata 5)"},
      {"something new", "something new"},
  };
  renderer->currentPage = 8;
  renderer->updateState = 6;  // the failed state
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    renderer->updateError = c.error;
    renderer->setEnglish(0);
    frame();
    EXPECT_EQ(canvas->textCalls(c.turkish).size(), 1u);
    renderer->setEnglish(1);
    frame();
    EXPECT_EQ(canvas->textCalls(c.error).size(), 1u);
  }
}

// However long the advertisement, Accept opens while there is still time to press it.
TEST_F(UiStatesTest, AdvertisementLockEndsBeforeTheRequestTimesOut) {
  renderer->setEnglish(1);
  for (int duration : {10, 29, 30, 45, 600}) {
    SCOPED_TRACE(duration);
    renderer->showApprovalDialog("Deniz", "", ui::AdInfo{"ad-7", "Offer", "", "", duration});
    int unlockedAt = -1;
    for (int s = 0; s <= 30 && unlockedAt < 0; ++s) {
      frame();
      if (hitById(hit::kApprove) != nullptr) unlockedAt = s;
      clock.advanceMs(1000);
    }
    ASSERT_GE(unlockedAt, 0) << "Accept never opened";
    EXPECT_EQ(unlockedAt, std::min(duration, 20));
    EXPECT_LE(unlockedAt, 20) << "at least ten seconds remain to accept";
    renderer->dismissApprovalDialog();
  }
}

TEST_F(UiStatesTest, ConnectCountdownStartsAfreshAtEachPasswordPrompt) {
  renderer->setEnglish(1);
  std::vector<std::string> sent;
  renderer->onPasswordSubmit = [&](const std::string& p) { sent.push_back(p); };
  renderer->showConnectingDialog("418027365");
  clock.advanceMs(25000);
  renderer->showPasswordPrompt();
  frame();
  EXPECT_EQ(canvas->textCalls(ui::autoRejectText(30, 1)).size(), 1u) << "the prompt restarts it";
  clock.advanceMs(25000);  // typing
  EXPECT_FALSE(renderer->connectingTimedOut());
  type(U"secret");
  renderer->onChar(13);  // Enter in the password field
  ASSERT_EQ(sent, std::vector<std::string>{"secret"});
  clock.advanceMs(25000);  // the host checks it
  EXPECT_FALSE(renderer->connectingTimedOut());
  renderer->showWrongPassword();
  clock.advanceMs(29000);
  EXPECT_FALSE(renderer->connectingTimedOut()) << "the wrong-password prompt restarts it";
  clock.advanceMs(1000);
  EXPECT_TRUE(renderer->connectingTimedOut()) << "it still ends when nobody answers";
}

TEST_F(UiStatesTest, SessionLogTellsRunningSessionsAttemptsAndEndedSessionsApart) {
  const int64_t now = clock.wallMs() / 1000;
  auto record = [&](std::string id, std::string direction, int32_t duration, std::string stamp) {
    ConnectionRecord r;
    r.partnerId = std::move(id);
    r.computerName = "pc-" + r.partnerId;
    r.direction = std::move(direction);
    r.durationSec = duration;
    r.timestamp = std::move(stamp);
    renderer->connectionHistory.addRecord(std::move(r));
  };
  record("100000001", "outgoing", 75, "2026-01-01T10:00:00Z");  // ended
  record("100000002", "outgoing", 0, "2026-01-01T11:00:00Z");   // rejected attempt
  record("100000003", "outgoing", 0, "2026-01-01T12:00:00Z");   // running, outgoing
  record("100000004", "incoming", 0, "2026-01-01T13:00:00Z");   // running, incoming
  renderer->outgoingSessionSince = [&](const std::string& stamp) -> int64_t {
    return stamp == "2026-01-01T12:00:00Z" ? now - 42 : 0;
  };
  ASSERT_TRUE(
      renderer->addSession("S4", "pc-4", "100000004", "", "2026-01-01T13:00:00Z", now - 3700));
  renderer->currentPage = 2;
  frame();
  EXPECT_EQ(canvas->textCalls("1m 15s").size(), 1u) << "ended";
  EXPECT_EQ(canvas->textCalls("42s").size(), 1u) << "running outgoing";
  EXPECT_EQ(canvas->textCalls("1h 1m").size(), 1u) << "running incoming";
  EXPECT_EQ(canvas->textCalls("\u2014").size(), 1u) << "the attempt that never connected";
  EXPECT_TRUE(canvas->textCalls("0s").empty());
}

// A viewer without an ID is listed under its name, which is no number to call back.
TEST_F(UiStatesTest, RecentEntryOfANamedViewerIsNotCalled) {
  for (const char* partner : {"418027365", "Deniz"}) {
    ConnectionRecord r;
    r.partnerId = partner;
    r.computerName = partner;
    r.direction = "incoming";
    r.timestamp = "2026-01-01T10:00:00Z";
    renderer->connectionHistory.addRecord(std::move(r));
  }
  std::vector<std::string> called;
  renderer->onConnect = [&](const std::string& id) { called.push_back(id); };
  renderer->currentPage = 1;
  clickId(hit::kRecentConnectFirst);      // "Deniz", the newest
  clickId(hit::kRecentConnectFirst + 1);  // the device
  EXPECT_EQ(called, std::vector<std::string>{"418027365"});
}

TEST(DisplayNameTest, TheModeDecidesWhichNameIsSent) {
  struct Case {
    int mode;
    const char* nickname;
    const char* expected;
  };
  const Case cases[] = {
      {0, "Desk", "host-1"}, {0, "", "host-1"},     {1, "Desk", "Desk"},
      {1, "", "host-1"},     {2, "Desk", "host-1"},  // out of range: the computer name, as the page
                                                     // shows it
  };
  for (const Case& c : cases) {
    SettingsData settings;
    settings.displayNameMode = c.mode;
    settings.nickname = c.nickname;
    EXPECT_EQ(ui::displayNameFor(settings, "host-1"), c.expected)
        << "mode " << c.mode << " nickname '" << c.nickname << "'";
  }
}

}  // namespace
}  // namespace quendix::testing
