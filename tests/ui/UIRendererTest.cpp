#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ui/Autostart.h"
#include "ui/HitIds.h"
#include "ui/Palette.h"
#include "ui/Texts.h"
#include "ui/UiTestEnv.h"

namespace quendix::testing {
namespace {

namespace hit = ui::hit;
namespace pal = ui::palette;

// Compares without tolerance, so a layout change of half a pixel fails. The fractional
// expectations used below, such as 230.5, are exact in a float and need no rounding.
bool sameRect(const platform::draw::RectF& a, const platform::draw::RectF& b) { return a == b; }

// ---- Chrome ---------------------------------------------------------------------------

class ChromeTest : public UiTestEnv {};

// Order matters here as much as position, since overlapping rectangles are settled by the last one
// pushed. Caption buttons are 46 wide, counted back from the right edge: 1000 − 46 = 954, then
// 908, then 862. Sidebar items are 44 high from y = 116, so item 105 ends at 380 and item 106
// starts at 392, after a 12 gap.
TEST_F(ChromeTest, HitRectanglesOfTitleBarSidebarAndStatusBarAreExact) {
  frame();
  struct Expected {
    int id;
    RectF rect;
  };
  // Title bar: close, maximize, minimize pushed in that order; sidebar items skip index 7 and
  // leave a separator gap before index 6; the status bar's language switch follows "TR"
  // (2 code points × 7 px): x0 = 1000 − 14 − (14 + 24) = 948.
  const std::vector<Expected> expected = {
      {hit::kClose, {954, 0, 1000, 36}},   {hit::kMaximize, {908, 0, 954, 36}},
      {hit::kMinimize, {862, 0, 908, 36}}, {100, {8, 116, 212, 160}},
      {101, {8, 160, 212, 204}},           {102, {8, 204, 212, 248}},
      {103, {8, 248, 212, 292}},           {104, {8, 292, 212, 336}},
      {105, {8, 336, 212, 380}},           {106, {8, 392, 212, 436}},
      {108, {8, 436, 212, 480}},           {109, {8, 480, 212, 524}},
  };
  const auto& rects = renderer->hitRects();
  // Stops the test here if the list is too short, because the loop below indexes it. More
  // rectangles may follow: the page's own and the language switch come later in the same list.
  ASSERT_GE(rects.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("rect " + std::to_string(i));
    EXPECT_EQ(rects[i].id, expected[i].id);
    EXPECT_TRUE(sameRect(rects[i].rect, expected[i].rect));
    EXPECT_EQ(rects[i].kind, ui::HitRect::kClickable);
  }
  // Id 107 would belong to the skipped index 7, whose page exists without a sidebar item. Item 108
  // therefore starts at 436, directly where 106 ends.
  EXPECT_EQ(hitById(107), nullptr);
  const ui::HitRect* language = hitById(hit::kLanguageSwitch);
  ASSERT_NE(language, nullptr);
  EXPECT_TRUE(sameRect(language->rect, RectF{944, 766, 990, 800}));
  // Compares addresses, not values: the switch has to be the very last element of the list, which
  // also puts it on top in hitTest.
  EXPECT_EQ(&renderer->hitRects().back(), language);  // the status bar is drawn last

  // Edges are inclusive and the last pushed wins: x = W − 46 belongs to maximize.
  EXPECT_EQ(renderer->hitTest(954, 10), hit::kMaximize);
  // The far corner still hits, since right and bottom edges count as inside. A point over no
  // rectangle gives 0, so 0 can't serve as a control's id.
  EXPECT_EQ(renderer->hitTest(1000, 36), hit::kClose);
  EXPECT_EQ(renderer->hitTest(500, 20), 0);
}

// Walks the status bar through its three states: connecting until the own ID is known, online once
// setOwnId has run, connected while a session exists. The language is set explicitly first so the
// expected words don't depend on the default.
TEST_F(ChromeTest, StatusBarFollowsLanguageAndConnectionState) {
  renderer->setEnglish(0);
  auto& c = frame();
  // Turkish before the service answers, in the status bar (the Dashboard's host line says the
  // same in the same language).
  std::vector<platform::draw::RecordingCanvas::Call> bar;
  for (const auto& call : c.textCalls("Bağlanıyor...")) {
    // The bar is the bottom 34 pixels, so it starts at 800 − 34 = 766. Filtering by that top edge
    // leaves out the Dashboard's line with the same words.
    if (call.rect.top >= 766) bar.push_back(call);
  }
  ASSERT_EQ(bar.size(), 1u);
  EXPECT_EQ(bar[0].colour, pal::kTextMuted);
  EXPECT_TRUE(c.textCalls("Connecting...").empty());
  renderer->setEnglish(1);
  renderer->setOwnId("123456789");
  auto& online = frame();
  ASSERT_EQ(online.textCalls("Online").size(), 1u);
  EXPECT_EQ(online.textCalls("Online")[0].colour, pal::kSuccess);
  // "Online" is 6 × 7 = 42 wide: the text ends 24 left of the switch at x0 = 948.
  EXPECT_TRUE(sameRect(online.textCalls("Online")[0].rect, RectF{948 - 42 - 24, 766, 924, 800}));
  EXPECT_EQ(online.textCalls("EN").size(), 1u);
  // setEnglish also changes the language that ui::uiEnglish() reports outside the renderer, so
  // code that has no renderer at hand picks the same language.
  EXPECT_EQ(ui::uiEnglish(), 1);
  ASSERT_TRUE(renderer->addSession("s1", "Ayşe", "111222333", "", "", 0));
  EXPECT_EQ(frame().textCalls("Connected").size(), 1u);
}

// Sets the hover id directly instead of moving the mouse, so the look is tested apart from hit
// testing. The maximized state comes from the host at drawing time, which is why it is set before
// frame().
TEST_F(ChromeTest, MaximizeGlyphAndHoverLook) {
  host.maximized = true;
  renderer->hoverId = hit::kClose;
  auto& c = frame();
  ASSERT_EQ(c.textCalls("\uE923").size(), 1u);  // restore glyph while maximized
  const auto* fill = c.find(Op::FillRect, RectF{954, 0, 1000, 36});
  ASSERT_NE(fill, nullptr);
  EXPECT_EQ(fill->colour, pal::kDanger);
  EXPECT_EQ(c.textCalls("\uE8BB")[0].colour, pal::kText);
}

// Page 7 is chosen because no sidebar item stands for it; on a page with an item, the selection
// colour would be expected somewhere in the frame.
TEST_F(ChromeTest, SidebarDrawsTheLogoCentredAndNoItemForMyAccount) {
  renderer->currentPage = 7;
  auto& c = frame();
  // Without fonts the logo still decodes from the embedded PNG: it is drawn 32 high, centred.
  bool logoDrawn = false;
  for (const auto& call : c.calls()) {
    if (call.op == Op::DrawBitmap) {
      logoDrawn = true;
      EXPECT_FLOAT_EQ(call.rect.top, 56);
      EXPECT_FLOAT_EQ(call.rect.bottom, 88);
      // The middle of the sidebar items is (8 + 212) / 2 = 110. A small tolerance is used because
      // the scaled width, unlike the fixed top and bottom, needn't fall on whole pixels.
      EXPECT_NEAR((call.rect.left + call.rect.right) / 2, 110, 0.01);
    }
  }
  EXPECT_TRUE(logoDrawn);
  ASSERT_TRUE(renderer->logoBitmap().has_value());
  // These are the decoded bitmap's own pixels, 64 high, while the sidebar draws it 32 high.
  // Replacing the embedded logo means changing both numbers.
  EXPECT_EQ(renderer->logoBitmap()->height(), 64);
  EXPECT_EQ(renderer->logoBitmap()->width(), 233);
  for (const auto& call : c.calls()) {
    EXPECT_NE(call.colour, pal::kNavSelected) << "no item is selected on page 7";
  }
}

// Device resources are created again by the next frame() after a discard, with no call needed in
// between. Until that frame logoBitmap() is empty, so code using it has to check.
TEST_F(ChromeTest, ResourcesComeBackAfterADiscardAndSizesClampToOne) {
  frame();
  ASSERT_TRUE(renderer->hasDeviceResources());
  renderer->discardDeviceResources();
  EXPECT_FALSE(renderer->logoBitmap().has_value());
  frame();
  EXPECT_TRUE(renderer->hasDeviceResources());
  EXPECT_TRUE(renderer->logoBitmap().has_value());
  // A zero size is raised to 1 × 1, so layout never works with an empty client area. The later
  // resize restores the size that the rest of the test draws at.
  renderer->resize(0, 0);
  EXPECT_EQ(renderer->clientWidth, 1);
  EXPECT_EQ(renderer->clientHeight, 1);
  renderer->currentPage = 42;  // no such page: the chrome alone
  renderer->resize(1000, 800);
  auto& c = frame();
  // The two counts are added so the check works in either language. One match is the sidebar
  // label; a second would be the Dashboard's heading, which an unknown page must not draw.
  EXPECT_TRUE(c.textCalls("Dashboard").size() + c.textCalls("Ana Sayfa").size() == 1u);
}

// ---- Dashboard geometry ---------------------------------------------------------------

class DashboardTest : public UiTestEnv {
 protected:
  // Adds sessions s0, s1 and so on, named viewer0, viewer1. Call it once per renderer: a repeated
  // session id is refused, and the ASSERT then leaves this helper but not the calling test.
  void addViewers(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(renderer->addSession("s" + std::to_string(i), "viewer" + std::to_string(i),
                                       "100000000", "", "", 0));
    }
  }
};

// Content runs from 248 to 972, 724 wide, and holds two cards of 350 with 24 between them: 248 to
// 598 and 622 to 972. Each card keeps 28 of padding, so its contents span 276 to 570 and 650 to
// 944. No viewer is connected, so the page fits and has no scrollbar.
TEST_F(DashboardTest, CardsFieldAndButtonsAt1000By800) {
  renderer->setEnglish(1);
  auto& c = frame();
  struct Expected {
    int id;
    // The kind is checked as well as the place: a text field that turned into a plain clickable
    // would keep its rectangle but lose its meaning to the input code.
    int kind;
    RectF rect;
  };
  const Expected expected[] = {
      {hit::kCopyOwnId, ui::HitRect::kClickable, {510, 248, 570, 304}},
      {hit::kPartnerIdField, ui::HitRect::kTextField, {650, 248, 874, 304}},
      {hit::kConnect, ui::HitRect::kClickable, {884, 248, 944, 304}},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.id);
    const ui::HitRect* r = hitById(e.id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, e.kind);
    EXPECT_TRUE(sameRect(r->rect, e.rect));
  }
  EXPECT_NE(c.find(Op::FillRoundedRect, RectF{248, 112, 598, 360}), nullptr);
  EXPECT_NE(c.find(Op::FillRoundedRect, RectF{622, 112, 972, 360}), nullptr);
  struct Text {
    const char* text;
    RectF rect;
  };
  const Text texts[] = {
      {"Dashboard", {248, 56, 972, 96}},
      {"THIS DEVICE", {342, 144, 570, 164}},
      {"build-host", {342, 166, 570, 194}},
      {"Your ID", {276, 222, 570, 242}},
      {"...", {292, 249, 484, 305}},
      {"Copy", {510, 274, 570, 304}},
      {"REMOTE DEVICE", {650, 144, 944, 164}},
      {"Connect Remotely", {650, 166, 944, 194}},
      {"Remote ID", {650, 222, 944, 242}},
      {"000 000 000", {666, 249, 858, 305}},
      {"Connect", {884, 274, 944, 304}},
      {"ACTIVE SESSIONS", {248, 388, 972, 412}},
      {"No active sessions", {248, 420, 972, 470}},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.text);
    auto calls = c.textCalls(t.text);  // "Dashboard" is also the sidebar's label
    // Accepts a match among several calls, because the same words may be drawn elsewhere in the
    // frame. The check asks for one call at the exact place, not for a single call.
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                            [&](const auto& call) { return sameRect(call.rect, t.rect); }));
  }
  EXPECT_EQ(hitById(hit::kThumbDashboard), nullptr);
}

