// The pages beyond the Dashboard on a RecordingCanvas: hit rectangles, texts and the actions
// their ids reach through the real dispatcher.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ui/HitIds.h"
#include "ui/Palette.h"
#include "ui/ProductInfo.h"
#include "ui/Texts.h"
#include "ui/TimeText.h"
#include "ui/UiTestEnv.h"

namespace quendix::testing {
namespace {

namespace hit = ui::hit;
namespace pal = ui::palette;
using ui::HitRect;
using ui::Text;
using ui::tx;
using Call = platform::draw::RecordingCanvas::Call;
using Op = platform::draw::RecordingCanvas::Op;
using platform::draw::RectF;

// Compares edges with a tolerance of 0.02 because test and renderer may reach a value such as
// 508.4 through different float operations.
bool near(const RectF& a, const RectF& b) {
  return std::fabs(a.left - b.left) < 0.02f && std::fabs(a.top - b.top) < 0.02f &&
         std::fabs(a.right - b.right) < 0.02f && std::fabs(a.bottom - b.bottom) < 0.02f;
}

// Formats a rectangle for traces and failure messages.
std::string show(const RectF& r) {
  return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " +
         std::to_string(r.right) + ", " + std::to_string(r.bottom) + ")";
}

// An expected hit rectangle: expectHits() looks it up by id, then compares kind and position.
struct Hit {
  int id;
  int kind;
  RectF rect;
};
// An expected text with the rectangle it is laid out in, which is the box handed to the canvas and
// not the extent of the glyphs.
struct Drawn {
  std::string text;
  RectF rect;
};

constexpr int kClick = HitRect::kClickable;
constexpr int kField = HitRect::kTextField;
constexpr int kPlain = HitRect::kPlain;

// Turns Unix milliseconds into the UTC stamp that records carry. The division drops the fraction:
// 90999 ms becomes 90 s and "1970-01-01T00:01:30Z". gmtime_r keeps the result free of the local
// time zone.
std::string stampOf(int64_t unixMs) {
  time_t s = static_cast<time_t>(unixMs / 1000);
  std::tm t{};
  gmtime_r(&s, &t);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%SZ", &t);
  return buffer;
}

// Adds layout checks to the shared environment. The usual order is size, language, page and scroll
// offset first, then frame(), then the expectations, because hit rectangles and recorded calls
// describe the last frame drawn.
class PagesTest : public UiTestEnv {
 protected:
  void size(int w, int h) { renderer->resize(w, h); }
  // Switches pages without a sidebar click, so whatever such a click also refreshes stays as it
  // was.
  void page(int index) { renderer->currentPage = index; }

  // Every expected rectangle was pushed with its kind.
  void expectHits(const std::vector<Hit>& expected) {
    // Only the listed rectangles are checked; extra ones pass unnoticed, so tests that need an id
    // to be absent ask hitById() themselves. A missing id ends this helper but not the calling
    // test.
    for (const Hit& e : expected) {
      SCOPED_TRACE("id " + std::to_string(e.id) + " " + show(e.rect));
      const HitRect* r = hitById(e.id);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->kind, e.kind);
      EXPECT_TRUE(near(r->rect, e.rect)) << show(r->rect);
    }
  }
  // Every expected text was drawn in its rectangle.
  void expectTexts(const std::vector<Drawn>& expected) {
    // The same text may be drawn more than once, for instance in the sidebar and as a heading, so
    // one match is enough. On failure the message shows just the first place it was drawn.
    for (const Drawn& e : expected) {
      SCOPED_TRACE("text \"" + e.text + "\" " + show(e.rect));
      std::vector<Call> calls = canvas->textCalls(e.text);
      ASSERT_FALSE(calls.empty());
      bool found = false;
      for (const Call& c : calls) found = found || near(c.rect, e.rect);
      EXPECT_TRUE(found) << show(calls[0].rect);
    }
  }
  // Text calls on the page (right of the sidebar), in drawing order.
  std::vector<Call> pageCalls(const std::string& text) const {
    std::vector<Call> out;
    for (const Call& c : canvas->textCalls(text)) {
      // Sidebar texts start left of 240 and page texts at 248 or beyond.
      if (c.rect.left >= 240) out.push_back(c);
    }
    return out;
  }
  // Ids of the last frame in [first, last].
  std::vector<int> idsIn(int first, int last) const {
    // Keeps the order in which the frame pushed the rectangles, so for a list front() is the
    // topmost row and back() the lowest.
    std::vector<int> ids;
    for (const HitRect& r : renderer->hitRects()) {
      if (r.id >= first && r.id <= last) ids.push_back(r.id);
    }
    return ids;
  }
  // Appends to `records`, oldest last; storeRecords() hands the list to the history at once.
  void addRecord(const std::string& id, const std::string& name, const std::string& direction,
                 int duration, int64_t agoSeconds) {
    ConnectionRecord r;
    r.partnerId = id;
    r.computerName = name;
    r.direction = direction;
    r.durationSec = duration;
    // Counted back from the fake clock, which makes texts such as "2 min ago" independent of the
    // real date.
    r.timestamp = stampOf(clock.wallMs() - agoSeconds * 1000);
    records.push_back(r);
  }
  // Hands over the full list, replacing what the history held. Records added afterwards stay
  // unseen until the next call.
  void storeRecords() { renderer->connectionHistory.replaceRecords(records); }
  void clearRecords() {
    records.clear();
    storeRecords();
  }

