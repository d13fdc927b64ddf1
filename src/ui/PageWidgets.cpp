// Widgets of the pages beyond the Dashboard: switch rows, dropdown fields, section cards, icon
// buttons, scrollbars and partner avatars.
#include <algorithm>

#include "ui/Palette.h"
#include "ui/UIRenderer.h"
#include "ui/Utf8Text.h"

namespace quendix::ui {

using platform::draw::Align;
using platform::draw::PointF;
namespace pal = palette;

// Shared building blocks that pages call while drawing. They paint from the current hover, focus
// and open state, and most also register their own click area under the id they are given. The
// toggle row is the exception: it returns the switch's rectangle, and the caller has to register
// it. The partner avatar also keeps a cache, so that drawing a list again does not load and decode
// each picture again.
RectF UIRenderer::drawToggleRow(Canvas& c, float x, float y, float width, bool on,
                                const char* label) {
  c.drawText(label, RectF{x, y, x + width - 100, y + 40}, &formats_.body, pal::kText,
             Align::Leading);
  RectF pill{x + width - 44, y + 8, x + width, y + 32};
  c.fillRoundedRect(pill, 12, on ? pal::kAccent : pal::kOutline);
  // The knob has radius 9 and its centre lies 12 from the end of the 24-high pill, which leaves a
  // margin of 3 around it.
  float knobX = on ? pill.right - 12 : pill.left + 12;
  c.fillEllipse(PointF{knobX, pill.top + 12}, 9, 9, on ? pal::kText : pal::kTextMuted);
  return pill;
}

void UIRenderer::drawDropdownField(Canvas& c, const RectF& r, const std::string& value, int id) {
  // An open field keeps the thick accent border even without the mouse over it, which shows what
  // the list belongs to.
  const bool open = openDropdownId == id;
  c.fillRoundedRect(r, 12, pal::kInput);
  if (open) {
    c.strokeRoundedRect(r, 12, pal::kAccent, 2);
  } else {
    c.strokeRoundedRect(r, 12, hoverId == id ? pal::kAccent : pal::kOutline, 1);
  }
  c.drawText(value, RectF{r.left + 14, r.top - 1, r.right - 24, r.bottom - 1}, &formats_.body,
             pal::kText, Align::Leading);
  c.drawText("\uE70D", RectF{r.right - 24, r.top, r.right - 6, r.bottom}, &formats_.iconTiny,
             pal::kTextMuted, Align::Centre);
  // drawDropdownList takes its position and width from this anchor. Setting it on every draw lets
  // an open list follow its field when the page scrolls or the window is resized.
  if (open) dropdownAnchor = r;
  addClickRect(r, id);
}

// The texts start at a fixed 276, so the card must begin at 248 to get the same padding of 28 on
// the left as on the right.
void UIRenderer::drawSectionCard(Canvas& c, const RectF& card, const char* title,
                                 const char* subtitle) {
  const float R = card.right - 28;
  const float top = card.top;
  drawCard(c, card);
  c.drawText(title, RectF{276, top + 28, R, top + 48}, &formats_.body, pal::kAccent,
             Align::Leading);
  c.drawText(subtitle, RectF{276, top + 56, R, top + 84}, &formats_.body, pal::kTextSecondary,
             Align::Leading);
  c.fillRect(RectF{276, top + 96, R, top + 97}, pal::kBorder);
}

void UIRenderer::drawIconButton(Canvas& c, const RectF& r, const char* glyph, int id) {
  c.fillRoundedRect(r, 12, hoverId == id ? pal::kHover : pal::kInput);
  c.strokeRoundedRect(r, 12, pal::kOutline, 1);
  c.drawText(glyph, r, &formats_.iconSmall, pal::kTextSecondary, Align::Centre);
  addClickRect(r, id);
}

void UIRenderer::drawScrollbar(Canvas& c, const ScrollState& scroll, float top, float bottom,
                               float minThumb, int id) {
  const float W = static_cast<float>(clientWidth);
  const float visible = bottom - top;
  // Content that fits gets neither a bar nor a grab area. The test also keeps the divisions below
  // away from zero.
  if (scroll.content <= visible || visible <= 0) return;
  const float range = scroll.content - visible;
  // The clamp holds the thumb inside the track even if the offset is out of range, for instance
  // after the content has become shorter.
  const float ratio = range > 0 ? std::clamp(scroll.offset / range, 0.0f, 1.0f) : 0.0f;
  const float thumb = std::max(minThumb, visible * visible / scroll.content);
  // The thumb travels over the track minus its own height. With 500 visible of 2000, and a minimum
  // below 125, the thumb is 125 high; an offset of 750 out of 1500 puts it 187.5 below the top.
  const float thumbTop = top + (visible - thumb) * ratio;
  c.fillRoundedRect(RectF{W - 10, top, W - 4, bottom}, 3, pal::kBorder);
  c.fillRoundedRect(RectF{W - 10, thumbTop, W - 4, thumbTop + thumb}, 3,
                    scrollDrag ? pal::kAccent : pal::kTextMuted);
  addHitRect(RectF{W - 16, top, W, bottom}, id);
}

void UIRenderer::drawPartnerAvatar(Canvas& c, const std::string& partnerId,
                                   const std::string& shownName, float x, float y, float d,
                                   const TextFormat* initialFormat) {
  // The cache file is read once per partner (also when it holds nothing) until a sidebar
  // click empties the cache; partnerAvatarColours marks that the partner was looked up.
  if (partnerAvatarColours.find(partnerId) == partnerAvatarColours.end()) {
    EdgeColour colour;
    std::string cached = connectionHistory.loadCachedAvatar(partnerId);
    std::optional<Bitmap> bitmap;
    if (!cached.empty()) bitmap = decodeBase64Bitmap(cached, &colour);
    // The decoder was handed the colour's address, so whatever a failed attempt left there is
    // dropped.
    if (!bitmap) colour = EdgeColour{};
    if (bitmap) {
      partnerAvatars[partnerId] = std::move(*bitmap);
    } else {
      partnerAvatars.erase(partnerId);
    }
    // Stored after failures too. Without this entry a partner with no picture would be looked up
    // again on every draw.
    partnerAvatarColours[partnerId] = colour;
    partnerAvatarInset[partnerId] = colour.inset;
  }
  auto found = partnerAvatars.find(partnerId);
  if (found != partnerAvatars.end()) {
    const EdgeColour& colour = partnerAvatarColours[partnerId];
    drawCircularBitmap(c, &found->second, x, y, d, colour.colour, partnerAvatarInset[partnerId]);
    return;
  }
  c.fillEllipse(PointF{x + d / 2, y + d / 2}, d / 2, d / 2, pal::kAccent);
  std::u32string points = decodeUtf8(shownName);
  // Stays empty for an empty name, which leaves a plain accent circle. Otherwise it is the first
  // whole code point, so a multi-byte letter is not cut apart.
  std::string initial;
  if (!points.empty()) appendCodePoint(initial, points.front());
  c.drawText(initial, RectF{x, y, x + d, y + d}, initialFormat, pal::kText, Align::Centre);
}

}  // namespace quendix::ui
