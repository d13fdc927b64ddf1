// The file-transfer window's drawing: background bands, captions, buttons, path boxes, the two
// virtual lists and the transfer cards, all on the main window's Canvas and palette.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "app/FileTransferWindow.h"
#include "app/FileTransferWindowResources.h"
#include "channels/FileTransferWindowModel.h"
#include "ui/Palette.h"

namespace quendix::app {

namespace {

using channels::FileTransferWindowModel;
using channels::TransferRow;
using platform::draw::Align;
using platform::draw::Canvas;
using platform::draw::Colour;
using platform::draw::RectF;
using platform::draw::TextFormat;
namespace palette = ui::palette;

// Row colours of the two lists; the other parts of the window take theirs from ui::palette.
constexpr Colour kFolderText = Colour::fromHex(0xE6C255);
constexpr Colour kSelectedRow = Colour::fromHex(0x333347);
constexpr Colour kSelectedRowFocused = Colour::fromHex(0x4A3A52);
// Default widths in pixels of Name, Type, Size and Modified, 450 together. columnWidths starts
// from these and changes only the first and the last.
constexpr int kColumnWidths[4] = {180, 50, 80, 140};
// The Name column gives way down to this so that Modified shows its time whole.
constexpr float kMinNameWidth = 60;
// A cell's text sits 6 pixels from its left edge and 4 from its right.
constexpr float kCellPadding = 10;
// Cell texts are cut at 512 UTF-16 units.
constexpr size_t kMaxCellUnits = 512;

// Turns position and size into edges: x 10, y 20, width 100, height 30 becomes left 10, top 20,
// right 110, bottom 50.
RectF toRectF(const FileTransferWindow::Rect& r) {
  return {static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.x + r.width),
          static_cast<float>(r.y + r.height)};
}

// The length in bytes of the UTF-8 sequence starting with `lead`.
size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A stray continuation byte or an invalid lead counts as one byte. The result is never 0, so the
  // loops that step by it always move forward.
  return 1;
}

// Keeps the longest prefix of whole code points within `maxUnits`. A cut falls only before a
// sequence, so no character is split.
std::string cutToUtf16Units(const std::string& text, size_t maxUnits) {
  size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = sequenceLength(static_cast<unsigned char>(text[i]));
    // Four-byte sequences are the code points that need a surrogate pair in UTF-16. With a limit
    // of 2, "a" followed by an emoji would need 1 + 2 = 3 units, so only "a" is returned.
    const size_t add = len == 4 ? 2 : 1;
    if (units + add > maxUnits) return text.substr(0, i);
    units += add;
    i += len;
  }
  return text;
}