  std::vector<ConnectionRecord> records;
};

// At both widths the setting cards are 720 wide, since 1000 − 276 = 724 already passes that limit,
// while lists stretch with the window. The height decides how much has to scroll.
const int kSizes[][2] = {{1000, 800}, {1920, 1080}};

// ---- Duration and relative time -------------------------------------------------------------

TEST(TimeTextTest, DurationsAndRelativeTimesInAZoneThreeHoursAheadOfUtc) {
  // Local time must not move the result: a zone at UTC+3 (POSIX form, no tzdata needed).
  const char* oldTz = std::getenv("TZ");
  // Copied at once, because the text getenv() points to may change when TZ is set below.
  std::string saved = oldTz != nullptr ? oldTz : "";
  ::setenv("TZ", "TRT-3", 1);
  ::tzset();
  // The values sit on the borders between formats. From an hour up the seconds are dropped, so
  // 3725 s, which is 1 h 2 min 5 s, reads "1h 2m"; hours are never turned into days, and a
  // negative value is printed as it is.
  const std::pair<int, const char*> durations[] = {
      {0, "0s"},         {45, "45s"},     {59, "59s"},     {60, "1m 0s"},     {125, "2m 5s"},
      {3599, "59m 59s"}, {3600, "1h 0m"}, {3725, "1h 2m"}, {86400, "24h 0m"}, {-5, "-5s"},
  };
  for (const auto& [seconds, text] : durations) EXPECT_EQ(ui::formatDuration(seconds), text);

  platform::FakeClock clock;
  const int64_t now = clock.wallMs();
  struct Case {
    int64_t ago;
    const char* english;
    const char* turkish;
  };
  // Units are cut off, not rounded: 119 s is still one minute and 59 days still one month of 30
  // days. In the Turkish texts "s" marks hours, not seconds.
  const Case cases[] = {
      {0, "Just now", "Az önce"},
      {59, "Just now", "Az önce"},
      {60, "1 min ago", "1 dk önce"},
      {119, "1 min ago", "1 dk önce"},
      {3600, "1h ago", "1s önce"},
      {23 * 3600 + 59 * 60, "23h ago", "23s önce"},
      {86400, "Yesterday", "Dün"},
      {2 * 86400, "2 days ago", "2 gün önce"},
      {29 * 86400, "29 days ago", "29 gün önce"},
      {30 * 86400, "1 months ago", "1 ay önce"},
      {59 * 86400, "1 months ago", "1 ay önce"},
      {60 * 86400, "2 months ago", "2 ay önce"},
      {-3600, "Just now", "Az önce"},  // in the future
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ago);
    std::string stamp = stampOf(now - c.ago * 1000);
    EXPECT_EQ(ui::relativeTimeText(stamp, 1, now), c.english);
    EXPECT_EQ(ui::relativeTimeText(stamp, 0, now), c.turkish);
  }
  // A stamp that is not a full date and time gives an empty text instead of a guess.
  EXPECT_EQ(ui::relativeTimeText("yesterday", 1, now), "");
  EXPECT_EQ(ui::relativeTimeText("2026-01-01", 1, now), "");
  EXPECT_EQ(ui::relativeTimeText("", 0, now), "");
  // TZ belongs to the whole process, so later tests would inherit it. If it was unset before, it
  // has to be removed again, since an empty TZ is a setting of its own.
  if (oldTz != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// ---- Address Book and device dialog ---------------------------------------------------------

TEST_F(PagesTest, EmptyAddressBookOffersOnlyAddDevice) {
  for (const auto& s : kSizes) {
    for (int english : {0, 1}) {
      SCOPED_TRACE(std::to_string(s[0]) + " en=" + std::to_string(english));
      size(s[0], s[1]);
      renderer->setEnglish(english);
      page(3);
      frame();
      // Right edge of the page's content, 28 px inside the window: 972 at width 1000.
      // Right-aligned controls are measured back from it.
      const float A = static_cast<float>(s[0]) - 28;
      expectHits({{hit::kAddDevice, kClick, {A - 128, 61, A, 91}}});
      // One range covers the ids of cards and of their buttons, so no part of a row may remain.
      EXPECT_TRUE(idsIn(hit::kAddressCardFirst, hit::kAddressEditFirst + 99).empty());
      EXPECT_EQ(hitById(hit::kThumbAddressBook), nullptr);
      expectTexts({{tx(Text::NavAddressBook, english), {248, 56, A - 160, 96}},
                   {tx(Text::AddDevice, english), {A - 94, 61, A - 10, 91}},
                   {tx(Text::NoSavedDevices, english), {248, 228, A, 252}},
                   {tx(Text::AddDevicesHint, english), {248, 260, A, 282}}});
      EXPECT_EQ(canvas->textCalls("\uE187").size(), 1u);
    }
  }
}

TEST_F(PagesTest, AddressBookRowsWithAndWithoutPassword) {
  // One entry with a password and one without, because the two kinds of row are laid out
  // differently.
  ASSERT_TRUE(renderer->addressBook.add({"Ofis", "123456789", "secret"}));
  ASSERT_TRUE(renderer->addressBook.add({"Ev", "987654321", ""}));
  for (const auto& s : kSizes) {
    for (int english : {0, 1}) {
      SCOPED_TRACE(std::to_string(s[0]) + " en=" + std::to_string(english));
      size(s[0], s[1]);
      renderer->setEnglish(english);
      page(3);
      frame();
      const float A = static_cast<float>(s[0]) - 28;
      // End of the name column, halfway between 276 and the ID column's right edge. At width 1000
      // that is 276 + (804 − 276) / 2 = 540.
      const float m = 276 + ((A - 168) - 276) / 2;
      // Rows are 72 high and 6 apart, so the second one starts at 112 + 78 = 190.
      expectHits({{hit::kAddressCardFirst, kPlain, {248, 112, A, 184}},
                  {hit::kAddressConnectFirst, kClick, {A - 108, 132, A - 28, 164}},
                  {hit::kAddressEditFirst, kClick, {A - 152, 132, A - 116, 164}},
                  {hit::kAddressCardFirst + 1, kPlain, {248, 190, A, 262}}});
      // With a password the name sits higher and the lock glyph lies under it.
      expectTexts({{"Ofis", {276, 125, m, 147}},
                   {"Ev", {276, 215, m, 237}},
                   {"123 456 789", {m + 10, 112, A - 168, 184}},
                   {tx(Text::Connect, english), {A - 108, 132, A - 28, 164}}});
      // One lock glyph on the page (the sidebar has its own), under the first name.
      int locks = 0;
      for (const Call& lock : canvas->textCalls("\uE72E")) {
        if (lock.rect.left < 248) continue;
        ++locks;
        EXPECT_TRUE(near(lock.rect, RectF{276, 153, 296, 171}));
        EXPECT_EQ(lock.colour, pal::kAccent);
      }
      EXPECT_EQ(locks, 1);
      // The password is not drawn anywhere; the lock glyph alone tells that there is one.
      EXPECT_TRUE(canvas->textCalls("secret").empty());
    }
  }
  // Hovering the Connect button outlines the whole row in the accent colour.
  size(1000, 800);
  frame();
  // The point lies inside the first row's Connect button, which spans 864 to 944 by 132 to 164 at
  // width 1000. The frame before it gives the renderer hit rectangles for this size, and the one
  // after it draws the hover.
  renderer->onMouseMove(900, 148);
  EXPECT_EQ(renderer->hoverId, hit::kAddressConnectFirst);
  frame();
  const Call* outline = canvas->find(Op::StrokeRoundedRect, RectF{248, 112, 972, 184});
  ASSERT_NE(outline, nullptr);
  EXPECT_EQ(outline->colour, pal::kAccent);
  EXPECT_EQ(outline->strokeWidth, 2);
}

TEST_F(PagesTest, SixtyAddressBookEntriesScrollAndClampAfterShrinking) {
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(renderer->addressBook.add({"PC " + std::to_string(i), "100000000", ""}));
  }
  page(3);
  // Far past the end on purpose: drawing the frame has to pull the offset back to the last valid
  // position.
  renderer->addressBookScroll.offset = 1e6;
  frame();
  // D = 4680, V = 648: the offset stops at 4032.
  EXPECT_FLOAT_EQ(renderer->addressBookScroll.content, 4680);
  EXPECT_FLOAT_EQ(renderer->addressBookScroll.offset, 4032);
  // The strip that takes the mouse is 16 px wide, wider than the thumb of 6 px drawn inside it.
  expectHits({{hit::kThumbAddressBook, kPlain, {984, 110, 1000, 758}}});
  std::vector<int> rows = idsIn(hit::kAddressCardFirst, hit::kAddressCardFirst + 99);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), hit::kAddressCardFirst + 59);
  // Row 50 would end at 112 − 4032 + 78·50 + 72 = 52, above the list, and so gets no rectangle.
  EXPECT_EQ(rows.front(), hit::kAddressCardFirst + 51);  // 112 − 4032 + 78·51 = 58: still in
  // Thumb: max(24, 648/4680·648) = 89.72 at the bottom of the track.
  const Call* thumb =
      canvas->find(Op::FillRoundedRect, RectF{990, 758 - 648.0f / 4680 * 648, 996, 758});
  EXPECT_NE(thumb, nullptr);
  // Removes from the end until ten rows are left. The offset of 4032 is then far too large and
  // must be clamped by the next frame without any scrolling.
  while (renderer->addressBook.size() > 10) {
    ASSERT_TRUE(renderer->addressBook.remove(renderer->addressBook.size() - 1));
  }
  frame();
  EXPECT_FLOAT_EQ(renderer->addressBookScroll.offset, 132);  // 780 − 648
  renderer->addressBookScroll.offset = -40;
  frame();
  EXPECT_FLOAT_EQ(renderer->addressBookScroll.offset, 0);
}

TEST_F(PagesTest, DeviceDialogAddingAndEditing) {
  ASSERT_TRUE(renderer->addressBook.add({"Ofis", "123456789", "pw"}));
  for (const auto& s : kSizes) {
    for (int english : {0, 1}) {
      SCOPED_TRACE(std::to_string(s[0]) + " en=" + std::to_string(english));
      size(s[0], s[1]);
      renderer->setEnglish(english);
      page(3);
      // The panel is 440 x 422 and centred, so at 1000 x 800 its corner is at (280, 189). All
      // positions inside it are offsets from that corner, with 28 px of padding at the sides.
      const float x0 = (static_cast<float>(s[0]) - 440) / 2;
      const float y0 = (static_cast<float>(s[1]) - 422) / 2;
      const float l = x0 + 28, r = x0 + 412;
      renderer->deviceDialogShown = true;
      // −1 means a new device; an index from 0 up edits that entry and brings the Delete button.
      renderer->deviceEditIndex = -1;
      // Emptied because the previous round left "abcé" here, which would hide the placeholder
      // expected below.
      renderer->devicePasswordInput.clear();
      frame();
      expectHits({{hit::kDeviceLabelField, kField, {l, y0 + 102, r, y0 + 136}},
                  {hit::kDeviceIdField, kField, {l, y0 + 180, r, y0 + 214}},
                  {hit::kDevicePasswordField, kField, {l, y0 + 298, r, y0 + 332}},
                  {hit::kDeviceCancel, kClick, {x0 + 92, y0 + 356, x0 + 212, y0 + 394}},
                  {hit::kDeviceSave, kClick, {x0 + 228, y0 + 356, x0 + 348, y0 + 394}}});
      EXPECT_EQ(hitById(hit::kDeviceDelete), nullptr);
      expectTexts(
          {{tx(Text::AddDevice, english), {l, y0 + 28, r, y0 + 56}},
           {tx(Text::UnattendedPasswordPlaceholder, english), {l + 14, y0 + 297, r - 14, y0 + 331}},
           {tx(Text::DeviceNamePlaceholder, english), {l + 14, y0 + 101, r - 14, y0 + 135}}});
      renderer->deviceEditIndex = 0;
      // Four characters but five bytes in UTF-8, so the four bullets expected below show that
      // characters are counted, not bytes.
      renderer->devicePasswordInput = "abcé";
      frame();
      // With three buttons to fit, each is 100 px wide instead of 120 and they move closer
      // together.
      expectHits({{hit::kDeviceDelete, kClick, {x0 + 58, y0 + 356, x0 + 158, y0 + 394}},
                  {hit::kDeviceCancel, kClick, {x0 + 170, y0 + 356, x0 + 270, y0 + 394}},
                  {hit::kDeviceSave, kClick, {x0 + 282, y0 + 356, x0 + 382, y0 + 394}}});
      expectTexts({{tx(Text::EditDevice, english), {l, y0 + 28, r, y0 + 56}},
                   {"\u2022\u2022\u2022\u2022", {l + 14, y0 + 297, r - 14, y0 + 331}}});
      EXPECT_TRUE(canvas->textCalls("abcé").empty());
    }
  }
  // A click on the dimmed page beside the panel reaches nothing.
  size(1000, 800);
  int connects = 0;
  renderer->onConnect = [&](const std::string&) { ++connects; };
  // Without the dialog this point would be the Connect button of the first row.
  click(900, 148);
  EXPECT_EQ(connects, 0);
  EXPECT_TRUE(renderer->deviceDialogShown);
}