// The list draws at most ten rows while its header gives the full count, so eleven viewers read
// "ACTIVE SESSIONS (11)" over ten rows.
TEST_F(DashboardTest, ViewerRowsForOneTenAndElevenViewers) {
  renderer->setEnglish(1);
  for (int count : {1, 10, 11}) {
    SCOPED_TRACE(count);
    // Starts over with a new renderer for each count. Otherwise the sessions of the earlier count
    // would remain and their ids would be refused as duplicates. The language has to be set again
    // on the new one.
    makeRenderer();
    renderer->setEnglish(1);
    addViewers(count);
    auto& c = frame();
    EXPECT_EQ(c.textCalls("ACTIVE SESSIONS (" + std::to_string(count) + ")").size(), 1u);
    int rows = std::min(count, 10);
    for (int i = 0; i < 10; ++i) {
      // Rows are 76 high with 8 between them, hence a step of 84 from y = 420. Row 3, for example,
      // starts at 420 + 252 = 672.
      const float y = 420 + 84.0f * i;
      const bool drawn = i < rows;
      struct Button {
        int id;
        float x;
      };
      // Each button is 36 wide and its id is the first id of its group plus the row index. The
      // four toggles stand 42 apart; the disconnect button stands 50 from its neighbour and ends
      // at 944, the row's right edge less 28.
      const Button buttons[] = {{hit::kDisconnectViewerFirst + i, 908},
                                {hit::kToggleFileTransferFirst + i, 858},
                                {hit::kToggleVideoFirst + i, 816},
                                {hit::kToggleInputFirst + i, 774},
                                {hit::kToggleAudioFirst + i, 732}};
      for (const Button& b : buttons) {
        const ui::HitRect* r = hitById(b.id);
        // For rows past the count the buttons must be missing altogether, since a leftover id
        // would name a session index that doesn't exist.
        if (!drawn) {
          EXPECT_EQ(r, nullptr) << b.id;
          continue;
        }
        ASSERT_NE(r, nullptr) << b.id;
        EXPECT_TRUE(sameRect(r->rect, RectF{b.x, y + 20, b.x + 36, y + 56})) << b.id;
      }
      if (drawn) {
        EXPECT_NE(c.find(Op::FillRoundedRect, RectF{248, y, 972, y + 76}), nullptr) << i;
        auto name = c.textCalls("viewer" + std::to_string(i));
        ASSERT_EQ(name.size(), 1u);
        EXPECT_TRUE(sameRect(name[0].rect, RectF{378, y + 17, 722, y + 37}));
      }
    }
    // The eleventh viewer counts in the header but gets no row, so its name is nowhere in the
    // frame.
    EXPECT_EQ(c.textCalls("viewer10").size(), 0u);
    // The rows reach past the status bar from ten on: a scrollbar with a 16-wide hit area.
    const ui::HitRect* thumb = hitById(hit::kThumbDashboard);
    if (count >= 10) {
      ASSERT_NE(thumb, nullptr);
      EXPECT_EQ(thumb->kind, ui::HitRect::kPlain);
      EXPECT_TRUE(sameRect(thumb->rect, RectF{984, 112, 1000, 766}));
      // Content height is 308 from the page top at 112 to the first row at 420, plus 10 × 84 =
      // 840, giving 1148. Eleven viewers give the same height because the rows stop at ten.
      EXPECT_FLOAT_EQ(renderer->dashboardScroll.content, 308 + 840);
    } else {
      EXPECT_EQ(thumb, nullptr);
    }
  }
}

