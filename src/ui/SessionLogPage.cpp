// Page 2: every history record as one row: name, ID, direction, duration and time. Rows only
// show a hover look; clicking them does nothing.
#include <algorithm>
#include <cstdint>

#include "ui/HitIds.h"
#include "ui/Palette.h"
#include "ui/Texts.h"
#include "ui/TimeText.h"
#include "ui/UIRenderer.h"
#include "ui/Utf8Text.h"

namespace quendix::ui {

using platform::draw::Align;
namespace pal = palette;

// Picks the duration text in order: a running session counts up from liveSince, a finished one
// shows its stored seconds, and anything else gets a dash. With liveSince 1000 and nowUnix 1065 it
// formats 65 seconds, whatever durationSec holds.
std::string sessionLogDuration(int32_t durationSec, int64_t liveSince, int64_t nowUnix) {
  if (liveSince > 0) {
    // A clock set back would give a negative time, shown as 0; the upper bound keeps the cast to
    // int32_t from overflowing.
    const int64_t seconds = std::clamp<int64_t>(nowUnix - liveSince, 0, INT32_MAX);
    return formatDuration(static_cast<int32_t>(seconds));
  }
  if (durationSec > 0) return formatDuration(durationSec);
  return "\u2014";
}

// Returns the start time of the session a record belongs to, or 0 when it is not running, which
// sessionLogDuration takes as "use the stored duration". Incoming records are matched to
// activeSessions by history timestamp; any other direction is asked of the outgoingSessionSince
// callback.
int64_t UIRenderer::runningSince(const ConnectionRecord& record) const {
  // An empty timestamp identifies no session and could match one whose own timestamp is empty.
  if (record.timestamp.empty()) return 0;
  if (record.direction == "incoming") {
    for (const ActiveSession& s : activeSessions) {
      if (s.historyTimestamp == record.timestamp) return s.connectedAt;
    }
    return 0;
  }
  // The callback may be unset, in which case no outgoing record counts as running.
  return outgoingSessionSince ? outgoingSessionSince(record.timestamp) : 0;
}

void UIRenderer::drawSessionLogPage(Canvas& c) {
  const float W = static_cast<float>(clientWidth);
  const float H = static_cast<float>(clientHeight);
  c.drawText(tx(Text::NavSessionLog, english), RectF{248, 56, W - 28, 96}, &formats_.title,
             pal::kText, Align::Leading);
  // One snapshot serves the whole draw, so the scroll range and the rows agree on the number of
  // records.
  const std::vector<ConnectionRecord> records = connectionHistory.snapshot();
  if (records.empty()) {
    sessionLogScroll.content = 0;
    sessionLogScroll.offset = 0;
    // The empty-state glyph is drawn with the icon font at the title's size (24 px).
    TextFormat glyph = formats_.icon;
    // Changed on a local copy, so the shared icon format keeps its size.
    glyph.sizePx = formats_.title.sizePx;
    c.drawText("\uE823", RectF{248, 172, W - 28, 220}, &glyph, pal::kTextMuted, Align::Centre);
    c.drawText(tx(Text::NoRecentConnections, english), RectF{248, 228, W - 28, 252},
               &formats_.heading, pal::kTextMuted, Align::Centre);
    c.drawText(tx(Text::SessionLogHint, english), RectF{248, 260, W - 28, 282}, &formats_.body,
               pal::kTextMuted, Align::Centre);
    return;
  }
  // Name and ID share the flexible width nw, 65 to 35; type takes 50 px and duration 90. At W =
  // 1000, nw is 428 and the time column runs from 844 to 944, 100 px. Below W = 772 nw stays at
  // 200 and the time column shrinks instead.
  const float nw = std::max(200.0f, W - 572);
  const float c1 = 276 + 0.65f * nw;
  const float c2 = 276 + nw;
  const float c3 = c2 + 50;
  const float c4 = c3 + 90;
  const float right = W - 56;
  c.drawText(tx(Text::DeviceName, english), RectF{276, 112, c1, 132}, &formats_.small,
             pal::kTextMuted, Align::Leading);
  c.drawText(tx(Text::DeviceId, english), RectF{c1, 112, c2, 132}, &formats_.small, pal::kTextMuted,
             Align::Centre);
  c.drawText(tx(Text::ColumnType, english), RectF{c2, 112, c3, 132}, &formats_.small,
             pal::kTextMuted, Align::Centre);
  c.drawText(tx(Text::ColumnDuration, english), RectF{c3, 112, c4, 132}, &formats_.small,
             pal::kTextMuted, Align::Centre);
  c.drawText(tx(Text::ColumnWhen, english), RectF{c4, 112, right, 132}, &formats_.small,
             pal::kTextMuted, Align::Centre);
  c.fillRect(RectF{248, 140, W - 28, 141}, pal::kBorder);

  const float top = 146;
  const float bottom = H - 42;
  // The band height, bottom - top written out: (H - 42) - 146. Change the three together.
  const float F = H - 188;
  // Each row is 56 px high with a 6 px gap, the same step as in the y formula below.
  sessionLogScroll.content = static_cast<float>(records.size()) * 62;
  sessionLogScroll.offset =
      std::min(sessionLogScroll.offset, std::max(0.0f, sessionLogScroll.content - F));
  sessionLogScroll.offset = std::max(sessionLogScroll.offset, 0.0f);
  const float offset = sessionLogScroll.offset;
  const int64_t nowMs = clock_.wallMs();
  c.pushClipRect(RectF{246, top, W, bottom});
  for (size_t i = 0; i < records.size(); ++i) {
    const float y = 148 + static_cast<float>(i) * 62 - offset;
    // At offset 100 row 0 ends at 104, above the band, and is skipped; row 1 spans 110 to 166 and
    // is drawn, cut by the clip.
    if (y + 56 < top) continue;
    if (y > bottom) break;
    const ConnectionRecord& r = records[i];
    // Here the index counts history records, so a partner with several sessions has several rows,
    // each with its own hover ID.
    const int id = hit::kRecentRowFirst + static_cast<int>(i);
    const RectF row{248, y, W - 28, y + 56};
    const bool hovered = hoverId == id;
    c.fillRoundedRect(row, 10, pal::kCard);
    c.strokeRoundedRect(row, 10, hovered ? pal::kAccent : pal::kBorder, hovered ? 2.0f : 1.0f);
    // The computer name comes first, then a partner ID that is really a name; a bare device ID
    // gives the unknown label, since the ID has its own column.
    const std::string name = !r.computerName.empty() ? r.computerName
                             : !r.partnerId.empty() && !isDeviceId(r.partnerId)
                                 ? r.partnerId
                                 : std::string(tx(Text::UnknownName, english));
    c.drawText(name, RectF{276, y, c1 - 10, y + 56}, &formats_.heading, pal::kText, Align::Leading);
    // A viewer recorded under its name has no ID to show: its name is in the name column.
    if (!isDeviceId(r.partnerId)) {
      c.drawText("\u2014", RectF{c1, y, c2, y + 56}, &formats_.body, pal::kTextMuted,
                 Align::Centre);
    } else {
      c.drawText(groupId(r.partnerId), RectF{c1, y, c2, y + 56}, &formats_.body,
                 pal::kTextSecondary, Align::Centre);
    }
    const bool incoming = r.direction == "incoming";
    c.drawText(incoming ? "\uE896" : "\uE898", RectF{c2, y, c3, y + 56}, &formats_.icon,
               incoming ? pal::kSuccess : pal::kAccent, Align::Centre);
    // The clock value is in milliseconds, while sessionLogDuration compares seconds.
    c.drawText(sessionLogDuration(r.durationSec, runningSince(r), nowMs / 1000),
               RectF{c3, y, c4, y + 56}, &formats_.body, pal::kTextSecondary, Align::Centre);
    c.drawText(relativeTimeText(r.timestamp, english, nowMs), RectF{c4, y, right, y + 56},
               &formats_.small, pal::kTextMuted, Align::Centre);
    addHitRect(row, id);
  }
  c.popClip();
  drawScrollbar(c, sessionLogScroll, top, bottom, 24, hit::kThumbSessionLog);
}

}  // namespace quendix::ui