// `text` cut at a code point so that it and "…" fit `width`; whole when it fits already.
std::string ellipsize(Canvas& c, const std::string& text, const TextFormat& format, float width) {
  constexpr float kUnbounded = 100000;
  if (text.empty() || c.textWidth(text, &format, kUnbounded, kUnbounded) <= width) return text;
  std::vector<size_t> cuts;  // byte offsets of code point ends
  for (size_t i = 0; i < text.size();) {
    i += sequenceLength(static_cast<unsigned char>(text[i]));
    // A sequence broken off at the end of the text would step past it; min holds the last offset
    // at the text's size. For "aé" the offsets are 1 and 3, so cuts[k - 1] is the byte length of
    // the first k code points.
    cuts.push_back(std::min(i, text.size()));
  }
  // Binary search for the largest count whose text plus ellipsis fits. It relies on a longer
  // prefix never measuring narrower, and needs about log2(n) measurements instead of n.
  size_t lo = 0, hi = cuts.size();  // answer: number of code points kept
  while (lo < hi) {
    // Rounding up keeps mid at 1 or more and above lo. With lo = 0 and hi = 1, rounding down would
    // give 0, and cuts[mid - 1] would read before the start of the vector.
    const size_t mid = (lo + hi + 1) / 2;
    const std::string candidate = text.substr(0, cuts[mid - 1]) + "…";
    if (c.textWidth(candidate, &format, kUnbounded, kUnbounded) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // When not even one code point fits, the ellipsis alone is returned without being measured; the
  // clip in drawLine cuts it if the cell is narrower still.
  return lo == 0 ? std::string("…") : text.substr(0, cuts[lo - 1]) + "…";
}

// A Modified cell that does not fit keeps its time whole and gives up the date's start.
std::string fitModified(Canvas& c, const std::string& text, const TextFormat& format, float width) {
  constexpr float kUnbounded = 100000;
  if (text.empty() || c.textWidth(text, &format, kUnbounded, kUnbounded) <= width) return text;
  const size_t space = text.find(' ');
  // Without a space there is no date part to give up; the text goes back whole and drawLine
  // shortens it at its end.
  if (space == std::string::npos) return text;
  // Everything up to the first space is replaced: "12.03.2024 14:05" becomes "…14:05". The result
  // is not measured again here, so in a very narrow cell drawLine can still shorten it.
  return "…" + text.substr(space + 1);
}

// The four column widths of a list `listWidth` wide: Modified as wide as the widest of the
// `modified` texts shown (measured: the font's digits differ in width), the Name column
// narrowed (down to kMinNameWidth) so that the row fits the pane.
std::array<float, 4> columnWidths(Canvas& c, const TextFormat& format, float listWidth,
                                  const std::vector<std::string>& modified) {
  constexpr float kUnbounded = 100000;
  std::array<float, 4> w{};
  for (int i = 0; i < 4; ++i) w[static_cast<size_t>(i)] = static_cast<float>(kColumnWidths[i]);
  for (const std::string& text : modified) {
    // The padding equals the 6 and 4 pixel insets used when the cell is drawn, so the widest text
    // fits its column. A text 141.3 pixels wide asks for 142 + 10 = 152; shorter ones leave the
    // default 140.
    w[3] = std::max(w[3], std::ceil(c.textWidth(text, &format, kUnbounded, kUnbounded)) +
                              kCellPadding);
  }
  const float spare = listWidth - (w[0] + w[1] + w[2] + w[3]);
  // Only Name shrinks. In 400 pixels the default 450 is 50 too wide, so Name drops from 180 to
  // 130. In 300 pixels it stops at 60, the row stays 330 wide, and the list's clip cuts the last
  // 30. Spare room on a wide pane is left empty at the right.
  if (spare < 0) w[0] = std::max(kMinNameWidth, w[0] + spare);
  return w;
}

// One line of text clipped to its rectangle, cut with an ellipsis when it is too wide.
void drawLine(Canvas& c, const std::string& text, const RectF& r, const TextFormat& format,
              Colour colour, Align align = Align::Leading) {
  // Returning before pushClipRect keeps the push and pop paired, and skips rectangles that the
  // insets have turned inside out.
  if (r.width() <= 0 || r.height() <= 0) return;
  c.pushClipRect(r);
  c.drawText(ellipsize(c, text, format, r.width()), r, &format, colour, align);
  c.popClip();
}

// The one-pixel edges lie inside the rectangle, so callers fill first and frame afterwards; the
// other order would paint over the frame.
void drawFrame(Canvas& c, const RectF& r, Colour colour) {
  c.fillRect({r.left, r.top, r.right, r.top + 1}, colour);
  c.fillRect({r.left, r.bottom - 1, r.right, r.bottom}, colour);
  c.fillRect({r.left, r.top, r.left + 1, r.bottom}, colour);
  c.fillRect({r.right - 1, r.top, r.right, r.bottom}, colour);
}

// The label goes to drawText without an ellipsis or a clip of its own, unlike text passed through
// drawLine, so labels have to fit their buttons.
void drawButton(Canvas& c, const RectF& r, const std::string& label, const TextFormat& format) {
  c.fillRect(r, palette::kSidebar);
  drawFrame(c, r, palette::kOutline);
  c.drawText(label, r, &format, palette::kText, Align::Centre);
}

}  // namespace

// Repaints the whole window from back to front, with the layout computed anew from the canvas size
// on each call. `resources_`, its canvas and `model_` must be set beforehand, as they are
// dereferenced unchecked.
void FileTransferWindow::draw() {
  Canvas& c = *resources_->canvas;
  const int r = c.width();
  const int b = c.height();
  const float rf = static_cast<float>(r);
  const float bf = static_cast<float>(b);
  const Layout l = layoutFor(r, b);
  const TextFormat& normal = resources_->normal;
  const TextFormat& bold = resources_->bold;
  const TextFormat& small = resources_->small;
  const TextFormat& icon = resources_->icon;
  const FileTransferWindowModel& m = *model_;

  // Bands: client, top band with its line, transfer panel with its line.
  c.clear(palette::kContent);
  c.fillRect({0, 0, rf, 55}, palette::kSidebar);
  // Covers the lowest pixel row of the 55-pixel band just filled, so it has to come after it.
  c.fillRect({0, 54, rf, 55}, palette::kBorder);
  // The transfer panel takes the rightmost 240 pixels and its line the pixel before them: in a
  // window 1000 wide, the line is at 759 and the panel starts at 760.
  c.fillRect({rf - 240, 55, rf, bf}, palette::kStatusBar);
  c.fillRect({rf - 241, 55, rf - 240, bf}, palette::kBorder);

  drawLine(c, text("This device", "Bu cihaz"), toRectF(l.localCaption), bold, palette::kText);
  drawLine(c, text("Remote device", "Uzak cihaz"), toRectF(l.remoteCaption), bold, palette::kText,
           Align::Trailing);
  drawButton(c, toRectF(l.upload), "\u2B06 " + text("Upload", "Yükleme"), bold);
  drawButton(c, toRectF(l.download), "\u2B07 " + text("Download", "İndirme"), bold);
  // Symbol i goes on button i of both panes, so this order must match the order of localButtons
  // and remoteButtons in the layout.
  static const char* const kNavSymbols[4] = {"\u2190", "\u2191", "\u2302", "\u21BB"};
  for (int i = 0; i < 4; ++i) {
    drawButton(c, toRectF(l.localButtons[i]), kNavSymbols[i], normal);
    drawButton(c, toRectF(l.remoteButtons[i]), kNavSymbols[i], normal);
  }
  auto pathBox = [&](const Rect& box, const std::string& path) {
    const RectF rect = toRectF(box);
    c.fillRect(rect, palette::kInput);
    drawFrame(c, rect, palette::kOutline);
    drawLine(c, path, {rect.left + 6, rect.top, rect.right - 6, rect.bottom}, normal,
             palette::kText);
  };
  pathBox(l.localPath, m.localFolder());
  pathBox(l.remotePath, m.remoteFolder());

  const char* columnsEn[4] = {"Name", "Type", "Size", "Modified"};
  const char* columnsTr[4] = {"Ad", "Tür", "Boyut", "Değiştirilme"};
  // Draws one pane; both lists go through it, so a change here affects local and remote alike.
  // `focused` only picks the frame and selection colours.
  auto list = [&](const Rect& box, const std::vector<channels::DirEntry>& entries,
                  const ListView& view, bool focused) {
    const RectF rect = toRectF(box);
    // The frame takes one pixel on each side, so at 2 pixels or less nothing remains inside.
    // Leaving here also comes before the clip is pushed.
    if (rect.width() <= 2 || rect.height() <= 2) return;
    c.fillRect(rect, palette::kInput);
    drawFrame(c, rect, focused ? palette::kOutline : palette::kBorder);
    c.pushClipRect({rect.left + 1, rect.top + 1, rect.right - 1, rect.bottom - 1});
    const float header = rect.top + 1 + kHeaderHeight;
    c.fillRect({rect.left + 1, rect.top + 1, rect.right - 1, header}, palette::kSidebar);
    // The extra row covers one that is only partly visible. With 205 pixels below the header and
    // rows of 20, that is 10 + 1 = 11, and the clip cuts the last. max turns a negative count,
    // from a pane shorter than its header, into no rows.
    const int rows = std::max(0, static_cast<int>((rect.bottom - 1 - header) / kRowHeight) + 1);
    // Column widths depend on these rows alone: long folders cost no extra measuring, but the
    // columns can shift while scrolling.
    std::vector<std::string> modified;  // the rows on screen
    for (int i = 0; i < rows; ++i) {
      const size_t index = static_cast<size_t>(view.scroll + i);
      // Ends the loop after the last entry. A negative sum would become a huge size_t and end it
      // as well, so entries is never read out of range.
      if (index >= entries.size()) break;
      modified.push_back(cutToUtf16Units(m.cellText(entries[index], 3), kMaxCellUnits));
    }
    const std::array<float, 4> widths = columnWidths(c, normal, rect.width() - 2, modified);
    float x = rect.left + 1;
    for (int col = 0; col < 4; ++col) {
      const float w = widths[static_cast<size_t>(col)];
      drawLine(c, text(columnsEn[col], columnsTr[col]), {x + 6, rect.top + 1, x + w - 4, header},
               normal, palette::kTextSecondary);
      c.fillRect({x + w - 1, rect.top + 4, x + w, header - 4}, palette::kBorder);
      x += w;
    }
    for (int i = 0; i < rows; ++i) {
      const size_t index = static_cast<size_t>(view.scroll + i);
      if (index >= entries.size()) break;
      const channels::DirEntry& e = entries[index];
      const float top = header + static_cast<float>(i * kRowHeight);
      // A negative selection matches no row, so nothing is highlighted.
      if (static_cast<int>(index) == view.selection) {
        c.fillRect({rect.left + 1, top, rect.right - 1, top + kRowHeight},
                   focused ? kSelectedRowFocused : kSelectedRow);
      }
      const Colour colour = e.isDir ? kFolderText : palette::kText;
      float cx = rect.left + 1;
      for (int col = 0; col < 4; ++col) {
        const float w = widths[static_cast<size_t>(col)];
        // Past the pane's edge the cell is cut there: a Modified cell keeps its time whole.
        const float right = std::min(cx + w - 4, rect.right - 1);
        std::string cell = cutToUtf16Units(m.cellText(e, col), kMaxCellUnits);
        // The width passed is the one drawLine gets below, so both agree on what fits. In the
        // 300-pixel case Modified starts at 190 and its text at 196; `right` is held at 300
        // instead of 326, which leaves 104 pixels.
        if (col == 3) cell = fitModified(c, cell, normal, right - (cx + 6));
        drawLine(c, cell, {cx + 6, top, right, top + kRowHeight}, normal, colour);
        cx += w;
      }
    }
    c.popClip();
  };
  list(l.localList, m.localEntries(), local_, !remoteFocused_);
  list(l.remoteList, m.remoteEntries(), remote_, remoteFocused_);

  drawLine(c, m.status(), toRectF(l.status), normal, palette::kText);
  drawLine(c, text("Transfers", "Transferler"), toRectF(l.transfersCaption), bold,
           palette::kTextSecondary);

  // Cards: only whole ones; the panel does not scroll.
  const auto& rows = m.rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::optional<Rect> card = cardRect(static_cast<int>(i), r, b);
    // The first card without a place ends the loop, so later rows are not drawn either.
    if (!card) break;
    const TransferRow& row = rows[i];
    const float L = static_cast<float>(card->x);
    const float T = static_cast<float>(card->y);
    const float R = static_cast<float>(card->x + card->width);
    const float B = static_cast<float>(card->y + card->height);
    c.fillRect({L, T, R, B}, palette::kCard);
    drawFrame(c, {L, T, R, B}, palette::kBorder);
    const char* symbol;
    Colour symbolColour;
    Colour lineColour;
    const bool skipped = skipped_.count(row.transferId) != 0;
    // The awaiting mark counts only while the state is 1. An ID still in the set after the row has
    // moved on does not hide the new state.
    const bool awaiting = row.state == 1 && awaitingAnswer_.count(row.transferId) != 0;
    std::string stateLine = m.rowStateLine(row);
    // 4 and 5 stand for the window's own two cases, laid over the model's state. Skipped is tested
    // first, so a row in both sets shows as skipped.
    switch (skipped ? 4 : awaiting ? 5 : row.state) {
      case 4:  // the user's own "Don't copy": not an error
        symbol = row.isUpload ? "\uE898" : "\uE896";
        symbolColour = palette::kTextSecondary;
        lineColour = palette::kTextSecondary;
        stateLine = text("Skipped (not copied)", "Atlandı (kopyalanmadı)");
        break;
      case 5:  // nothing moves until the user answers the question
        symbol = row.isUpload ? "\uE898" : "\uE896";
        symbolColour = palette::kTextSecondary;
        lineColour = palette::kTextSecondary;
        stateLine = text("Waiting for your answer", "Yanıtınız bekleniyor");
        break;
      case 1:
        symbol = row.isUpload ? "\uE898" : "\uE896";
        symbolColour = row.isUpload ? palette::kDanger : palette::kAccent;
        lineColour = palette::kAccent;
        break;
      case 2:
        symbol = "\uE930";
        symbolColour = palette::kSuccess;
        lineColour = palette::kSuccess;
        break;
      // Takes every remaining state, so symbol and both colours, declared without values, are set
      // on each path.
      default:
        symbol = "\uEA39";
        symbolColour = palette::kDanger;
        lineColour = palette::kDanger;
        break;
    }
    c.drawText(symbol, {L + 10, T + 22, L + 32, T + 44}, &icon, symbolColour, Align::Centre);
    c.drawText("\u00D7", {R - 28, T + 10, R - 10, T + 28}, &bold, palette::kTextSecondary,
               Align::Centre);
    // The name stops at R - 34, 6 pixels short of the cross drawn from R - 28, so a long name
    // never runs under it.
    drawLine(c, row.name, {L + 40, T + 10, R - 34, T + 26}, bold, palette::kText);
    drawLine(c, m.rowDetail(row), {L + 40, T + 28, R - 10, T + 42}, small, palette::kTextSecondary);
    drawLine(c, stateLine, {L + 40, B - 24, R - 10, B - 10}, small, lineColour);
  }
  // Drawn last so that the question lies over the lists and cards.
  if (ownQuestion_) drawQuestion();
}