TEST_F(PagesTest, AddingADeviceByTypingWritesTheAddressBook) {
  renderer->setEnglish(1);
  page(3);
  clickId(hit::kAddDevice);
  ASSERT_TRUE(renderer->deviceDialogShown);
  clickId(hit::kDeviceLabelField);
  type(U"Çağrı-PC");
  clickId(hit::kDeviceIdField);
  // The "x" must be dropped while typing; otherwise the file would not contain 123456789 in one
  // piece.
  type(U"12345x6789");
  clickId(hit::kDevicePasswordField);
  clock.advanceMs(500);  // the caret's hidden phase: only bullets
  frame();
  type(U"pw");
  frame();
  EXPECT_EQ(canvas->textCalls("\u2022\u2022").size(), 1u);
  clickId(hit::kDeviceSave);
  EXPECT_FALSE(renderer->deviceDialogShown);
  // Reads the file itself, so the test sees what was written and not what the renderer still holds
  // in memory.
  std::ifstream file(renderer->addressBook.filePath());
  std::string json((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(json.find("Çağrı-PC"), std::string::npos);
  EXPECT_NE(json.find("123456789"), std::string::npos);
  // Searched with its quotes, so the two letters inside another word or an encoded value do not
  // count.
  EXPECT_EQ(json.find("\"pw\""), std::string::npos);  // stored protected
  frame();
  // The name stands at the upper position of a row with a password, which shows that the password
  // was kept although it is not readable in the file.
  expectTexts({{"Çağrı-PC", {276, 125, 540, 147}}});
}

// ---- Dropdown lists -------------------------------------------------------------------------

TEST_F(PagesTest, DropdownListsPlacementItemsAndDisplayCache) {
  int listed = 0;
  std::vector<ui::UIRenderer::DisplayChoice> displays = {{0, 2560, 1440, true},
                                                         {1, 1920, 1080, false}};
  // Counts the calls, which is how the cache is checked below. The list is captured by reference,
  // so a display added later is there at the next call.
  renderer->displayLister = [&] {
    ++listed;
    return displays;
  };
  renderer->setEnglish(1);
  page(5);
  // Recording display list, opened at offset 872: its field sits low, so the list opens up.
  renderer->settingsScroll.offset = 872;
  clickId(hit::kRecordingDisplayDropdown);
  ASSERT_EQ(renderer->openDropdownId, hit::kRecordingDisplayDropdown);
  frame();
  const RectF a = renderer->dropdownAnchor;
  // Three items of 36 px plus 2 px of border above and below: 112.
  const float E = 36 * 3 + 4;
  // The placement rule restated: below the field if the list ends above 766, otherwise above it
  // with a gap of 4, but not higher than 36. Here the field spans 645 to 679; 679 + 4 + 112 = 795
  // is too low, so the list starts at 645 − 112 − 4 = 529.
  const bool below = a.bottom + 4 + E <= 800 - 34;
  const float top = below ? a.bottom + 4 : std::max(36.0f, a.top - E - 4);
  expectTexts({{"Primary Monitor (default)", {a.left + 32, top + 2, a.right - 8, top + 38}},
               {"1 - 2560x1440 *", {a.left + 32, top + 38, a.right - 8, top + 74}},
               {"2 - 1920x1080", {a.left + 32, top + 74, a.right - 8, top + 110}}});
  expectHits(
      {{hit::kDropdownItemFirst, kClick, {a.left + 2, top + 2, a.right - 2, top + 38}},
       {hit::kDropdownItemFirst + 2, kClick, {a.left + 2, top + 74, a.right - 2, top + 110}}});
  // The same text also stands in the closed field. The list is drawn last, so back() picks the
  // list's copy.
  EXPECT_EQ(canvas->textCalls("Primary Monitor (default)").back().colour, pal::kAccent);
  ASSERT_EQ(canvas->textCalls("\uE73E").size(), 1u);
  // The cache is asked again only after five seconds.
  const int before = listed;
  frame();
  EXPECT_EQ(listed, before);
  // The renderer is not told about the new display; it appears once the cached list has expired.
  displays.push_back({2, 1280, 1024, false});
  clock.advanceMs(5001);
  frame();
  EXPECT_EQ(listed, before + 1);
  EXPECT_EQ(canvas->textCalls("3 - 1280x1024").size(), 1u);
  // Choosing "2 - 1920x1080" stores display index 1.
  clickId(hit::kDropdownItemFirst + 2);
  // Item 0 is the primary monitor entry, so display indexes lag one behind the item numbers.
  EXPECT_EQ(renderer->ui.recordingDisplayIndex, 1);
  EXPECT_EQ(renderer->openDropdownId, -1);
  frame();
  EXPECT_EQ(canvas->textCalls("2 - 1920x1080").size(), 1u);  // the field's text

  // Language list at offset 436: its field is low, so the list opens above it; "English"
  // is marked and hovering an item keeps its colours.
  renderer->settingsScroll.offset = 436;
  clickId(hit::kLanguageDropdown);
  frame();
  const RectF b = renderer->dropdownAnchor;
  // Two items make 76, plus the gap of 4. The field spans 719 to 753 at this offset, and 753 + 80
  // passes 766, so the list starts at 719 − 80 = 639.
  const float lt = b.bottom + 4 + 76 <= 766 ? b.bottom + 4 : std::max(36.0f, b.top - 80);
  EXPECT_LT(lt, b.top);
  ASSERT_GE(canvas->textCalls("English").size(), 2u);
  const Call english = canvas->textCalls("English").back();
  EXPECT_TRUE(near(english.rect, RectF{b.left + 32, lt + 38, b.right - 8, lt + 74}));
  EXPECT_EQ(english.colour, pal::kAccent);
  EXPECT_EQ(canvas->textCalls("Türkçe").back().colour, pal::kText);
  // Middle of the first item's height, to test an item that is hovered but not the chosen one.
  renderer->onMouseMove(static_cast<int>(b.left + 50), static_cast<int>(lt + 20));
  EXPECT_EQ(renderer->hoverId, hit::kDropdownItemFirst);
  frame();
  EXPECT_NE(canvas->find(Op::FillRoundedRect, RectF{b.left + 2, lt + 2, b.right - 2, lt + 38}),
            nullptr);
  EXPECT_EQ(canvas->textCalls("Türkçe").back().colour, pal::kText);
  clickId(hit::kDropdownItemFirst);
  EXPECT_EQ(renderer->english, 0);
  frame();
  // pageCalls() leaves out the sidebar entry of the same name, so this is the heading, now in
  // Turkish.
  EXPECT_EQ(pageCalls("Ayarlar").size(), 1u);

  // An unknown open id closes silently.
  renderer->openDropdownId = 777;
  frame();
  // The id is reset while the frame is drawn, so a list that cannot be shown does not stay open
  // invisibly.
  EXPECT_EQ(renderer->openDropdownId, -1);
  EXPECT_TRUE(idsIn(hit::kDropdownItemFirst, hit::kDropdownItemFirst + 9).empty());
}

// Sets the open list and its anchor by hand, so that the placement rule can be tested at chosen
// positions without scrolling a page there.
TEST_F(PagesTest, ListNearTheBottomOpensUpwardsButNeverAboveTheTitleBar) {
  renderer->openDropdownId = hit::kLoggingLevelDropdown;
  renderer->dropdownAnchor = RectF{500, 700, 800, 734};
  frame();
  // E = 112: 700 − 112 − 4 = 584.
  expectHits({{hit::kDropdownItemFirst, kClick, {502, 586, 798, 622}}});
  renderer->openDropdownId = hit::kRecordingDisplayDropdown;
  renderer->displayLister = [] {
    // Together with the primary monitor entry this would make 21 items, more than the list may
    // show.
    std::vector<ui::UIRenderer::DisplayChoice> many;
    for (int i = 0; i < 20; ++i) many.push_back({i, 800, 600, i == 0});
    return many;
  };
  renderer->dropdownAnchor = RectF{500, 380, 800, 414};
  frame();
  // Ten items at most (ids 610-619); 418 + 364 would pass 766, 380 − 368 < 36: top at 36.
  EXPECT_EQ(idsIn(hit::kDropdownItemFirst, hit::kDropdownItemFirst + 99).size(), 10u);
  expectHits({{hit::kDropdownItemFirst, kClick, {502, 38, 798, 74}}});
}

// ---- Settings -------------------------------------------------------------------------------

TEST_F(PagesTest, SettingsGeometryAtThreeOffsetsWithTheBandRule) {
  for (const auto& s : kSizes) {
    for (int english : {0, 1}) {
      SCOPED_TRACE(std::to_string(s[0]) + " en=" + std::to_string(english));
      size(s[0], s[1]);
      renderer->setEnglish(english);
      page(5);
      const float W = static_cast<float>(s[0]);
      const float H = static_cast<float>(s[1]);
      // At both sizes cw is 720 and iw 664, so R is 940. Host and port share the part from L = 276
      // + 132.8 = 408.8 to R, of which the host takes 72 % and the port the last 23 %.
      const float cw = std::min(720.0f, W - 276);
      const float iw = cw - 56, R = 276 + iw;
      const float L = 276 + 0.2f * iw, S = 0.8f * iw;
      for (float offset : {0.0f, 436.0f, 872.0f}) {
        SCOPED_TRACE(offset);
        renderer->settingsScroll.offset = offset;
        frame();
        // Where the page's content starts on screen; the positions in the table are measured from
        // here.
        const float y0 = 112 - offset;
        EXPECT_FLOAT_EQ(renderer->settingsScroll.content, 1526);
        struct Control {
          int id;
          int kind;
          RectF rect;
        };
        const Control controls[] = {
            {hit::kServerHostField, kField, {L, y0 + 117, L + 0.72f * S, y0 + 151}},
            {hit::kServerPortField, kField, {L + 0.77f * S, y0 + 117, R, y0 + 151}},
            {hit::kProxyHostField, kField, {L, y0 + 157, L + 0.72f * S, y0 + 191}},
            {hit::kProxyPortField, kField, {L + 0.77f * S, y0 + 157, R, y0 + 191}},
            {hit::kShowRemoteCursor, kClick, {R - 44, y0 + 364, R, y0 + 388}},
            {hit::kMatchRemoteResolution, kClick, {R - 44, y0 + 404, R, y0 + 428}},
            {hit::kMultiMonitor, kClick, {R - 44, y0 + 444, R, y0 + 468}},
            {hit::kAllowResolutionChange, kClick, {R - 44, y0 + 484, R, y0 + 508}},
            {hit::kClipboardSync, kClick, {R - 44, y0 + 686, R, y0 + 710}},
            {hit::kBlockRemoteInput, kClick, {R - 44, y0 + 726, R, y0 + 750}},
            {hit::kBlankScreen, kClick, {R - 44, y0 + 766, R, y0 + 790}},
            {hit::kAudioStreaming, kClick, {R - 44, y0 + 806, R, y0 + 830}},
            {hit::kKeyboardModeDropdown, kClick, {276 + 0.35f * iw, y0 + 841, R, y0 + 875}},
            {hit::kLanguageDropdown, kClick, {276 + 0.35f * iw, y0 + 1043, R, y0 + 1077}},
            {hit::kStartWithSystem, kClick, {R - 44, y0 + 1088, R, y0 + 1112}},
            {hit::kLoggingLevelDropdown, kClick, {276 + 0.35f * iw, y0 + 1123, R - 96, y0 + 1157}},
            {hit::kReportProblem, kClick, {R - 90, y0 + 1123, R - 48, y0 + 1157}},
            {hit::kOpenLogs, kClick, {R - 42, y0 + 1123, R, y0 + 1157}},
            {hit::kAutoRecord, kClick, {R - 44, y0 + 1330, R, y0 + 1354}},
            {hit::kRecordingPathField, kField, {276 + 0.2f * iw, y0 + 1365, R - 48, y0 + 1399}},
            {hit::kRecordingFolder, kClick, {R - 40, y0 + 1365, R, y0 + 1399}},
            {hit::kRecordingDisplayDropdown, kClick, {276 + 0.35f * iw, y0 + 1405, R, y0 + 1439}},
        };
        for (const Control& c : controls) {
          SCOPED_TRACE(c.id);
          // A control can be clicked if any part of it touches the band between title area and
          // bottom margin, and it then keeps its full rectangle. At offset 436 y0 is −324: the
          // remote cursor switch ends at 64 and is left out, the multi-monitor switch ends at 144
          // and stays.
          const bool shown = c.rect.bottom >= 112 && c.rect.top <= H - 34;
          const HitRect* r = hitById(c.id);
          if (!shown) {
            EXPECT_EQ(r, nullptr);
            continue;
          }
          ASSERT_NE(r, nullptr);
          EXPECT_EQ(r->kind, c.kind);
          EXPECT_TRUE(near(r->rect, c.rect)) << show(r->rect);
        }
        // Labels are drawn (and clipped) whatever the band.
        expectTexts({{tx(Text::ConnectionHeading, english), {276, y0 + 28, R, y0 + 48}},
                     {tx(Text::RecordingSubtitle, english), {276, y0 + 1264, R, y0 + 1292}},
                     {"Format: MP4", {276, y0 + 1458, R, y0 + 1478}}});
        // The visible height: 112 px are taken at the top and 34 at the bottom.
        const float V = H - 146;
        if (1526 > V) {
          expectHits({{hit::kThumbSettings, kPlain, {W - 16, 112, W, H - 34}}});
        } else {
          EXPECT_EQ(hitById(hit::kThumbSettings), nullptr);
        }
      }
    }
  }
}

TEST_F(PagesTest, SettingsValuesPlaceholdersAndEdges) {
  renderer->setEnglish(1);
  page(5);
  frame();
  // At W 1000: L 408.8, host right 791.26, port left 817.82.
  const HitRect* host = hitById(hit::kServerHostField);
  ASSERT_NE(host, nullptr);
  EXPECT_NEAR(host->rect.left, 408.8, 0.01);
  EXPECT_NEAR(host->rect.right, 791.26, 0.01);
  EXPECT_NEAR(hitById(hit::kServerPortField)->rect.left, 817.82, 0.01);
  ASSERT_EQ(canvas->textCalls("Connection Server").size(), 1u);
  EXPECT_EQ(canvas->textCalls("Connection Server")[0].colour, pal::kTextMuted);
  EXPECT_EQ(canvas->textCalls(ui::product::kRecordingPathPlaceholder).size(), 0u);  // below
  clickId(hit::kServerHostField);
  frame();
  // The placeholder disappears as soon as the field has the focus, even while it is empty. What
  // remains is the caret, drawn as a text of its own.
  EXPECT_TRUE(canvas->textCalls("Connection Server").empty());
  EXPECT_EQ(canvas->textCalls("|").size(), 1u);
  // Logging levels outside 0..2 and the display text fall back sensibly.
  struct Level {
    int level;
    const char* text;
  };
  // Values below the range read as the lowest level and values above it as the highest, so a
  // damaged setting still shows a valid name.
  for (const Level& l : {Level{-1, "Off"}, Level{0, "Off"}, Level{1, "Basic"}, Level{2, "Verbose"},
                         Level{7, "Verbose"}}) {
    renderer->ui.loggingLevel = l.level;
    // Scrolled to the end because the logging level and the recording fields checked below are out
    // of view at the top of the page.
    renderer->settingsScroll.offset = 872;
    frame();
    EXPECT_EQ(canvas->textCalls(l.text).size(), 1u) << l.level;
  }
  renderer->ui.recordingDisplayIndex = 5;  // no such display
  frame();
  EXPECT_EQ(canvas->textCalls("Primary Monitor (default)").size(), 1u);
  EXPECT_EQ(canvas->textCalls(ui::product::kRecordingPathPlaceholder).size(), 1u);
  // Narrow windows shrink the cards; at 996 and up they are 720 wide.
  for (int w : {996, 1200, 900}) {
    size(w, 800);
    frame();
    const float cw = std::min(720.0f, static_cast<float>(w) - 276);
    EXPECT_NE(canvas->find(Op::FillRoundedRect,
                           RectF{248, 112 - 872 + 1208, 248 + cw, 112 - 872 + 1208 + 298}),
              nullptr)
        << w;
  }
}

TEST_F(PagesTest, SettingsSwitchSavesAndTheWheelStopsAtTheEnd) {
  page(5);
  frame();
  const bool before = renderer->ui.showRemoteCursor;
  clickId(hit::kShowRemoteCursor);
  EXPECT_NE(renderer->ui.showRemoteCursor, before);
  // The file is read straight after the click, with no further step, so the switch has to save on
  // its own.
  std::ifstream file(renderer->appSettings.filePath());
  std::string json((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(json.find(before ? "\"showRemoteCursor\": false" : "\"showRemoteCursor\": true"),
            std::string::npos)
      << json;
  // Ten notches are enough to pass the end of the page, whose last offset is 1526 − 654 = 872. No
  // frame follows the last notch, so the wheel handler itself must stop there.
  for (int i = 0; i < 10; ++i) {
    frame();
    renderer->onMouseWheel(-120);
  }
  EXPECT_FLOAT_EQ(renderer->settingsScroll.offset, 872);
  frame();
  // The thumb: max(30, 654²/1526) = 280.3 at the track's end.
  EXPECT_NE(canvas->find(Op::FillRoundedRect, RectF{990, 766 - 654.0f * 654.0f / 1526, 996, 766}),
            nullptr);
  // Scrolled to the end, the connection fields are gone: the title area reaches nothing.
  EXPECT_EQ(hitById(hit::kServerHostField), nullptr);
  // 0 is the answer for a point without a target. Rectangles scrolled up under the title must not
  // catch clicks there.
  EXPECT_EQ(renderer->hitTest(400, 80), 0);
}

// ---- Security -------------------------------------------------------------------------------

TEST_F(PagesTest, SecurityOnAndOff) {
  for (const auto& s : kSizes) {
    for (int english : {0, 1}) {
      SCOPED_TRACE(std::to_string(s[0]) + " en=" + std::to_string(english));
      size(s[0], s[1]);
      renderer->setEnglish(english);
      page(4);
      const float W = static_cast<float>(s[0]);
      const float cw = std::min(720.0f, W - 276), iw = cw - 56, R = 276 + iw;
      // Left edge of the input column, 35 % into the card: 276 + 232.4 = 508.4.
      const float T = 276 + 0.35f * iw;
      for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        renderer->ui.unattendedEnabled = on;
        renderer->ui.unattendedPassword = "Xk#9pQ2m";  // strong: no note under the field
        frame();
        // Top of the second card. The password row makes the first card 40 px higher, ending at
        // 334 instead of 294, and a gap of 20 follows.
        const float t2 = on ? 354 : 314;
        expectHits({{hit::kUnattendedEnabled, kClick, {R - 44, 234, R, 258}},
                    {hit::kAutoLockOnDisconnect, kClick, {R - 44, t2 + 122, R, t2 + 146}},
                    {hit::kIpWhitelistField, kField, {T, t2 + 157, R, t2 + 191}}});
        expectTexts({{tx(Text::UnattendedHeading, english), {276, 140, R, 160}},
                     {tx(Text::SessionSecurityHeading, english), {276, t2 + 28, R, t2 + 48}},
                     {"e.g. 192.168.1.0/24", {T + 14, t2 + 156, R - 14, t2 + 190}}});
        EXPECT_NE(
            canvas->find(Op::FillRoundedRect, RectF{248, 112, 248 + cw, on ? 334.0f : 294.0f}),
            nullptr);
        if (on) {
          expectHits({{hit::kUnattendedPasswordField, kField, {T, 269, R, 303}}});
          expectTexts(
              {{"\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022", {T + 14, 268, R - 14, 302}}});
        } else {
          // With the feature off the field is gone altogether, so no click can focus it.
          EXPECT_EQ(hitById(hit::kUnattendedPasswordField), nullptr);
        }
        // Checked in both states: the password must not reach the canvas as readable text.
        EXPECT_TRUE(canvas->textCalls("Xk#9pQ2m").empty());
      }
    }
  }
}

TEST_F(PagesTest, SecurityPasswordPlaceholderCaretAndSelection) {
  renderer->setEnglish(0);
  page(4);
  renderer->ui.unattendedEnabled = true;
  frame();
  // The text box is the field from 508.4 to 940, less 14 px on either side.
  expectTexts({{"Bir şifre belirleyin...", {522.4f, 268, 926, 302}}});
  clickId(hit::kUnattendedPasswordField);
  frame();
  EXPECT_TRUE(canvas->textCalls("Bir şifre belirleyin...").empty());
  EXPECT_EQ(canvas->textCalls("|").size(), 1u);  // steady 1 s: 1000/500 even
  // Half a second moves the caret into its hidden phase, as 1500/500 is odd.
  clock.advanceMs(500);
  frame();
  EXPECT_TRUE(canvas->textCalls("|").empty());
  type(U"abc");
  // The point lies in the password field. A double click selects the whole text.
  renderer->onDoubleClick(700, 286);
  EXPECT_TRUE(renderer->selectAll);
  frame();
  // Three bullets 7 px each on RecordingCanvas: highlight 21 + 2 wide, no caret.
  EXPECT_NE(canvas->find(Op::FillRect, RectF{522.4f, 273, 522.4f + 21 + 2, 299}), nullptr);
  // Back in the phase in which a caret would be visible, so its absence comes from the selection
  // and not from blinking.
  clock.advanceMs(500);
  frame();
  EXPECT_TRUE(canvas->textCalls("\u2022\u2022\u2022|").empty());
  EXPECT_EQ(canvas->textCalls("\u2022\u2022\u2022").size(), 1u);
}

TEST_F(PagesTest, SecurityNamesMalformedWhitelistEntriesInBothLanguages) {
  page(4);
  // With the password row hidden the second card starts at 314, which the constants below rely on.
  renderer->ui.unattendedEnabled = false;
  const float t2 = 314, R = 940, T = 508.4f;
  for (int english : {0, 1}) {
    renderer->setEnglish(english);
    // Mixes comma, semicolon and blank as separators. Two entries are wrong, an octet above 255
    // and an IPv4 prefix above 32; the IPv6 range is valid and must not be named.
    renderer->ui.ipWhitelist = "10.0.0.0/8, 300.1.1.1; fd00::/8 10.0.0.0/33";
    frame();
    const std::string shown =
        std::string(tx(Text::IpWhitelistMalformed, english)) + "300.1.1.1, 10.0.0.0/33";
    expectTexts({{shown, {T, t2 + 194, R, t2 + 214}}});
    ASSERT_EQ(canvas->textCalls(shown).size(), 1u);
    EXPECT_EQ(canvas->textCalls(shown)[0].colour, pal::kDanger);
  }
  // A list that reads whole shows no such line.
  renderer->ui.ipWhitelist = "10.0.0.0/8, ::1";
  frame();
  // Searches all drawn texts for the message's beginning, because its end would depend on the
  // entries it names.
  for (const auto& call : canvas->calls()) {
    if (call.op != Op::DrawText) continue;
    for (int english : {0, 1}) {
      EXPECT_EQ(call.text.find(tx(Text::IpWhitelistMalformed, english)), std::string::npos);
    }
  }
}

// ---- Recent Connections and Session Log -----------------------------------------------------

TEST_F(PagesTest, RecentEmptyGridAndListWithFiveAndOneHundredFiftyPartners) {
  for (const auto& s : kSizes) {
    for (int english : {0, 1}) {
      SCOPED_TRACE(std::to_string(s[0]) + " en=" + std::to_string(english));
      size(s[0], s[1]);
      renderer->setEnglish(english);
      page(1);
      const float W = static_cast<float>(s[0]);
      const float H = static_cast<float>(s[1]);
      // The round before left 150 records behind.
      clearRecords();
      renderer->recentGridView = true;
      frame();
      expectHits({{hit::kAdOrViewSwitch, kClick, {W - 62, 61, W - 28, 91}}});
      expectTexts({{tx(Text::NoRecentConnections, english), {248, 228, W - 28, 252}},
                   {tx(Text::RecentHint, english), {248, 260, W - 28, 282}}});
      // Cards use ids from 700, their Connect buttons from 800 and a second button from 900; an
      // empty page may have none of them.
      EXPECT_TRUE(idsIn(700, 999).empty());

      for (int i = 0; i < 5; ++i) {
        addRecord("10000000" + std::to_string(i), i == 2 ? "" : "PC" + std::to_string(i),
                  "outgoing", 60, 120);
      }
      storeRecords();
      frame();
      const float LW = W - 276;
      // Columns are at least 200 px wide with gaps of 16. At width 1000 this gives (724 + 16) /
      // 216 = 3 columns of 230.67 px, at 1920 (1644 + 16) / 216 = 7 columns of 221.14 px.
      const int C = std::max(1, static_cast<int>((LW + 16) / 216));
      const float cw = (LW - (C - 1) * 16.0f) / C;
      // Entry 1 sits in column 1 of row 0 (C ≥ 3 at both widths).
      const float x = 248 + cw + 16;
      expectHits({{700, kPlain, {248, 112, 248 + cw, 312}},
                  {801, kClick, {x + 12, 274, x + cw - 12, 300}},
                  {901, kClick, {x + cw - 28, 118, x + cw - 6, 140}}});
      expectTexts({{"PC1", {x + 8, 198, x + cw - 8, 220}},
                   {"100 000 001", {x + 8, 222, x + cw - 8, 240}},
                   {english != 0 ? "2 min ago" : "2 dk önce", {x + 10, 242, x + cw - 10, 258}}});
      // Entry 2 has no name: its ID is the main line and the time follows right below.
      const float x2 = 248 + 2 * (cw + 16);
      expectTexts({{"100 000 002", {x2 + 8, 198, x2 + cw - 8, 220}},
                   {"?", {x2 + cw / 2 - 29, 132, x2 + cw / 2 + 29, 190}}});
      // Drawn once: the ID that replaces a missing name is not repeated on the line below it.
      EXPECT_EQ(canvas->textCalls("100 000 002").size(), 1u);

      renderer->recentGridView = false;
      frame();
      // In list view the texts end at the middle of the row. Rows are 70 high and 6 apart, so
      // entry 1 starts at 188.
      const float c0 = 248 + LW / 2;
      expectHits({{hit::kAdOrViewSwitch, kClick, {W - 100, 61, W - 66, 91}},
                  {701, kPlain, {248, 188, W - 28, 258}},
                  {801, kClick, {W - 116, 211, W - 92, 235}},
                  {901, kClick, {W - 80, 211, W - 56, 235}}});
      expectTexts({{"PC1", {336, 203, c0, 223}},
                   {"100 000 001", {336, 225, c0, 243}},
                   {"100 000 002", {336, 264, c0, 334}}});

      clearRecords();
      // All IDs differ, so merging records by partner leaves 150 entries and the page's limit of
      // 100 has to act.
      for (int i = 0; i < 150; ++i) addRecord(std::to_string(200000000 + i), "P", "incoming", 1, 1);
      storeRecords();
      for (bool grid : {true, false}) {
        renderer->recentGridView = grid;
        renderer->recentScroll.offset = 1e6;
        frame();
        const float N = H - 152;
        // A started grid row counts in full: three columns need 34 rows, 7344 px, and seven need
        // 15, 3240 px. The division must be in floating point, or the last row would be lost
        // before rounding up.
        const float content = grid ? std::ceil(100.0f / C) * 216 : 100 * 76.0f;
        EXPECT_FLOAT_EQ(renderer->recentScroll.content, content);
        EXPECT_FLOAT_EQ(renderer->recentScroll.offset, content - N);
        std::vector<int> cards = idsIn(700, 799);
        ASSERT_FALSE(cards.empty());
        EXPECT_EQ(cards.back(), 799);  // exactly 100 entries
        expectHits({{hit::kThumbRecent, kPlain, {W - 16, 110, W, H - 42}}});
      }
      renderer->recentScroll.offset = 0;
    }
  }
}

TEST_F(PagesTest, RecentShowsEachPartnerOnceAndReadsItsAvatarCacheOnce) {
  addRecord("123456789", "Çağrı-PC", "incoming", 30, 10);
  // Same partner, older record: the name of the newer one wins.
  addRecord("123456789", "Old name", "incoming", 30, 100);
  // Without an ID there is nothing to connect to, and the entry is left out of this page.
  addRecord("", "No ID", "outgoing", 30, 200);
  storeRecords();
  renderer->setPresence({{"123456789", true}});
  renderer->setEnglish(1);
  page(1);
  frame();
  EXPECT_EQ(idsIn(700, 799), std::vector<int>{700});
  EXPECT_EQ(canvas->textCalls("Çağrı-PC").size(), 1u);
  EXPECT_TRUE(canvas->textCalls("Old name").empty());
  EXPECT_TRUE(canvas->textCalls("No ID").empty());
  // The initial is one character but two bytes in UTF-8, so cutting the name after its first byte
  // would fail here.
  EXPECT_EQ(canvas->textCalls("Ç").size(), 1u);  // the accent disc's initial
  const float cw = (724 - 2 * 16.0f) / 3;
  const float cx = 248 + cw / 2;
  const Call* dot = canvas->find(Op::FillEllipse, RectF{cx + 17, 178, cx + 27, 188});
  ASSERT_NE(dot, nullptr);
  // The dot marks a partner that setPresence() reported as online.
  EXPECT_EQ(dot->colour, pal::kSuccess);
  // A picture cached after the first frame is not read until a sidebar click.
  const std::string png1x1 =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJg"
      "gg==";
  renderer->connectionHistory.saveAvatar("123456789", png1x1);
  frame();
  EXPECT_EQ(canvas->textCalls("Ç").size(), 1u);
  // This is the sidebar entry of the page already shown, so the click changes nothing except that
  // the pictures are read again.
  clickId(hit::kNavFirst + 1);
  frame();
  EXPECT_TRUE(canvas->textCalls("Ç").empty());
  bool bitmap = false;
  for (const Call& c : canvas->calls()) bitmap = bitmap || c.op == Op::DrawBitmap;
  EXPECT_TRUE(bitmap);
  // Hovering Connect outlines the card in the accent colour.
  renderer->onMouseMove(static_cast<int>(cx), 287);
  // 800 is the Connect button of entry 0, which spans y 274 to 300.
  EXPECT_EQ(renderer->hoverId, 800);
  frame();
  const Call* outline = canvas->find(Op::StrokeRoundedRect, RectF{248, 112, 248 + cw, 312});
  ASSERT_NE(outline, nullptr);
  EXPECT_EQ(outline->colour, pal::kAccent);
  // Grid columns: LW 600 → two of 292; LW below 416 → one as wide as the list.
  size(876, 800);
  frame();
  expectHits({{700, kPlain, {248, 112, 540, 312}}});
  size(680, 800);
  frame();
  expectHits({{700, kPlain, {248, 112, 652, 312}}});
}

TEST_F(PagesTest, SessionLogEmptyAndOneThousandRecords) {
  for (const auto& s : kSizes) {
    for (int english : {0, 1}) {
      SCOPED_TRACE(std::to_string(s[0]) + " en=" + std::to_string(english));
      size(s[0], s[1]);
      renderer->setEnglish(english);
      page(2);
      const float W = static_cast<float>(s[0]);
      const float H = static_cast<float>(s[1]);
      clearRecords();
      frame();
      expectTexts({{tx(Text::NoRecentConnections, english), {248, 228, W - 28, 252}},
                   {tx(Text::SessionLogHint, english), {248, 260, W - 28, 282}}});
      // The sidebar uses the same clock glyph, so the count is limited to the page.
      ASSERT_EQ(pageCalls("\uE823").size(), 1u);
      EXPECT_EQ(pageCalls("\uE823")[0].colour, pal::kTextMuted);

      // The first record has no name and the second no ID, so both replacement texts, the unknown
      // name and the dash, can be checked in the first two rows.
      addRecord("123456789", "", "incoming", 125, 3600);
      addRecord("", "Çağrı-PC", "outgoing", 3725, 86400);
      for (int i = 2; i < 1000; ++i) addRecord("111222333", "X", "outgoing", 5, 60);
      storeRecords();
      // The previous round ended at the bottom of the list.
      renderer->sessionLogScroll.offset = 0;
      frame();
      // The name and ID columns share what the fixed columns leave, but at least 200 px. At width
      // 1000 nw is 428, which puts c1 at 554.2, c2 at 704, c3 at 754 and c4 at 844.
      const float nw = std::max(200.0f, W - 572);
      const float c1 = 276 + 0.65f * nw, c2 = 276 + nw, c3 = c2 + 50, c4 = c3 + 90;
      expectHits({{700, kPlain, {248, 148, W - 28, 204}}, {701, kPlain, {248, 210, W - 28, 266}}});
      expectTexts({{tx(Text::DeviceName, english), {276, 112, c1, 132}},
                   {tx(Text::ColumnWhen, english), {c4, 112, W - 56, 132}},
                   {tx(Text::UnknownName, english), {276, 148, c1 - 10, 204}},
                   {"123 456 789", {c1, 148, c2, 204}},
                   {"2m 5s", {c3, 148, c4, 204}},
                   {"1h 2m", {c3, 210, c4, 266}},
                   {english != 0 ? "1h ago" : "1s önce", {c4, 148, W - 56, 204}},
                   {english != 0 ? "Yesterday" : "Dün", {c4, 210, W - 56, 266}},
                   {"Çağrı-PC", {276, 210, c1 - 10, 266}}});
      ASSERT_EQ(canvas->textCalls("\u2014").size(), 1u);
      EXPECT_EQ(canvas->textCalls("\u2014")[0].colour, pal::kTextMuted);
      // Arrow and colour both tell the direction: incoming in green, outgoing in the accent
      // colour.
      EXPECT_EQ(canvas->textCalls("\uE896")[0].colour, pal::kSuccess);
      EXPECT_EQ(canvas->textCalls("\uE898")[0].colour, pal::kAccent);
      renderer->sessionLogScroll.offset = 1e7;
      frame();
      const float F = H - 188;
      // Unlike the page of recent partners, the log shows all 1000 records, at 62 px each.
      EXPECT_FLOAT_EQ(renderer->sessionLogScroll.offset, 62000 - F);
      std::vector<int> rows = idsIn(700, 1699);
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.back(), 1699);
      expectHits({{hit::kThumbSessionLog, kPlain, {W - 16, 146, W, H - 42}}});
    }
  }
}

TEST_F(PagesTest, SessionLogRowsAreInertEvenPastOneHundred) {
  ASSERT_TRUE(renderer->addressBook.add({"Ofis", "123456789", ""}));
  for (int i = 0; i < 1000; ++i) addRecord("111222333", "X", "outgoing", 5, 60);
  storeRecords();
  int connects = 0;
  renderer->onConnect = [&](const std::string&) { ++connects; };
  page(2);
  // Rows are 62 px high with their gap, so these offsets bring rows 100, 300 and about 483 to the
  // top. Their ids start at 800, 1000 and 1183.
  for (float offset : {0.0f, 6200.0f, 18600.0f, 30000.0f}) {
    renderer->sessionLogScroll.offset = offset;
    frame();
    // From row 100 on the log's ids equal those of the buttons on the page of recent partners, 800
    // being a Connect button there. The dispatcher has to take the current page into account. The
    // ids are copied first, so the loop does not depend on the renderer's list.
    for (int id : idsIn(700, 1699)) {
      // The number of records would shrink if a row were taken for a button that removes an entry.
      const size_t before = renderer->connectionHistory.snapshot().size();
      clickId(id);
      EXPECT_EQ(connects, 0) << id;
      EXPECT_EQ(renderer->connectionHistory.snapshot().size(), before) << id;
      EXPECT_FALSE(renderer->deviceDialogShown) << id;
      EXPECT_EQ(renderer->currentPage, 2);
    }
  }
}

// ---- Identity, My Account, Updates, About ---------------------------------------------------

TEST_F(PagesTest, IdentityInModesZeroOneAndTwo) {
  for (const auto& s : kSizes) {
    for (int english : {0, 1}) {
      SCOPED_TRACE(std::to_string(s[0]) + " en=" + std::to_string(english));
      size(s[0], s[1]);
      renderer->setEnglish(english);
      page(6);
      const float W = static_cast<float>(s[0]);
      const float cw = std::min(720.0f, W - 276), iw = cw - 56, R = 276 + iw;
      const float T = 276 + 0.35f * iw, cx = 276 + iw / 2;
      for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        renderer->ui.displayNameMode = mode;
        // Emptied so that the placeholder is drawn in nickname mode.
        renderer->ui.nickname.clear();
        frame();
        expectHits({{hit::kChooseProfilePicture, kClick, {cx - 115, 364, cx - 5, 394}},
                    {hit::kRemoveProfilePicture, kClick, {cx + 5, 364, cx + 115, 394}},
                    {hit::kDisplayNameModeDropdown, kClick, {T, 432, R, 466}}});
        expectTexts({{tx(Text::ProfileHeading, english), {276, 140, R, 160}},
                     {tx(Text::DisplayName, english), {276, 429, T, 469}}});
        EXPECT_NE(canvas->find(Op::StrokeEllipse, RectF{cx - 44, 237, cx + 44, 325}), nullptr);
        EXPECT_EQ(pageCalls("\uE77B").size(), 1u);
        if (mode == 1) {
          expectHits({{hit::kNicknameField, kField, {T, 472, R, 506}}});
          expectTexts({{tx(Text::NicknamePlaceholder, english), {T + 14, 471, R - 14, 505}}});
        } else {
          // Mode 2 is not a valid choice any more after drawing: the frame itself sets the stored
          // mode back to 0.
          EXPECT_EQ(renderer->ui.displayNameMode, 0);
          EXPECT_EQ(hitById(hit::kNicknameField), nullptr);
          // The name comes from the fake window's computerName().
          expectTexts({{"build-host", {T + 14, 472, R - 14, 506}},
                       {tx(Text::ComputerName, english), {T + 14, 431, R - 24, 465}}});
        }
      }
    }
  }
}

TEST_F(PagesTest, MyAccountScrollsFiftyFourAtTheMinimumHeight) {
  for (const auto& s : kSizes) {
    for (int english : {0, 1}) {
      SCOPED_TRACE(std::to_string(s[0]) + " en=" + std::to_string(english));
      size(s[0], s[1]);
      renderer->setEnglish(english);
      page(7);
      const float W = static_cast<float>(s[0]);
      const float cw = std::min(720.0f, W - 276), iw = cw - 56, R = 276 + iw;
      const float cx = 276 + iw / 2;
      // 54 is the last offset at height 800: 708 of content less 654 visible. At 1080 the page
      // fits in 934, so the same value has to be clamped to 0.
      renderer->accountScroll.offset = 54;
      frame();
      const float d = s[1] == 800 ? 58 : 112;  // 1080 has no scrolling: offset back to 0
      EXPECT_FLOAT_EQ(renderer->accountScroll.content, 708);
      // The button is pushed with id 0, which hitTest() also returns for a point without a target,
      // so a click on it leads nowhere.
      const HitRect* signIn = hitById(0);
      ASSERT_NE(signIn, nullptr);
      EXPECT_TRUE(near(signIn->rect, RectF{cx - 100, d + 246, cx + 100, d + 286}));
      expectTexts({{tx(Text::SignIn, english), {cx - 100, d + 246, cx + 100, d + 286}},
                   {tx(Text::CreateAccount, english), {cx - 100, d + 298, cx + 100, d + 338}},
                   {tx(Text::Benefit4, english), {304, d + 620, R, d + 660}}});
      if (s[1] == 800) {
        expectHits({{hit::kThumbAccount, kPlain, {W - 16, 112, W, 766}}});
      } else {
        EXPECT_EQ(hitById(hit::kThumbAccount), nullptr);
      }
    }
  }
  // Sign In and Create Account change nothing.
  size(1000, 800);
  frame();
  const int before = host.invalidations;
  renderer->onMouseDown(608, 112 - 54 + 266);
  renderer->onMouseDown(608, 112 - 54 + 318);
  EXPECT_EQ(renderer->currentPage, 7);
  EXPECT_EQ(host.invalidations, before);
}

TEST_F(PagesTest, UpdatesInEveryState) {
  // One update state with the layout expected for it.
  struct Case {
    int state;
    bool notes;
    Text headline;
    float cardHeight;
    float buttonY;  // 0: no button
    const char* glyph;
  };
  // States with the same headline can differ in the button: 0 offers one, 1 does not. Release
  // notes move the button of state 2 down by 28 px, while its card keeps its height.
  const Case cases[] = {
      {0, false, Text::CheckingForUpdates, 314, 358, nullptr},
      {1, false, Text::CheckingForUpdates, 314, 0, nullptr},
      {2, false, Text::NewVersionAvailable, 342, 358, "\uE896"},
      {2, true, Text::NewVersionAvailable, 342, 386, "\uE896"},
      {3, false, Text::Downloading, 326, 0, "\uE118"},
      {4, false, Text::InstallingUpdate, 314, 0, "\uE117"},
      {5, false, Text::InstallingUpdate, 314, 0, "\uE117"},
      {6, false, Text::UpdateFailed, 314, 358, "\uE711"},
      {7, true, Text::UpToDate, 314, 358, "\uE73E"},
  };
  for (const auto& s : kSizes) {
    for (int english : {0, 1}) {
      size(s[0], s[1]);
      renderer->setEnglish(english);
      page(8);
      const float W = static_cast<float>(s[0]);
      const float cw = std::min(720.0f, W - 276), iw = cw - 56, R = 276 + iw;
      const float cx = 276 + iw / 2;
      for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(s[0]) + " en=" + std::to_string(english) + " state " +
                     std::to_string(c.state));
        renderer->updateState = c.state;
        // All inputs are set anew in each case because one renderer serves them all.
        renderer->updateVersion = "1.2.0";
        renderer->updateProgress = 45;
        renderer->updateNotes = c.notes ? "Fixes" : "";
        renderer->updateError = "";
        frame();
        std::string headline = tx(c.headline, english);
        // The percent sign stands before the number in both languages.
        if (c.state == 3) headline += " %45";
        expectTexts({{headline, {276, 290, R, 314}}});
        if (c.buttonY > 0) {
          expectHits({{hit::kUpdate, kClick, {cx - 110, c.buttonY, cx + 110, c.buttonY + 40}}});
        } else {
          EXPECT_EQ(hitById(hit::kUpdate), nullptr);
        }
        if (c.glyph != nullptr) {
          EXPECT_EQ(canvas->textCalls(c.glyph).size(), 1u);
        }
        // Top of the settings card, 20 px below the first one: 112 + 314 + 20 = 446 in most
        // states, 474 in state 2.
        const float t2 = 112 + c.cardHeight + 20;
        expectHits({{hit::kBetaChannel, kClick, {R - 44, t2 + 122, R, t2 + 146}}});
        expectTexts({{tx(Text::UpdateSettingsHeading, english), {276, t2 + 28, R, t2 + 48}}});
        if (c.state == 2 && c.notes) expectTexts({{"Fixes", {276, 334, R, 354}}});
        if (c.state == 2 || c.state == 3) expectTexts({{"v1.2.0", {276, 314, R, 334}}});
        if (c.state == 7) {
          expectTexts({{english != 0 ? "Quendix v1.0.26 is the latest version."
                                     : "Quendix v1.0.26 en son sürümdür.",
                        {276, 314, R, 334}}});
        }
      }
    }
  }
  // The progress bar: 45 % fills 45 % of the track; 0 only the track; 150 stops at its end.
  size(1000, 800);
  renderer->updateState = 3;
  // The track takes 60 % of the card's inner width, 398.4 of 664 px, and is centred.
  const float P = 0.6f * 664, a = 276 + (664 - P) / 2;
  EXPECT_NEAR(a, 408.8, 0.01);
  for (int progress : {0, 45, 150}) {
    renderer->updateProgress = progress;
    frame();
    EXPECT_NE(canvas->find(Op::FillRoundedRect, RectF{a, 342, a + P, 348}), nullptr);
    // At 45 % the fill is 179.28 px wide; at 150 % it would be 597.6 and is cut to the track's
    // 398.4.
    const float fill = std::min(P, progress * P / 100);
    const Call* bar = canvas->find(Op::FillRoundedRect, RectF{a, 342, a + fill, 348});
    if (progress == 0) {
      EXPECT_EQ(bar, nullptr);
    } else {
      ASSERT_NE(bar, nullptr);
      // At 150 track and fill have the same rectangle. find() returns the track, which is drawn
      // first, hence the outline colour.
      EXPECT_EQ(bar->colour, progress == 150 ? pal::kOutline : pal::kAccent);
    }
  }
  // A state outside 0..7 draws only the card and its titles; a failure without text shows
  // only the red headline and Try Again.
  renderer->updateState = 42;
  // The frame must draw a state it does not know without failing, and must offer no button for it.
  frame();
  EXPECT_EQ(hitById(hit::kUpdate), nullptr);
  renderer->updateState = 6;
  frame();
  // Adding both counts makes the check independent of the language the loops above ended with.
  EXPECT_EQ(
      canvas->textCalls("Update failed").size() + canvas->textCalls("Güncelleme başarısız").size(),
      1u);
}