// Checks the line first through a drawn frame, then through sessionDetailLine alone, which takes
// the session, the tier and the current time in seconds. In the frame, 312000 ms have passed since
// connecting, shown as 00:05:12, and 11.97 Mbps rounds to one decimal and loses its ".0".
TEST_F(DashboardTest, DetailLineAndQualityBars) {
  addViewers(1);
  renderer->setSessionProfile("s0", "WAN-5", 0, 11.97, 23);
  renderer->setSessionRoute("s0", "Relay");
  clock.advanceMs(312000);
  auto& c = frame();
  EXPECT_EQ(c.textCalls("Relay - P5 - 12 Mbps - 23 ms - 00:05:12").size(), 1u);
  // Tier 5 paints five bars in the warning colour. The count covers rounded rectangles across the
  // whole frame, so using that colour for another one would break this check.
  int yellow = 0;
  for (const auto& call : c.calls()) {
    if (call.op == Op::FillRoundedRect && call.colour == pal::kWarning) ++yellow;
  }
  EXPECT_EQ(yellow, 5);

  // A session with most fields unset shows which parts are optional: an empty route reads
  // "Direct", and the round-trip time and duration are left out until they are known.
  ui::ActiveSession s;
  s.mbps = 11.9;
  s.route = "";
  EXPECT_EQ(ui::sessionDetailLine(s, 7, 0), "Direct - P7 - 11.9 Mbps");
  s.mbps = 12.5;
  s.rttMs = 23;
  s.connectedAt = 100;
  EXPECT_EQ(ui::sessionDetailLine(s, 7, 100 + 312), "Direct - P7 - 12.5 Mbps - 23 ms - 00:05:12");
  s.connectedAt = 1;
  // 90061 seconds are 25 hours, 1 minute and 1 second: hours run on past 24 rather than turning
  // into days. Tier 0 means unknown and drops the "P" part.
  EXPECT_EQ(ui::sessionDetailLine(s, 0, 1 + 90061), "Direct - 12.5 Mbps - 23 ms - 25:01:01");
}

// The ID is grouped in threes for reading, but the clipboard gets the bare nine digits. The copy
// button's "Copied!" is timed by the clock and is back to "Copy" after 1500 ms.
TEST_F(DashboardTest, OwnIdCopyAndInitials) {
  renderer->setEnglish(1);
  renderer->setOwnId("123456789");
  ASSERT_TRUE(renderer->addSession("s0", "şule", "1", "", "", 0));
  auto& c = frame();
  ASSERT_EQ(c.textCalls("123 456 789").size(), 1u);
  EXPECT_EQ(c.textCalls("Ş").size(), 1u);  // the first code point, upper-cased
  clickId(hit::kCopyOwnId);
  EXPECT_EQ(host.clipboard, "123456789");
  EXPECT_EQ(frame().textCalls("Copied!").size(), 1u);
  clock.advanceMs(1500);
  EXPECT_EQ(frame().textCalls("Copy").size(), 1u);
}

// ---- Connecting dialog ----------------------------------------------------------------

class ConnectingDialogTest : public UiTestEnv {};

// The panel is centred from its height, (800 − 339) / 2 = 230.5, which is why the positions end in
// a half. This face has neither a password field nor a submit button; both come with the password
// prompt.
TEST_F(ConnectingDialogTest, StatusFaceNameInitialAndCountdown) {
  renderer->setEnglish(1);
  renderer->showConnectingDialog("123456789");
  auto& c = frame();
  // Panel 400 × 339 centred: x0 = 300, y0 = 230.5.
  EXPECT_NE(c.find(Op::FillRoundedRect, RectF{300, 230.5f, 700, 569.5f}), nullptr);
  ASSERT_EQ(c.textCalls("123 456 789").size(), 1u);
  EXPECT_TRUE(sameRect(c.textCalls("123 456 789")[0].rect, RectF{332, 340.5f, 668, 362.5f}));
  // With no name known for the partner, the avatar shows the first character of the ID.
  EXPECT_EQ(c.textCalls("1").size(), 1u);
  EXPECT_EQ(c.textCalls("Auto-reject in 30s").size(), 1u);
  const ui::HitRect* cancel = hitById(hit::kCancelConnect);
  ASSERT_NE(cancel, nullptr);
  EXPECT_TRUE(sameRect(cancel->rect, RectF{430, 497.5f, 570, 537.5f}));
  EXPECT_EQ(hitById(hit::kPasswordField), nullptr);
  EXPECT_EQ(hitById(hit::kSubmitPassword), nullptr);
  clock.advanceMs(25000);
  // The countdown is worked out from the clock at each frame: 30 − 25 = 5 seconds left, by then in
  // the danger colour.
  auto late = frame().textCalls("Auto-reject in 5s");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].colour, pal::kDanger);

  // A history record with the same partner ID is enough to give the open dialog a name and an
  // initial. The name is looked up while the dialog is shown, not fixed when it opens.
  ConnectionRecord record{"123456789", "office-pc", "outgoing", 0, "2026-01-01T00:00:00Z"};
  renderer->connectionHistory.addRecord(record);
  auto& named = frame();
  EXPECT_EQ(named.textCalls("office-pc").size(), 1u);
  EXPECT_EQ(named.textCalls("O").size(), 1u);

  renderer->dismissConnectingDialog();
  renderer->showConnectingDialog("12345");
  EXPECT_EQ(frame().textCalls("12345").size(), 1u);  // other lengths stay unformatted
}