// `ownQuestion_` is dereferenced unchecked, so call this only while it is set, as draw does.
void FileTransferWindow::drawQuestion() {
  Canvas& c = *resources_->canvas;
  const ConflictQuestion& q = *ownQuestion_;
  const RectF box = toRectF(questionBox());
  c.fillRect(box, palette::kSidebar);
  drawFrame(c, box, palette::kOutline);
  const float left = box.left + 16;
  const float right = box.right - 16;
  float y = box.top + 12;
  drawLine(c, q.title, {left, y, right, y + 20}, resources_->bold, palette::kText);
  y += 26;
  drawLine(c, q.sentence, {left, y, right, y + 18}, resources_->normal, palette::kText);
  y += 24;
  std::string_view rest = q.content;
  // The lowest 52 pixels are kept for the buttons. In a box 200 high the content starts at 62 and
  // the limit is 148, so five 16-pixel lines fit, ending at 142; the rest is not shown.
  const float limit = box.bottom - 52;
  while (!rest.empty() && y + 16 <= limit) {
    const size_t end = rest.find('\n');
    const std::string line(rest.substr(0, end));
    drawLine(c, line, {left, y, right, y + 16}, resources_->small, palette::kTextSecondary);
    y += 16;
    // Steps past the newline, or ends the loop when none is left. An empty line in the middle
    // still takes its 16 pixels, while a newline at the very end adds no line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // Pairs each answer with a pointer to its label, which avoids copying the strings; they belong
  // to `ownQuestion_`, which stays in place during the loop.
  const std::pair<int, const std::string*> buttons[] = {{FileTransferDialogs::kReplace, &q.replace},
                                                        {FileTransferDialogs::kSkip, &q.skip},
                                                        {FileTransferDialogs::kCancel, &q.cancel}};
  for (const auto& [answer, label] : buttons) {
    drawButton(c, toRectF(questionButton(answer)), *label, resources_->bold);
  }
}

}  // namespace quendix::app