TEST_F(PagesTest, AboutAtThreeWidthsAndNothingClickable) {
  for (int w : {1000, 1920, 800}) {
    for (int english : {0, 1}) {
      SCOPED_TRACE(std::to_string(w) + " en=" + std::to_string(english));
      size(w, w == 1920 ? 1080 : 800);
      renderer->setEnglish(english);
      page(9);
      frame();
      const float C = std::min(720.0f, w - 276.0f);
      // Z is the right edge inside the card and K the start of the value column. At width 800 the
      // card is 524 wide, so K is 276 + 0.35 · 468 = 439.8.
      const float Z = 248 + C - 28, K = 276 + 0.35f * (C - 56);
      if (w == 800) {
        EXPECT_NEAR(K, 439.8, 0.01);
      }
      EXPECT_NE(canvas->find(Op::FillRoundedRect, RectF{248, 112, 248 + C, 414}), nullptr);
      EXPECT_NE(canvas->find(Op::FillRoundedRect, RectF{248, 434, 248 + C, 656}), nullptr);
      expectTexts({{tx(Text::ApplicationHeading, english), {276, 140, Z, 160}},
                   {tx(Text::ApplicationName, english), {K, 226, Z, 266}},
                   {"Version 1.0.26 (Build 585)", {K, 266, Z, 306}},
                   {"Platform", {276, 306, K, 346}},
                   {"Linux (x64)", {K, 306, Z, 346}},
                   {ui::product::kWebsite, {K, 346, Z, 386}},
                   {tx(Text::CompanyHeading, english), {276, 462, Z, 482}},
                   {ui::product::kDeveloper, {K, 548, Z, 588}},
                   {ui::product::kLocation, {K, 588, Z, 628}}});
      EXPECT_EQ(canvas->textCalls(ui::product::kWebsite)[0].colour, pal::kAccent);
      const char* legal =
          english != 0 ? ui::product::kLegalNoticeEnglish : ui::product::kLegalNoticeTurkish;
      expectTexts({{legal, {248, 676, 248 + C, 696}}});
      // Rectangles are allowed in the title area, below 700 and in the sidebar; one in the page
      // itself fails.
      for (const HitRect& r : renderer->hitRects()) {
        EXPECT_TRUE(r.rect.top < 112 || r.rect.bottom > 700 || r.rect.right < 230)
            << "page id " << r.id;
      }
    }
  }
  EXPECT_NE(std::string(ui::product::kWebsite).find(".example"), std::string::npos);
}

TEST(TextsTest, EveryPairOfThePagesIsFilledInBothLanguages) {
  // Runs over the enum's values up to kCount, so a key added before kCount is covered without
  // touching this test. It relies on the values being consecutive.
  for (int k = static_cast<int>(Text::AddDevice); k < static_cast<int>(Text::kCount); ++k) {
    Text key = static_cast<Text>(k);
    EXPECT_NE(std::string(ui::textTurkish(key)), "") << k;
    EXPECT_NE(std::string(ui::textEnglish(key)), "") << k;
  }
  // Upper-case Turkish headings keep their dotted capitals.
  EXPECT_STREQ(ui::textTurkish(Text::InputHeading), "GİRİŞ");
  EXPECT_STREQ(ui::textTurkish(Text::ProfileHeading), "PROFİL");
  EXPECT_STREQ(ui::textTurkish(Text::UnattendedHeading), "GÖZETİMSİZ ERİŞİM");
}

}  // namespace
}  // namespace quendix::testing