// One bullet stands for one code point, not one byte: "abcdeğ" is seven bytes in UTF-8 but shows
// six bullets. The trailing bar is the caret. Two buttons of 140 with 16 between them are centred
// on x = 500.
TEST_F(ConnectingDialogTest, PasswordFaceBulletsAndIds) {
  renderer->setEnglish(1);
  renderer->showConnectingDialog("123456789");
  renderer->showPasswordPrompt();
  type(U"abcdeğ");
  auto& c = frame();
  EXPECT_EQ(c.textCalls("Enter password").size(), 1u);
  EXPECT_EQ(c.textCalls("\u2022\u2022\u2022\u2022\u2022\u2022|").size(), 1u);
  struct Expected {
    int id;
    RectF rect;
  };
  // Panel 379 high: y0 = 210.5, field at y0 + 209, buttons 48 + 50 below it.
  const Expected expected[] = {{hit::kPasswordField, {374, 419.5f, 626, 451.5f}},
                               {hit::kCancelConnect, {352, 517.5f, 492, 557.5f}},
                               {hit::kSubmitPassword, {508, 517.5f, 648, 557.5f}}};
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.id);
    const ui::HitRect* r = hitById(e.id);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(sameRect(r->rect, e.rect));
  }
  renderer->passwordInput.clear();
  // The prompt gives the field focus, so focus is taken away as well as the text: the placeholder
  // is for an empty field that isn't being edited.
  renderer->focusedFieldId = -1;
  EXPECT_EQ(frame().textCalls("Password").size(), 1u);
  renderer->showWrongPassword();
  auto wrong = frame().textCalls("Wrong password — try again");
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0].colour, pal::kDanger);
}

// ---- Partner-ID checks ----------------------------------------------------------------

class ConnectCheckTest : public UiTestEnv {};

// Runs the same checks through the button and through Enter. The two differ on empty input: the
// button asks for an ID, while Enter reports that it must have nine digits.
TEST_F(ConnectCheckTest, ClickAndEnterShowTheTextsInBothLanguages) {
  std::vector<std::string> connected;
  renderer->onConnect = [&](const std::string& id) { connected.push_back(id); };
  renderer->setOwnId("999888777");
  struct Case {
    int english;
    std::string input;
    bool enter;
    const char* message;
    // 2 marks an error, drawn in the danger colour; 0 marks progress, drawn muted.
    int kind;
  };
  const Case cases[] = {
      {1, "", false, "Please enter a remote ID", 2},
      {1, "", true, "ID must be 9 digits", 2},
      {1, "12345", false, "ID must be 9 digits", 2},
      {1, "999888777", false, "You cannot connect to your own ID", 2},
      {1, "123456789", true, "Connecting...", 0},
      {0, "", false, "Lütfen bir uzak kimlik girin", 2},
      {0, "12345", true, "Kimlik 9 haneli olmalıdır", 2},
      {0, "999888777", true, "Kendi kimliğinize bağlanamazsınız", 2},
      {0, "123456789", false, "Bağlanıyor...", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    renderer->setEnglish(k.english);
    renderer->remoteIdInput = k.input;
    // Cleared for each case so the later check counts this case's calls alone: one for an accepted
    // ID, none for a refused one.
    connected.clear();
    if (k.enter) {
      clickId(hit::kPartnerIdField);
      renderer->onChar(13);
    } else {
      clickId(hit::kConnect);
    }
    EXPECT_EQ(renderer->statusMessage, k.message);
    EXPECT_EQ(renderer->statusMessageKind, k.kind);
    EXPECT_EQ(connected.size(), k.kind == 0 ? 1u : 0u);
    // Takes the last call with this text, since "Connecting..." can be drawn in other places too.
    // The message belongs under the ID field, across the remote card's inner width.
    auto shown = frame().textCalls(k.message);
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(sameRect(shown.back().rect, RectF{650, 318, 944, 340}));
    EXPECT_EQ(shown.back().colour, k.kind == 2 ? pal::kDanger : pal::kTextMuted);
  }
}

// ---- Input state machine --------------------------------------------------------------

class InputTest : public UiTestEnv {};

// Input arrives as characters: 8 is Backspace, 1 is Ctrl+A, 22 is Ctrl+V. Typing and pasting go
// through the same digit filter and the same limit of nine.
TEST_F(InputTest, PartnerFieldFiltersDigitsLimitsAndEdits) {
  clickId(hit::kPartnerIdField);
  EXPECT_EQ(renderer->focusedFieldId, hit::kPartnerIdField);
  type(U"12a34567890");
  EXPECT_EQ(renderer->remoteIdInput, "123456789");  // letters skipped, tenth digit ignored
  renderer->onChar(8);
  EXPECT_EQ(renderer->remoteIdInput, "12345678");
  renderer->onChar(1);  // Ctrl+A, then typing replaces
  EXPECT_TRUE(renderer->selectAll);
  type(U"7");
  EXPECT_EQ(renderer->remoteIdInput, "7");
  host.clipboard = "123 456-789012";
  // Selecting all first lets the paste replace the "7"; otherwise it would count towards the nine
  // digits. Of "123 456-789012" the filter drops the blank and the hyphen and keeps the first nine
  // digits.
  renderer->onChar(1);
  renderer->onChar(22);
  EXPECT_EQ(renderer->remoteIdInput, "123456789");
  // An edit clears the old status message, so an error about an earlier ID doesn't stand beside a
  // changed one.
  renderer->statusMessage = "old";
  renderer->onChar(8);
  EXPECT_TRUE(renderer->statusMessage.empty());
  // The field shows the grouped digits and, in the caret's visible phase, a trailing bar.
  EXPECT_EQ(frame().textCalls("123 456 78|").size(), 1u);
  // The caret bar shows for 500 ms and is then hidden, so a test comparing a focused field's text
  // has to allow for the phase.
  clock.advanceMs(500);
  EXPECT_EQ(frame().textCalls("123 456 78").size(), 1u);
}

// The port starts empty here. The paste holds the digits 8443991 once blanks are dropped, and the
// first five, 84439, are kept. Focus is set directly because neither field is on the page being
// shown.
TEST_F(InputTest, PasteIntoPortStopsAtFiveDigitsAndFreeFieldsTakeCodePoints) {
  renderer->focusedFieldId = hit::kServerPortField;
  host.clipboard = "8443 99 1";
  renderer->onChar(22);
  EXPECT_EQ(renderer->ui.serverPort, "84439");
  renderer->focusedFieldId = hit::kNicknameField;
  type(U"Zoë😀");
  EXPECT_EQ(renderer->ui.nickname, "Zoë😀");
  renderer->onChar(8);  // removes the whole emoji, never half of it
  EXPECT_EQ(renderer->ui.nickname, "Zoë");
  renderer->onChar(0x07);  // other control codes do nothing
  EXPECT_EQ(renderer->ui.nickname, "Zoë");
}

// Leaving a server field does two things once each: it saves the settings and announces the URL.
// The host is left empty, so the default server is used with the typed port.
TEST_F(InputTest, FocusLossOfServerFieldSavesAndAnnouncesTheUrl) {
  std::vector<std::string> urls;
  int saved = 0;
  renderer->onServerChanged = [&](const std::string& url) { urls.push_back(url); };
  renderer->onSettingsSaved = [&] { ++saved; };
  renderer->focusedFieldId = hit::kServerPortField;
  type(U"8080");
  click(600, 500);  // an empty spot of the page
  EXPECT_EQ(renderer->focusedFieldId, -1);
  EXPECT_EQ(saved, 1);
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0], "wss://signal.quendix.net:8080");  // a public server: encrypted
}

