// What the main window says while things happen: the host status line across the language
// switch, the updater's error in the language shown, the advertisement's lock against the
// request's time-out, the connect countdown at the password prompt, the Session Log's
// durations, and entries of viewers that had no ID.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/HitIds.h"
#include "ui/Palette.h"
#include "ui/Texts.h"
#include "ui/UiTestEnv.h"

namespace quendix::testing {
namespace {

namespace hit = ui::hit;
using ui::Text;
using ui::tx;

// Shared by the tests that need a window: each drives the renderer through its setters and public
// fields, then reads back its state or what the canvas recorded. Time moves by clock.advanceMs, so
// the time-outs run without waiting. Text on the canvas reflects the last frame(), so a change of
// state needs a new frame() before textCalls or hitById can show it.
class UiStatesTest : public UiTestEnv {
 protected:
  // The status line as the service's state message leaves it, then the language switched
  // both ways: what each language shows.
  std::pair<std::string, std::string> bothLanguages() {
    // Switching is what is under test: a line stored as finished text would stay in its old
    // language, or fall back to a default, after setEnglish. The helper always ends in Turkish, so
    // the steps after each call run with Turkish showing.
    renderer->setEnglish(1);
    std::string english = renderer->statusText;
    renderer->setEnglish(0);
    std::string turkish = renderer->statusText;
    return {english, turkish};
  }
  using Both = std::pair<std::string, std::string>;
  // English first, in the same order as bothLanguages(), so the two pairs compare directly.
  static Both texts(Text key) { return {tx(key, 1), tx(key, 0)}; }
};

TEST_F(UiStatesTest, HostStatusLineKeepsItsStateAcrossTheLanguageSwitch) {
  renderer->setEnglish(0);
  renderer->setStatusText("Ready for connection", "Bağlantı için hazır");  // the service's state
  ASSERT_TRUE(renderer->addSession("S1", "Deniz", "111222333", "", "", 0));
  EXPECT_EQ(bothLanguages(), texts(Text::ConnectedStreaming)) << "a viewer connected";
  ASSERT_TRUE(renderer->addSession("S2", "Ece", "", "", "", 0));
  // One of two viewers leaves and the line must still say connected: it depends on whether any
  // session is left, not on the last event being a removal.
  renderer->removeSession("S1");
  EXPECT_EQ(bothLanguages(), texts(Text::ConnectedStreaming)) << "one viewer left of two";
  renderer->removeSession("S2");
  EXPECT_EQ(bothLanguages(), texts(Text::ReadyForConnection)) << "the last viewer left";
  // The same two states are now reached through setConnected, with no session in the list, so both
  // routes must leave a line that survives the switch.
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
  // The cases cover whole messages, a translated prefix with a variable tail (HTTP 404, error 5),
  // and a prefix inside a prefix, where both parts are translated and the path is kept. A message
  // the table doesn't know passes through unchanged.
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
    // The error is stored once in English and translated when painted, so the same value must give
    // the Turkish text in one frame and the original in the next. For "something new" both frames
    // expect a count of one, which holds only because the canvas keeps the calls of the latest
    // frame.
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
  // 10 lies under the 20-second cap and opens at 10; 29, 30, 45 and 600 lie over it and all open
  // at 20.
  for (int duration : {10, 29, 30, 45, 600}) {
    SCOPED_TRACE(duration);
    renderer->showApprovalDialog("Deniz", "", ui::AdInfo{"ad-7", "Offer", "", "", duration});
    int unlockedAt = -1;
    // The first frame is painted before the clock moves, so unlockedAt is the number of whole
    // seconds since the dialog appeared. While the lock holds, Accept has no hit area, and the
    // first frame that has one ends the search. If none appears by second 30, the value stays -1
    // and the assertion below stops the test.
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
  // 25 seconds are used up before the prompt, so the full 30 shown next can't be left over from
  // the connecting dialog.
  clock.advanceMs(25000);
  renderer->showPasswordPrompt();
  frame();
  EXPECT_EQ(canvas->textCalls(ui::autoRejectText(30, 1)).size(), 1u) << "the prompt restarts it";
  // 50 seconds since connecting began, but only 25 since the prompt: without the restart this
  // would already have timed out.
  clock.advanceMs(25000);  // typing
  EXPECT_FALSE(renderer->connectingTimedOut());
  type(U"secret");
  renderer->onChar(13);  // Enter in the password field
  ASSERT_EQ(sent, std::vector<std::string>{"secret"});
  // Now 50 seconds since the prompt, more than its 30, so submitting the password must also keep
  // the earlier countdown from running out.
  clock.advanceMs(25000);  // the host checks it
  EXPECT_FALSE(renderer->connectingTimedOut());
  renderer->showWrongPassword();
  // 29 seconds and then one more pin the limit: still open at 29, timed out at exactly 30.
  clock.advanceMs(29000);
  EXPECT_FALSE(renderer->connectingTimedOut()) << "the wrong-password prompt restarts it";
  clock.advanceMs(1000);
  EXPECT_TRUE(renderer->connectingTimedOut()) << "it still ends when nobody answers";
}

TEST_F(UiStatesTest, SessionLogTellsRunningSessionsAttemptsAndEndedSessionsApart) {
  // Whole seconds, the unit in which session start times are given below.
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
  // Three of the four records have duration 0, so the record alone can't tell a rejected attempt
  // from a running session; the log has to ask the live state.
  record("100000001", "outgoing", 75, "2026-01-01T10:00:00Z");  // ended
  record("100000002", "outgoing", 0, "2026-01-01T11:00:00Z");   // rejected attempt
  record("100000003", "outgoing", 0, "2026-01-01T12:00:00Z");   // running, outgoing
  record("100000004", "incoming", 0, "2026-01-01T13:00:00Z");   // running, incoming
  // Answers by the record's time stamp with the start time of a running outgoing session, or 0
  // when there is none. Only the 12:00 record gets a start, 42 seconds ago; the 11:00 one gets 0
  // and is shown as a dash.
  renderer->outgoingSessionSince = [&](const std::string& stamp) -> int64_t {
    return stamp == "2026-01-01T12:00:00Z" ? now - 42 : 0;
  };
  // Shares the partner ID and time stamp of the fourth record, but not its name ("pc-4" against
  // "pc-100000004"). 3700 seconds is 1 h 1 min 40 s, and the log drops the seconds once there are
  // hours.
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

// A viewer recorded under its name ("Alice", "vm") shows that name as a name, never cut into
// ID groups, and offers no Connect that could not call it.
TEST_F(UiStatesTest, ViewersWithoutAnIdAreShownByNameWithoutConnect) {
  const struct {
    const char* partner;
    const char* name;
  } records[] = {{"418027365", "pc-1"}, {"Alice", "Alice"}, {"vm", "vm"}};
  // All three carry the same time stamp, so the order expected below comes from the order of
  // adding.
  for (const auto& record : records) {
    ConnectionRecord r;
    r.partnerId = record.partner;
    r.computerName = record.name;
    r.direction = "incoming";
    r.durationSec = 60;
    r.timestamp = "2026-01-01T10:00:00Z";
    renderer->connectionHistory.addRecord(std::move(r));
  }
  renderer->setEnglish(1);
  std::vector<std::string> called;
  renderer->onConnect = [&](const std::string& id) { called.push_back(id); };
  // Newest first: vm, Alice, the device.
  const struct {
    const char* name;
    int page;
    bool grid;
  } views[] = {{"Recent grid", 1, true}, {"Recent list", 1, false}, {"Session Log", 2, false}};
  for (const auto& view : views) {
    SCOPED_TRACE(view.name);
    renderer->currentPage = view.page;
    renderer->recentGridView = view.grid;
    frame();
    // What "Alice" would become if it were split into groups of three like an ID.
    EXPECT_TRUE(canvas->textCalls("Ali ce").empty());
    EXPECT_EQ(canvas->textCalls("Alice").size(), 1u);
    EXPECT_EQ(canvas->textCalls("vm").size(), 1u) << "the name once, not again as its ID";
    EXPECT_EQ(canvas->textCalls("418 027 365").size(), 1u);
    if (view.page == 1) {
      // The hit ID is the first one plus the entry's position, and entries without a button still
      // take up their number: the device stays at +2 although it has the only Connect.
      EXPECT_EQ(hitById(hit::kRecentConnectFirst), nullptr) << "vm";
      EXPECT_EQ(hitById(hit::kRecentConnectFirst + 1), nullptr) << "Alice";
      EXPECT_NE(hitById(hit::kRecentConnectFirst + 2), nullptr) << "the device";
      EXPECT_NE(hitById(hit::kRecentRemoveFirst), nullptr) << "a named entry can still go";
      clickId(hit::kRecentConnectFirst + 2);
      // The callback gets the bare nine digits, not the spaced form that is painted.
      EXPECT_EQ(called, std::vector<std::string>{"418027365"});
      called.clear();
      if (view.grid) {
        EXPECT_EQ(canvas->textCalls(tx(Text::NoIdToConnect, 1)).size(), 2u);
      }
    } else {
      // The records last 60 seconds, so no dash can come from the duration column; the two belong
      // to Alice and vm.
      EXPECT_EQ(canvas->textCalls("\u2014").size(), 2u) << "no ID for the named viewers";
    }
  }
}

// Length and content both count: 5 and 10 digits fail, and so do nine characters with a letter,
// and the spaced form used for display.
TEST(DeviceIdTest, OnlyNineDigitsAreAnId) {
  const struct {
    const char* text;
    bool id;
  } cases[] = {{"418027365", true},  {"Alice", false},      {"vm", false},
               {"12345", false},     {"1234567890", false}, {"", false},
               {"41802736a", false}, {"418 027 365", false}};
  for (const auto& c : cases) EXPECT_EQ(ui::isDeviceId(c.text), c.id) << c.text;
}

// THIS DEVICE names the computer as partners see it: the Display Name mode decides.
TEST_F(UiStatesTest, ThisDeviceShowsTheNameTheModeChooses) {
  const struct {
    int mode;
    const char* nickname;
    const char* shown;
  } cases[] = {{0, "Desk", "build-host"}, {1, "Desk", "Desk"}, {1, "", "build-host"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " '" + c.nickname + "'");
    renderer->ui.displayNameMode = c.mode;
    renderer->ui.nickname = c.nickname;
    frame();
    EXPECT_EQ(canvas->textCalls(c.shown).size(), 1u);
    // Checks that an unused nickname is not painted as well. This applies to the first case alone:
    // in the second the nickname is the name shown, and in the third it is empty.
    if (std::string(c.shown) != c.nickname && c.nickname[0] != '\0') {
      EXPECT_TRUE(canvas->textCalls(c.nickname).empty());
    }
  }
}

// A look-up that could not reach the server is no failed update: nothing red, and the page
// offers to look again. A failure of the update itself stays red.
TEST_F(UiStatesTest, UpdatesPageTellsAFailedCheckFromAFailedUpdate) {
  const struct {
    const char* error;
    bool updateFailed;
  } cases[] = {{"Cannot reach update server", false},
               {"Download failed: HTTP 404", true},
               {"Signature verification failed", true}};
  renderer->currentPage = 8;
  // The state is the same for all three cases, so the page can tell them apart only by the error
  // text.
  renderer->updateState = 6;
  for (int english : {1, 0}) {
    renderer->setEnglish(english);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.error) + (english ? " en" : " tr"));
      renderer->updateError = c.error;
      frame();
      // Exactly one of the two headings appears, while the detailed error is painted in either
      // case.
      EXPECT_EQ(canvas->textCalls(tx(Text::UpdateFailed, english)).size(),
                c.updateFailed ? 1u : 0u);
      EXPECT_EQ(canvas->textCalls(tx(Text::UpdateCheckFailed, english)).size(),
                c.updateFailed ? 0u : 1u);
      EXPECT_EQ(canvas->textCalls(ui::updateErrorText(c.error, english)).size(), 1u);
      bool red = false;
      for (const auto& call : canvas->calls()) {
        // Only calls lying wholly between 112 and 430 count, so red painted elsewhere in the
        // window doesn't affect the result.
        if (call.rect.top >= 112 && call.rect.bottom <= 430 &&
            call.colour == ui::palette::kDanger) {
          red = true;
        }
      }
      EXPECT_EQ(red, c.updateFailed);
      EXPECT_NE(hitById(hit::kUpdate), nullptr) << "a way to try again";
    }
  }
}

// The nickname is sent only when the mode is 1 and it isn't empty; every other combination here
// falls back to the computer name passed in.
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
