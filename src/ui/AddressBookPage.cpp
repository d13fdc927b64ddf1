// Page 3: the saved partner devices, each with Connect and edit buttons, and Add Device.
#include <algorithm>

#include "ui/HitIds.h"
#include "ui/Palette.h"
#include "ui/Texts.h"
#include "ui/UIRenderer.h"
#include "ui/Utf8Text.h"

namespace quendix::ui {

using platform::draw::Align;
namespace pal = palette;

namespace {
constexpr float kListTop = 110;
constexpr float kRowHeight = 72;
constexpr float kRowPitch = 78;
}  // namespace

// Draws the page and registers its clickable areas in the same pass, so picture and hit rectangles
// come from the same numbers. The Add Device header is drawn even when the list is empty.
void UIRenderer::drawAddressBookPage(Canvas& c) {
  const float W = static_cast<float>(clientWidth);
  const float H = static_cast<float>(clientHeight);
  const float A = W - 28;
  c.drawText(tx(Text::NavAddressBook, english), RectF{248, 56, A - 160, 96}, &formats_.title,
             pal::kText, Align::Leading);
  const RectF add{A - 128, 61, A, 91};
  c.fillRoundedRect(add, 8, hoverId == hit::kAddDevice ? pal::kAccentHover : pal::kAccent);
  c.drawText("\uE710", RectF{A - 118, 61, A - 100, 91}, &formats_.iconSmall, pal::kText,
             Align::Centre);
  c.drawText(tx(Text::AddDevice, english), RectF{A - 94, 61, A - 10, 91}, &formats_.body,
             pal::kText, Align::Leading);
  addClickRect(add, hit::kAddDevice);

  // One snapshot serves the whole frame, so the scroll height and the rows drawn agree on the
  // number of entries.
  const std::vector<AddressBookEntry> entries = addressBook.snapshot();
  if (entries.empty()) {
    // With nothing to scroll the state goes back to zero, so a list filled later starts at the
    // top. The return below comes before the clip is pushed, which keeps push and pop paired.
    addressBookScroll.content = 0;
    addressBookScroll.offset = 0;
    c.drawText("\uE187", RectF{248, 172, A, 220}, &formats_.icon, pal::kTextMuted, Align::Centre);
    c.drawText(tx(Text::NoSavedDevices, english), RectF{248, 228, A, 252}, &formats_.heading,
               pal::kTextMuted, Align::Centre);
    c.drawText(tx(Text::AddDevicesHint, english), RectF{248, 260, A, 282}, &formats_.body,
               pal::kTextMuted, Align::Centre);
    return;
  }

  const float bottom = H - 42;
  const float V = bottom - kListTop;
  const float D = static_cast<float>(entries.size()) * kRowPitch;
  addressBookScroll.content = D;
  // Clamped on every frame, because a taller window or a deleted entry can leave the old offset
  // past the end. With H = 700 the view is 548 high; ten rows make 780, so the offset stops at
  // 232. The inner max keeps the upper bound from going below zero when the list fits, which
  // std::clamp does not allow.
  addressBookScroll.offset = std::clamp(addressBookScroll.offset, 0.0f, std::max(0.0f, D - V));
  const float offset = addressBookScroll.offset;

  c.pushClipRect(RectF{246, kListTop, W, bottom});
  // Halves the space between the label's left edge and the buttons: with W = 1000, A is 972 and m
  // is 540. Labels end at m and partner ids start 10 after it.
  const float m = 276 + ((A - 168) - 276) / 2;
  // Ids exist for the first hundred rows only; later rows are drawn without them.
  const size_t withIds = static_cast<size_t>(hit::kAddressRows);
  for (size_t i = 0; i < entries.size(); ++i) {
    const float y = 112 - offset + kRowPitch * static_cast<float>(i);
    // Rows wholly above the view are skipped. Since y only grows, the first row below the view
    // ends the loop.
    if (y + kRowHeight < kListTop) continue;
    if (y > bottom) break;
    const AddressBookEntry& entry = entries[i];
    const bool ids = i < withIds;
    const int n = static_cast<int>(i);
    const int rowId = hit::kAddressCardFirst + n;
    const int connectId = hit::kAddressConnectFirst + n;
    const int editId = hit::kAddressEditFirst + n;
    // hoverId holds one id at a time, so the card's outline also tests its two buttons to stay lit
    // while the pointer is on them.
    const bool rowHover = ids && (hoverId == rowId || hoverId == connectId || hoverId == editId);
    const RectF row{248, y, A, y + kRowHeight};
    c.fillRoundedRect(row, 10, pal::kCard);
    c.strokeRoundedRect(row, 10, rowHover ? pal::kAccent : pal::kBorder, rowHover ? 2.0f : 1.0f);
    if (ids) addHitRect(row, rowId);

    const RectF connect{A - 108, y + 20, A - 28, y + 52};
    c.fillRoundedRect(connect, 8, ids && hoverId == connectId ? pal::kSuccessLight : pal::kSuccess);
    c.drawText(tx(Text::Connect, english), connect, &formats_.body, pal::kText, Align::Centre);
    if (ids) addClickRect(connect, connectId);

    const RectF edit{A - 152, y + 20, A - 116, y + 52};
    c.fillRoundedRect(edit, 8, ids && hoverId == editId ? pal::kHover : pal::kCard);
    c.strokeRoundedRect(edit, 8, pal::kBorder, 1);
    c.drawText("\uE70F", edit, &formats_.iconTiny, pal::kTextSecondary, Align::Centre);
    if (ids) addClickRect(edit, editId);

    const bool hasPassword = !entry.unattendedPw.empty() || !entry.keptProtectedPw.empty();
    // Centres the text block in the row: 46 high with the password mark (22 label, 6 gap, 18
    // glyph), otherwise 22, so the label starts 13 or 25 below y.
    const float s = hasPassword ? y + (72 - 46) / 2.0f : y + (72 - 22) / 2.0f;
    c.drawText(entry.label, RectF{276, s, m, s + 22}, &formats_.heading, pal::kText,
               Align::Leading);
    if (hasPassword) {
      c.drawText("\uE72E", RectF{276, s + 28, 296, s + 46}, &formats_.iconTiny, pal::kAccent,
                 Align::Centre);
    }
    c.drawText(groupId(entry.partnerId), RectF{m + 10, y, A - 168, y + 72}, &formats_.body,
               pal::kTextSecondary, Align::Leading);
  }
  c.popClip();
  drawScrollbar(c, addressBookScroll, kListTop, bottom, 24, hit::kThumbAddressBook);
}

}  // namespace quendix::ui