// The first frame() clears the pending repaint, so anything found afterwards was caused by the
// click. With a field focused the same click would take the focus away and need a repaint.
TEST_F(InputTest, ClickOnNothingWithoutFocusDoesNotRepaint) {
  frame();
  EXPECT_FALSE(renderer->needsRender());
  int before = host.invalidations;
  renderer->onMouseDown(600, 500);
  EXPECT_EQ(host.invalidations, before);
  EXPECT_FALSE(renderer->needsRender());
}

// Opens each list by id and presses a pushed rectangle for the item. The recording list's first
// entry means no particular display, so the stored index is the item less one: item 0 gives −1,
// item 2 gives 1.
TEST_F(InputTest, DropdownItemsApplyByField) {
  struct Case {
    int dropdown;
    int item;
    int english;
    // Compared for the recording dropdown alone; the language rows carry −1 as a filler.
    int displayIndex;
  };
  const Case cases[] = {{hit::kLanguageDropdown, 0, 0, -1},
                        {hit::kLanguageDropdown, 3, 1, -1},
                        {hit::kRecordingDisplayDropdown, 0, 0, -1},
                        {hit::kRecordingDisplayDropdown, 2, 0, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.dropdown * 100 + k.item);
    // Put back for each case, since the language items change it and the next case expects to
    // start from Turkish.
    renderer->setEnglish(0);
    renderer->openDropdownId = k.dropdown;
    frame();
    renderer->addClickRect(RectF{300, 300, 400, 320}, hit::kDropdownItemFirst + k.item);
    renderer->onMouseDown(350, 310);
    EXPECT_EQ(renderer->openDropdownId, -1);
    EXPECT_EQ(renderer->english, k.english);
    if (k.dropdown == hit::kRecordingDisplayDropdown) {
      EXPECT_EQ(renderer->ui.recordingDisplayIndex, k.displayIndex);
      EXPECT_EQ(renderer->appSettings.data.recordingDisplayIndex, k.displayIndex);  // saved
    }
  }
  // With a list open, a click on a button elsewhere closes it and presses the button.
  renderer->openDropdownId = hit::kLanguageDropdown;
  clickId(hit::kMinimize);
  EXPECT_EQ(renderer->openDropdownId, -1);
  EXPECT_EQ(host.commands.back(), "minimize");
}

// While the dialog is open it takes the clicks and the typing. Submitting hands over the password
// as UTF-8, empties the input and goes back to the status face, so the password doesn't stay in
// the field.
TEST_F(InputTest, ConnectingDialogOwnsTheClicksAndSubmitsUtf8) {
  std::vector<std::string> passwords;
  int cancels = 0;
  renderer->onPasswordSubmit = [&](const std::string& p) { passwords.push_back(p); };
  renderer->onCancelConnect = [&] { ++cancels; };
  renderer->setEnglish(0);
  renderer->showConnectingDialog("123456789");
  renderer->showPasswordPrompt();
  EXPECT_EQ(renderer->focusedFieldId, hit::kPasswordField);
  type(U"şifre1");
  // The caption buttons do nothing while the dialog is open, minimize included.
  clickId(hit::kMinimize);
  clickId(hit::kClose);
  EXPECT_TRUE(host.commands.empty());
  EXPECT_TRUE(passwords.empty());
  clickId(hit::kSubmitPassword);
  ASSERT_EQ(passwords.size(), 1u);
  EXPECT_EQ(passwords[0], "şifre1");
  EXPECT_TRUE(renderer->passwordInput.empty());
  EXPECT_FALSE(renderer->passwordPrompt);
  EXPECT_EQ(renderer->connectingText, "Doğrulanıyor...");
  clickId(hit::kCancelConnect);
  EXPECT_EQ(cancels, 1);
  // Enter in the password field submits too.
  renderer->showWrongPassword();
  type(U"abc");
  renderer->onChar(13);
  ASSERT_EQ(passwords.size(), 2u);
  EXPECT_EQ(passwords[1], "abc");
}

// The add dialog opens with focus on the label, and Tab goes from label to ID to password and
// round to the label again. Saving needs a nine-digit ID; until then the dialog stays open with
// its input.
TEST_F(InputTest, DeviceDialogTabCycleAndSave) {
  renderer->openDropdownId = -1;
  renderer->currentPage = 3;
  frame();
  renderer->addClickRect(RectF{300, 300, 400, 320}, hit::kAddDevice);
  renderer->onMouseDown(350, 310);
  ASSERT_TRUE(renderer->deviceDialogShown);
  EXPECT_EQ(renderer->focusedFieldId, hit::kDeviceLabelField);
  type(U"Office");
  renderer->onChar(9);
  EXPECT_EQ(renderer->focusedFieldId, hit::kDeviceIdField);
  type(U"12345678");
  renderer->onChar(9);
  EXPECT_EQ(renderer->focusedFieldId, hit::kDevicePasswordField);
  renderer->onChar(9);
  EXPECT_EQ(renderer->focusedFieldId, hit::kDeviceLabelField);
  frame();
  renderer->addClickRect(RectF{300, 300, 400, 320}, hit::kDeviceSave);
  renderer->onMouseDown(350, 310);
  EXPECT_TRUE(renderer->deviceDialogShown) << "eight digits are not an ID";
  renderer->deviceIdInput = "123456789";
  // Presses the rectangle pushed above a second time. That works because no frame() has run since,
  // which would have rebuilt the list without it.
  renderer->onMouseDown(350, 310);
  EXPECT_FALSE(renderer->deviceDialogShown);
  ASSERT_EQ(renderer->addressBook.size(), 1u);
  EXPECT_EQ(renderer->addressBook.snapshot()[0].label, "Office");
}

// Row ids must not be mistaken for the ids of switches: pressing the card leaves the remote cursor
// setting alone. The buttons are pushed after the card that contains them, so they win where they
// overlap.
TEST_F(InputTest, AddressBookRowsHaveTheirOwnIds) {
  ASSERT_TRUE(renderer->addressBook.add({"Office", "123456789", ""}));
  std::vector<std::string> connected;
  renderer->onConnect = [&](const std::string& id) { connected.push_back(id); };
  bool cursorBefore = renderer->ui.showRemoteCursor;
  frame();
  renderer->currentPage = 3;  // the rows act on the Address Book page only
  // A card (hover only) and the connect and edit buttons of row 0.
  renderer->addHitRect(RectF{300, 300, 600, 400}, hit::kAddressCardFirst);
  renderer->addClickRect(RectF{500, 320, 520, 340}, hit::kAddressConnectFirst);
  renderer->addClickRect(RectF{540, 320, 560, 340}, hit::kAddressEditFirst);
  renderer->onMouseDown(350, 380);
  EXPECT_EQ(renderer->ui.showRemoteCursor, cursorBefore);
  EXPECT_TRUE(connected.empty());
  renderer->onMouseDown(510, 330);
  EXPECT_EQ(connected, std::vector<std::string>{"123456789"});
  // Editing opens the same dialog as adding, filled from the row. deviceEditIndex keeps the row's
  // index, so saving can tell an edit from a new entry.
  renderer->onMouseDown(550, 330);
  EXPECT_TRUE(renderer->deviceDialogShown);
  EXPECT_EQ(renderer->deviceEditIndex, 0);
  EXPECT_EQ(renderer->deviceIdInput, "123456789");
}

