// Page 1: each partner once, newest first, as a grid of cards or a list of rows.
#include <algorithm>
#include <cmath>

#include "ui/HitIds.h"
#include "ui/Palette.h"
#include "ui/Texts.h"
#include "ui/TimeText.h"
#include "ui/UIRenderer.h"
#include "ui/Utf8Text.h"

namespace quendix::ui {

using platform::draw::Align;
using platform::draw::PointF;
namespace pal = palette;

namespace {

struct RecentEntry {
  std::string partnerId;
  std::string computerName;
  std::string timestamp;
  bool online = false;
};

// Caps the cards drawn and the cost of the duplicate search, and keeps the index added to each hit
// ID within 0 to 99.
constexpr size_t kMaxEntries = 100;
constexpr float kListTop = 110;

}  // namespace

// Rebuilds the whole page on each call: it reduces the history snapshot to one entry per partner,
// fits the scroll range to the result, then draws the entries that touch the visible band and
// registers their hit areas. Hover looks come from hoverId, compared with the same IDs that are
// registered here.
void UIRenderer::drawRecentPage(Canvas& c) {
  const float W = static_cast<float>(clientWidth);
  const float H = static_cast<float>(clientHeight);
  c.drawText(tx(Text::NavRecent, english), RectF{248, 56, W - 108, 96}, &formats_.title, pal::kText,
             Align::Leading);
  auto viewButton = [&](const RectF& r, const char* glyph, bool current) {
    c.fillRoundedRect(r, 6, current ? pal::kAccent : pal::kCard);
    c.strokeRoundedRect(r, 6, pal::kBorder, 1);
    c.drawText(glyph, r, &formats_.iconTiny, current ? pal::kText : pal::kTextMuted, Align::Centre);
    // Both buttons share one hit ID, and only the one not in use is clickable, so a click on it
    // can only mean a switch to the other view.
    if (!current) addClickRect(r, hit::kAdOrViewSwitch);
  };
  viewButton(RectF{W - 100, 61, W - 66, 91}, "\uE80A", recentGridView);
  viewButton(RectF{W - 62, 61, W - 28, 91}, "\uEA37", !recentGridView);

  std::vector<RecentEntry> entries;
  for (const ConnectionRecord& record : connectionHistory.snapshot()) {
    // Records without a partner ID cannot be told apart; they would all merge into one nameless
    // card.
    if (record.partnerId.empty()) continue;
    // The first record of a partner in the snapshot wins, so name, time and online state all come
    // from that single record.
    bool seen = std::any_of(entries.begin(), entries.end(),
                            [&](const RecentEntry& e) { return e.partnerId == record.partnerId; });
    if (seen) continue;
    entries.push_back({record.partnerId, record.computerName, record.timestamp, record.online});
    if (entries.size() >= kMaxEntries) break;
  }
  if (entries.empty()) {
    // Clears the old scroll range, since this path returns before the scroll values are computed
    // below.
    recentScroll.content = 0;
    recentScroll.offset = 0;
    c.drawText("\uE7F4", RectF{248, 172, W - 28, 220}, &formats_.icon, pal::kTextMuted,
               Align::Centre);
    c.drawText(tx(Text::NoRecentConnections, english), RectF{248, 228, W - 28, 252},
               &formats_.heading, pal::kTextMuted, Align::Centre);
    c.drawText(tx(Text::RecentHint, english), RectF{248, 260, W - 28, 282}, &formats_.body,
               pal::kTextMuted, Align::Centre);
    return;
  }

  // B is the bottom of the list band and N its height; LW is the usable width between the margins
  // of 248 and 28 px.
  const float B = H - 42;
  const float N = B - kListTop;
  const float LW = W - 276;
  const size_t n = entries.size();
  // Each card needs at least 200 px plus a 16 px gap, and the last card has no gap, hence the +
  // 16. At W = 1000, LW is 724 and 740 / 216 gives 3 columns; the cards then stretch to (724 - 32)
  // / 3, about 230.7 px. A very narrow window still gets one column.
  const int columns = std::max(1, static_cast<int>(std::floor((LW + 16) / 216)));
  const float cardWidth = (LW - static_cast<float>(columns - 1) * 16) / static_cast<float>(columns);
  // Division rounded up, so a part-filled last row counts: 7 entries in 3 columns make 3 rows.
  const size_t rows = (n + static_cast<size_t>(columns) - 1) / static_cast<size_t>(columns);
  // A grid row takes 200 px of card plus a 16 px gap, a list row 70 plus 6. These steps must match
  // the y formulas in the loop.
  recentScroll.content =
      recentGridView ? static_cast<float>(rows) * 216 : static_cast<float>(n) * 76;
  // Pulls the offset back when entries were removed, the window grew or the view changed. If
  // everything fits, the inner max makes the limit 0.
  recentScroll.offset = std::min(recentScroll.offset, std::max(0.0f, recentScroll.content - N));
  recentScroll.offset = std::max(recentScroll.offset, 0.0f);
  const float offset = recentScroll.offset;
  // Read once so that all the relative times on the page refer to the same instant.
  const int64_t nowMs = clock_.wallMs();

  c.pushClipRect(RectF{246, kListTop, W, B});
  for (size_t i = 0; i < n; ++i) {
    const RecentEntry& e = entries[i];
    const int id = static_cast<int>(i);
    // The hit IDs count positions in the reduced list, not in the history: if the second record
    // repeats the first partner, entry 1 is the third record or a later one.
    const int cardId = hit::kRecentRowFirst + id;
    const int connectId = hit::kRecentConnectFirst + id;
    const int removeId = hit::kRecentRemoveFirst + id;
    // The card stays highlighted while the pointer is on one of its buttons, which have IDs of
    // their own.
    const bool hovered = hoverId == cardId || hoverId == connectId || hoverId == removeId;
    // A viewer recorded under its name has no ID: its name is shown as it is, and there is
    // nothing to call back.
    const bool hasId = isDeviceId(e.partnerId);
    const std::string formattedId = hasId ? groupId(e.partnerId) : e.partnerId;
    const bool unknown = e.computerName.empty();
    const std::string title = unknown ? formattedId : e.computerName;
    // The ID under the name, when there is one and the name is not already it.
    const std::string idLine = hasId && !unknown ? formattedId : std::string();
    // With only an ID to show, the avatar gets "?" instead of the ID's text.
    const std::string initialOf = unknown && hasId ? "?" : title;
    const std::string time = relativeTimeText(e.timestamp, english, nowMs);
    if (recentGridView) {
      const size_t col = i % static_cast<size_t>(columns);
      const size_t row = i / static_cast<size_t>(columns);
      const float x = 248 + static_cast<float>(col) * (cardWidth + 16);
      const float y = static_cast<float>(row) * 216 + 112 - offset;
      // Cards wholly above the band are skipped, hit areas included. At offset 216 the first row
      // spans -104 to 96, above the top of 110, and the second row starts at 112.
      if (y + 200 < kListTop) continue;
      // y never decreases as i grows, so all later cards lie below the band too.
      if (y > B) break;
      const RectF card{x, y, x + cardWidth, y + 200};
      c.fillRoundedRect(card, 12, pal::kCard);
      c.strokeRoundedRect(card, 12, hovered ? pal::kAccent : pal::kBorder, hovered ? 2.0f : 1.0f);
      const float cx = x + cardWidth / 2;
      drawPartnerAvatar(c, e.partnerId, initialOf, cx - 29, y + 20, 58, &formats_.heading);
      if (presenceKnown(e.partnerId)) {  // no dot while nobody has said
        // The larger disc in the card's colour leaves a 2 px ring that separates the dot from the
        // avatar.
        c.fillEllipse(PointF{cx + 22, y + 71}, 7, 7, pal::kCard);
        c.fillEllipse(PointF{cx + 22, y + 71}, 5, 5, e.online ? pal::kSuccess : pal::kTextMuted);
      }
      c.drawText(title, RectF{x + 8, y + 86, x + cardWidth - 8, y + 108}, &formats_.heading,
                 pal::kText, Align::Centre);
      // The time moves up into the place of the ID line when there is none.
      float t = y + 110;
      if (!idLine.empty()) {
        c.drawText(idLine, RectF{x + 8, y + 110, x + cardWidth - 8, y + 128}, &formats_.body,
                   pal::kTextSecondary, Align::Centre);
        t = y + 130;
      }
      c.drawText(time, RectF{x + 10, t, x + cardWidth - 10, t + 16}, &formats_.small,
                 pal::kTextMuted, Align::Centre);
      const RectF connect{x + 12, y + 162, x + cardWidth - 12, y + 188};
      // Without an ID the button's place holds a plain note, and no click area is registered for
      // it below.
      if (hasId) {
        c.fillRoundedRect(connect, 8, hoverId == connectId ? pal::kSuccessLight : pal::kSuccess);
        c.drawText(tx(Text::Connect, english), connect, &formats_.small, pal::kText, Align::Centre);
      } else {
        c.drawText(tx(Text::NoIdToConnect, english), connect, &formats_.small, pal::kTextMuted,
                   Align::Centre);
      }
      const RectF remove{x + cardWidth - 28, y + 6, x + cardWidth - 6, y + 28};
      const bool removeHover = hoverId == removeId;
      c.fillRoundedRect(remove, 11, removeHover ? pal::kDanger : pal::kCard);
      c.strokeRoundedRect(remove, 11, removeHover ? pal::kDanger : pal::kTextMuted, 1);
      c.drawText("\uE74D", remove, &formats_.iconTiny, removeHover ? pal::kText : pal::kTextMuted,
                 Align::Centre);
      addHitRect(card, cardId);
      if (hasId) addClickRect(connect, connectId);
      addClickRect(remove, removeId);
      continue;
    }
    // List view, reached only when the grid branch did not continue. Rows step by 76 px, and the
    // same skip and stop tests apply as in the grid.
    const float y = static_cast<float>(i) * 76 + 112 - offset;
    if (y + 70 < kListTop) continue;
    if (y > B) break;
    const RectF rowRect{248, y, W - 28, y + 70};
    c.fillRoundedRect(rowRect, 10, pal::kCard);
    c.strokeRoundedRect(rowRect, 10, hovered ? pal::kAccent : pal::kBorder, hovered ? 2.0f : 1.0f);
    drawPartnerAvatar(c, e.partnerId, initialOf, 276, y + 12, 46, &formats_.small);
    if (presenceKnown(e.partnerId)) {
      c.fillEllipse(PointF{317, y + 53}, 6, 6, pal::kCard);
      c.fillEllipse(PointF{317, y + 53}, 4, 4, e.online ? pal::kSuccess : pal::kTextMuted);
    }
    // The middle of the row: name and ID end here, and the time fills the right half up to 12 px
    // before the connect button.
    const float c0 = 248 + LW / 2;
    if (!idLine.empty()) {
      c.drawText(title, RectF{336, y + 15, c0, y + 35}, &formats_.heading, pal::kText,
                 Align::Leading);
      c.drawText(idLine, RectF{336, y + 37, c0, y + 55}, &formats_.small, pal::kTextMuted,
                 Align::Leading);
    } else {
      // A single line gets the full row height instead of the upper part.
      c.drawText(title, RectF{336, y, c0, y + 70}, &formats_.heading, pal::kText, Align::Leading);
    }
    const RectF remove{W - 80, y + 23, W - 56, y + 47};
    const bool removeHover = hoverId == removeId;
    c.fillRoundedRect(remove, 12, removeHover ? pal::kDanger : pal::kCard);
    c.strokeRoundedRect(remove, 12, removeHover ? pal::kDanger : pal::kTextMuted, 1);
    c.drawText("\uE74D", remove, &formats_.iconTiny, removeHover ? pal::kText : pal::kTextMuted,
               Align::Centre);
    const RectF connect{W - 116, y + 23, W - 92, y + 47};
    const bool connectHover = hoverId == connectId;
    // Without an ID the connect button is left out, but its space stays empty so that times and
    // remove buttons line up across rows.
    if (hasId) {
      c.fillRoundedRect(connect, 12, connectHover ? pal::kSuccess : pal::kCard);
      c.strokeRoundedRect(connect, 12, connectHover ? pal::kSuccess : pal::kTextMuted, 1);
      c.drawText("\uE72A", connect, &formats_.iconTiny, connectHover ? pal::kText : pal::kSuccess,
                 Align::Centre);
    }
    c.drawText(time, RectF{c0, y, W - 128, y + 70}, &formats_.small, pal::kTextMuted,
               Align::Trailing);
    addHitRect(rowRect, cardId);
    if (hasId) addClickRect(connect, connectId);
    addClickRect(remove, removeId);
  }
  // Balances the pushClipRect above. The loop leaves entries only by continue or break; a return
  // in there would skip this and leave the clip in force.
  c.popClip();
  drawScrollbar(c, recentScroll, kListTop, B, 24, hit::kThumbRecent);
}

}  // namespace quendix::ui