// The control's id gives the row, and the row gives the session, in the order the sessions were
// added: first id plus 1 reaches "b". The callbacks get the session id, not the row index, which
// shifts when a session is removed.
TEST_F(InputTest, ViewerControlsFireWithTheSessionId) {
  std::vector<std::string> events;
  renderer->onDisconnectSession = [&](const std::string& id) { events.push_back("off " + id); };
  renderer->onToggleInput = [&](const std::string& id) { events.push_back("input " + id); };
  renderer->onToggleVideo = [&](const std::string& id) { events.push_back("video " + id); };
  renderer->onToggleAudio = [&](const std::string& id) { events.push_back("audio " + id); };
  renderer->onToggleFileTransfer = [&](const std::string& id) { events.push_back("file " + id); };
  ASSERT_TRUE(renderer->addSession("a", "A", "1", "", "", 0));
  ASSERT_TRUE(renderer->addSession("b", "B", "2", "", "", 0));
  for (int id : {hit::kDisconnectViewerFirst + 1, hit::kToggleInputFirst, hit::kToggleVideoFirst + 1,
                 hit::kToggleAudioFirst, hit::kToggleFileTransferFirst + 1}) {
    clickId(id);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"off b", "input a", "video b", "audio a", "file b"}));
}

TEST_F(InputTest, WheelAndThumbDragScrollTheDashboard) {
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(renderer->addSession("s" + std::to_string(i), "v", "1", "", "", 0));
  }
  frame();
  // Content 1148, viewport 800 − 146 = 654: at most 494.
  renderer->onMouseWheel(-120);
  EXPECT_FLOAT_EQ(renderer->dashboardScroll.offset, 186);
  renderer->onMouseWheel(-1);
  renderer->onMouseWheel(-120);
  EXPECT_FLOAT_EQ(renderer->dashboardScroll.offset, 494);
  renderer->onMouseWheel(120);
  EXPECT_FLOAT_EQ(renderer->dashboardScroll.offset, 308);
  frame();
  // The press lands in the thumb's hit area and captures the mouse, so the drag goes on outside
  // the window. The offset at the press, 308, and the y of 300 become the drag's starting point.
  renderer->onMouseDown(990, 300);
  EXPECT_TRUE(renderer->scrollDrag);
  EXPECT_TRUE(host.captured);
  // A drag far above the window (signed coordinates) pins the offset at the top.
  renderer->onMouseMove(990, -5000);
  EXPECT_FLOAT_EQ(renderer->dashboardScroll.offset, 0);
  renderer->onMouseMove(990, 300 + 20);
  // The offset is worked out from the starting point, not added up move by move, so being pinned
  // at 0 leaves no error behind. 20 pixels of mouse are 20 × 1148 / 654 ≈ 35.1 of content, giving
  // about 343.1.
  EXPECT_NEAR(renderer->dashboardScroll.offset, 308 + 20 * 1148.0f / 654.0f, 0.01);
  renderer->onMouseUp(0, 0);
  EXPECT_FALSE(renderer->scrollDrag);
  EXPECT_FALSE(host.captured);

  // A page shorter than its viewport stays at 0.
  makeRenderer();
  frame();
  renderer->onMouseWheel(-120);
  EXPECT_FLOAT_EQ(renderer->dashboardScroll.offset, 0);
}

// The hover id is what decides on a repaint: moving one pixel within the minimize button changes
// nothing. Text fields get the I-beam and clickable places the hand.
TEST_F(InputTest, HoverSetsCursorAndRepaintsOnlyOnChange) {
  frame();
  renderer->onMouseMove(885, 18);
  EXPECT_EQ(renderer->hoverId, hit::kMinimize);
  EXPECT_EQ(host.cursor, ui::CursorKind::Hand);
  EXPECT_TRUE(renderer->needsRender());
  frame();
  int before = host.invalidations;
  renderer->onMouseMove(886, 19);
  EXPECT_EQ(host.invalidations, before);
  renderer->onMouseMove(700, 270);
  EXPECT_EQ(host.cursor, ui::CursorKind::IBeam);
  renderer->onMouseMove(100, 170);
  EXPECT_EQ(renderer->hoveredNavIndex, 1);
  EXPECT_EQ(host.cursor, ui::CursorKind::Hand);
  // The hovered id disappears from the next frame's rectangles: logged once, as stale.
  renderer->onMouseMove(700, 270);
  renderer->focusedFieldId = -1;
  // Changes the page while the mouse still rests on the partner field. The frame drawn next has no
  // rectangle with that id, and the following mouse move finds the remembered id to be stale.
  renderer->currentPage = 4;
  frame();
  renderer->onMouseMove(700, 500);
  EXPECT_EQ(countLines(2, "UI", "cursor-local-hit-stale-id-removed session=local display=- "
                                "revision=- staleId=301 page=4 reason=rect-set-rebuild"),
            1);
}

TEST_F(InputTest, DoubleClickSelectsAllButNotInThePasswordField) {
  renderer->remoteIdInput = "12345";
  frame();
  renderer->onDoubleClick(700, 270);
  EXPECT_EQ(renderer->focusedFieldId, hit::kPartnerIdField);
  EXPECT_TRUE(renderer->selectAll);
  renderer->onChar(8);
  EXPECT_TRUE(renderer->remoteIdInput.empty());
  renderer->showConnectingDialog("1");
  renderer->showPasswordPrompt();
  // The prompt has just focused the password field, so focus is cleared to show that the double
  // click neither gives it back nor selects the text.
  renderer->focusedFieldId = -1;
  frame();
  const ui::HitRect* field = hitById(hit::kPasswordField);
  ASSERT_NE(field, nullptr);
  renderer->onDoubleClick(static_cast<int>(field->rect.left + 5), static_cast<int>(field->rect.top + 5));
  EXPECT_EQ(renderer->focusedFieldId, -1);
  EXPECT_FALSE(renderer->selectAll);
}

TEST_F(InputTest, LanguageSwitchFlipsAndSaves) {
  renderer->setEnglish(0);
  clickId(hit::kLanguageSwitch);
  EXPECT_EQ(renderer->english, 1);
  EXPECT_EQ(renderer->appSettings.data.language, "en");
  // A second renderer on the same host reads the settings anew, which shows that the language
  // reached the stored file and not just the first renderer's memory.
  ui::UIRenderer reloaded(host, clock);
  EXPECT_EQ(reloaded.english, 1);
}

// ---- State operations and repaints ----------------------------------------------------

class StateTest : public UiTestEnv {};

// Timer 1 is the session clock: it runs at 1000 ms while a session exists and stops with the last
// one. An empty name becomes "Viewer" and an empty route "Direct". A repeated id is refused and
// leaves the first entry as it was.
TEST_F(StateTest, SessionsStatusAndTimerOne) {
  renderer->setEnglish(1);
  EXPECT_TRUE(renderer->addSession("a", "", "1", "", "", 0));
  EXPECT_FALSE(renderer->addSession("a", "Other", "2", "", "", 0));
  ASSERT_EQ(renderer->activeSessions.size(), 1u);
  EXPECT_EQ(renderer->activeSessions[0].viewerName, "Viewer");
  EXPECT_EQ(renderer->activeSessions[0].route, "Direct");
  EXPECT_EQ(renderer->statusText, "Connected — streaming");
  EXPECT_EQ(host.timers.count(1), 1u);
  EXPECT_EQ(host.timers[1], 1000);
  EXPECT_TRUE(renderer->addSession("b", "Bora", "2", "", "", 5));
  renderer->removeSession("a");
  // Removing the session that was shown as the peer passes the role to the one that remains,
  // without going through the disconnected state.
  EXPECT_EQ(renderer->peerName, "Bora");
  EXPECT_EQ(renderer->statusText, "Connected — streaming");
  renderer->removeSession("b");
  EXPECT_FALSE(renderer->connected);
  EXPECT_EQ(renderer->statusText, "Ready for connection");
  EXPECT_EQ(host.timers.count(1), 0u);
}

TEST_F(StateTest, SessionSettersAndSummary) {
  renderer->addSession("a", "A", "1", "", "", 0);
  renderer->setSessionProfile("a", "WAN-3", 0, 12.5, 40);
  // Zero for the bit rate or the round-trip time means no new value, so the earlier 12.5 and 40
  // stay while the name is replaced.
  renderer->setSessionProfile("a", "Profile-7", 0, 0, 0);
  // Refers to the list's own element, so the later setters show through it. It holds while no
  // session is added or removed.
  const ui::ActiveSession& s = renderer->activeSessions[0];
  EXPECT_EQ(s.profileName, "Profile-7");
  EXPECT_DOUBLE_EQ(s.mbps, 12.5);
  EXPECT_EQ(s.rttMs, 40);
  renderer->setSessionRoute("a", "");
  EXPECT_EQ(s.route, "Direct");
  renderer->setSessionVideoPaused("a", true);
  // An unknown session id is ignored and doesn't touch the sessions there are.
  renderer->setSessionVideoPaused("nobody", false);
  EXPECT_TRUE(s.videoPaused);
  ui::SessionSummary summary = renderer->sessionSummary();
  EXPECT_TRUE(summary.hasSession);
  EXPECT_EQ(summary.profileTier, 7);
  EXPECT_EQ(summary.route, "Direct");

  struct Case {
    const char* name;
    int tier;
  };
  // Tiers run from 1 to 10, and 0 means that none was recognised. "Profile-12" and "WAN-0" are out
  // of range and give 0, "WAN-10x" ignores what follows the number, and "Profile-x WAN-4" has no
  // number after "Profile-" and is read by its WAN part.
  const Case cases[] = {{"", 0},        {"Profile-7", 7}, {"Profile-12", 0}, {"WAN-3", 3},
                        {"LAN", 10},    {"LA", 0},        {"WAN-10x", 10},   {"Profile-x WAN-4", 4},
                        {"WAN-0", 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(ui::UIRenderer::routeQuality(k.name), k.tier);
  }
}

// Text set before the dialog is open is dropped. The timeout is reached at exactly 30000 ms, not
// after it, and a dismissed dialog no longer reports one although the clock is past it. Timer 3
// lives as long as the dialog.
TEST_F(StateTest, ConnectingDialogLifecycleAndTimeout) {
  renderer->setEnglish(1);
  renderer->setConnectingText("ignored");
  EXPECT_EQ(renderer->connectingText, "Connecting...");
  renderer->showConnectingDialog("123456789");
  EXPECT_EQ(host.timers.count(3), 1u);
  renderer->setConnectingText("Waiting for approval...");
  EXPECT_EQ(renderer->connectingText, "Waiting for approval...");
  clock.advanceMs(29999);
  EXPECT_FALSE(renderer->connectingTimedOut());
  clock.advanceMs(1);
  EXPECT_TRUE(renderer->connectingTimedOut());
  renderer->showWrongPassword();
  EXPECT_EQ(renderer->connectingText, "Wrong password — try again");
  EXPECT_TRUE(renderer->wrongPassword);
  renderer->dismissConnectingDialog();
  EXPECT_FALSE(renderer->connectingShown);
  EXPECT_FALSE(renderer->connectingTimedOut());
  EXPECT_EQ(host.timers.count(3), 0u);
}

TEST_F(StateTest, LocalAddressesAreRecognised) {
  struct Host {
    const char* host;
    bool local;
  };
  const Host hosts[] = {{"localhost", true},    {"10.1.2.3", true},     {"172.16.0.1", true},
                        {"172.32.0.1", false},  {"192.168.1.9", true},  {"169.254.1.1", true},
                        {"[::1]", true},        {"fd00::1", true},      {"8.8.8.8", false},
                        {"10.1.2.3.evil", false}, {"signal.example", false}};
  for (const Host& h : hosts) {
    SCOPED_TRACE(h.host);
    EXPECT_EQ(ui::isLocalAddress(h.host), h.local);
  }
}

TEST_F(StateTest, StillWindowRendersOnlyWhenAskedAndRepaintsCoalesce) {
  frame();
  EXPECT_FALSE(renderer->needsRender());
  int before = host.invalidations;
  renderer->setStatusText("a");
  renderer->setStatusText("b");
  renderer->setOwnId("123456789");
  // Three changes made one request, because a request still waiting for its frame stands for the
  // later ones too. frame() below clears it, so the next change asks again.
  EXPECT_EQ(host.invalidations, before + 1);  // one repaint request until the frame is drawn
  EXPECT_TRUE(renderer->needsRender());
  frame();
  EXPECT_FALSE(renderer->needsRender());
  // Nothing changes for five seconds: nothing asks for a frame.
  for (int i = 0; i < 50; ++i) {
    clock.advanceMs(100);
    renderer->onMouseMove(600, 500);
    if (renderer->needsRender()) frame();
  }
  EXPECT_EQ(host.invalidations, before + 2);  // the first move changed the hover id only
  // The session clock's tick (the main window's timer 1) asks for one frame per second.
  renderer->invalidate();
  renderer->invalidate();
  EXPECT_EQ(host.invalidations, before + 3);
}

// The switch writes the desktop entry when turned on and removes it when turned off. The pushed
// rectangle lets the switch be pressed without its page.
TEST_F(StateTest, StartWithSystemWritesAQuotedAutostartEntry) {
  // Blanks, a quote, "$", "%" and a backslash stay inside one quoted argument.
  renderer->executablePath = "/opt/my apps/qu\"en$dix%1\\bin";
  const fs::path path = root_ / "config" / "autostart" / "quendix.desktop";
  auto pressSwitch = [&] {
    frame();
    renderer->addClickRect(RectF{300, 300, 400, 320}, hit::kStartWithSystem);
    renderer->onMouseDown(350, 310);
  };
  pressSwitch();
  ASSERT_TRUE(renderer->ui.startWithWindows);
  std::string entry = readFile(path);
  // Two layers of escaping apply: the quoted Exec argument puts a backslash before a quote, dollar
  // or backslash, and the entry's string value doubles each backslash again. In the file a quote
  // thus has two backslashes before it and one backslash becomes four. A percent sign is doubled
  // because a single one starts a field code.
  EXPECT_NE(entry.find("\nExec=\"/opt/my apps/qu\\\\\"en\\\\$dix%%1\\\\\\\\bin\"\n"),
            std::string::npos)
      << entry;
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  pressSwitch();
  EXPECT_FALSE(fs::exists(path));
  renderer->saveSettingsFromUi();  // off and saved again: nothing to remove, nothing written
  EXPECT_FALSE(fs::exists(path));

  std::string refused;
  // A line break in the path would end the Exec line and start another key, so such a path yields
  // no entry at all.
  EXPECT_FALSE(ui::autostartEntry("/tmp/a\nExec=/bin/sh", refused));
}

// A request must reach a user who has the window minimized: it is restored, raised and flashed, in
// that order. Timer 2 runs while the dialog is open, and the request times out after 30 seconds.
TEST_F(StateTest, ApprovalDialogOpensOnTopAndTimesOut) {
  host.minimized = true;
  renderer->showApprovalDialog("Deniz", "", ui::AdInfo{"ad1", "Title", "/a.png", "", 0});
  EXPECT_TRUE(renderer->approvalShown);
  EXPECT_FALSE(renderer->adActive);  // a zero display time shows no advertisement
  EXPECT_EQ(host.commands, (std::vector<std::string>{"restore", "raise", "flash"}));
  EXPECT_EQ(host.timers.count(2), 1u);
  // The dialog takes the clicks: typing and the caption buttons do nothing.
  renderer->focusedFieldId = hit::kPartnerIdField;
  type(U"1");
  EXPECT_TRUE(renderer->remoteIdInput.empty());
  clickId(hit::kClose);
  EXPECT_EQ(host.commands.size(), 3u);
  clock.advanceMs(29000);
  EXPECT_FALSE(renderer->approvalTimedOut());
  clock.advanceMs(1000);
  EXPECT_TRUE(renderer->approvalTimedOut());
  int seq = renderer->adRequestSeq;
  renderer->dismissApprovalDialog();
  EXPECT_FALSE(renderer->approvalShown);
  // Closing the dialog moves the advertisement request number on by one, so a number taken before
  // the close no longer matches.
  EXPECT_EQ(renderer->adRequestSeq, seq + 1);
  EXPECT_EQ(host.timers.count(2), 0u);
  renderer->showApprovalDialog("x", "", ui::AdInfo{"ad2", "Title", "", "", 5});
  EXPECT_TRUE(renderer->adActive);
  EXPECT_EQ(renderer->ad.id, "ad2");
}

// Choosing a picture copies it to the pictures folder under a name starting with "profile_", and
// the setting points to that copy. The source has no extension, and the dot in its folder's name
// must not be taken for one; the copy still ends in ".png".
TEST_F(StateTest, ProfilePictureCopiesIntoOurFolderAndDeletesOnlyOurCopies) {
  const fs::path source = root_ / "my.photos" / "portrait";  // a dot in the folder only
  fs::create_directories(source.parent_path());
  std::filesystem::copy_file(std::string(std::getenv("QUENDIX_SOURCE_DIR")) +
                                 "/src/resources/logo.png",
                             source);
  const fs::path foreign = root_ / "keep-me.png";
  writeFile(foreign, "x");
  renderer->ui.profilePicturePath = foreign.string();
  host.fileAnswer = source.string();
  auto choose = [&] {
    frame();
    renderer->addClickRect(RectF{300, 300, 400, 320}, hit::kChooseProfilePicture);
    renderer->onMouseDown(350, 310);
  };
  choose();
  EXPECT_TRUE(fs::exists(foreign)) << "a file the setting named is not ours to delete";
  // Kept as a copy, since the second choice changes the setting while the test still needs the
  // first path.
  fs::path first = renderer->ui.profilePicturePath;
  EXPECT_EQ(first.parent_path(), dataDir() / "pictures");
  EXPECT_EQ(first.extension(), ".png");
  EXPECT_EQ(first.filename().string().rfind("profile_", 0), 0u);
  EXPECT_TRUE(fs::exists(first));
  ASSERT_TRUE(renderer->profilePhoto.has_value());
  EXPECT_TRUE(renderer->profilePhotoColour.inset);  // the logo's border is transparent
  EXPECT_EQ(renderer->appSettings.data.profilePicturePath, first.string());
  EXPECT_EQ(host.pickerTitles.back(), renderer->english ? "Select Profile Picture"
                                                        : "Profil Fotoğrafı Seçin");
  // The checks below need the second copy to have a different name: the first path must be gone
  // while the current one exists.
  clock.advanceMs(5);
  choose();
  EXPECT_FALSE(fs::exists(first)) << "the earlier copy is replaced";
  EXPECT_TRUE(fs::exists(renderer->ui.profilePicturePath));

  host.folderAnswer = "/srv/recordings";
  frame();
  renderer->addClickRect(RectF{300, 300, 400, 320}, hit::kRecordingFolder);
  renderer->onMouseDown(350, 310);
  // The chosen folder is saved at once, without leaving a field or the page.
  EXPECT_EQ(renderer->appSettings.data.recordingSavePath, "/srv/recordings");
}

// Walks the text table by number up to kCount, so a row added with one language left empty fails
// here. Composed texts are checked at their edges: a count of zero drops the brackets instead of
// showing "(0)".
TEST(TextsTest, EveryRowHasBothLanguagesAndComposedTextsAreExact) {
  for (int i = 0; i < static_cast<int>(ui::Text::kCount); ++i) {
    SCOPED_TRACE(i);
    EXPECT_STRNE(ui::textTurkish(static_cast<ui::Text>(i)), "");
    EXPECT_STRNE(ui::textEnglish(static_cast<ui::Text>(i)), "");
  }
  EXPECT_EQ(ui::activeSessionsHeader(0, 1), "ACTIVE SESSIONS");
  EXPECT_EQ(ui::activeSessionsHeader(11, 1), "ACTIVE SESSIONS (11)");
  EXPECT_EQ(ui::activeSessionsHeader(2, 0), "AKTİF OTURUMLAR (2)");
  EXPECT_EQ(ui::autoRejectText(12, 1), "Auto-reject in 12s");
  EXPECT_EQ(ui::autoRejectText(5, 0), "Otomatik red: 5s");
}

}  // namespace
}  // namespace quendix::testing
