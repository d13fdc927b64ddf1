/*
 * Draws the controls and pictures that the pages share, taking their look from the renderer's
 * hover, focus and selection state. Buttons and text fields also register the rectangle they were
 * drawn in, so pointer handling works on what is visible. The card, bitmap and flag helpers only
 * paint.
 */
#include <algorithm>

#include "ui/Palette.h"
#include "ui/UIRenderer.h"

namespace quendix::ui {

using platform::draw::Align;
using platform::draw::PointF;
namespace pal = palette;

// The hover look applies when hoverId equals this id, so buttons sharing an id light up together.
// A null label draws no text, but the button can still be clicked.
void UIRenderer::drawButton(Canvas& c, const RectF& r, const char* label, bool primary, int id) {
  bool hovered = hoverId == id;
  Colour labelColour = pal::kText;
  if (primary) {
    c.fillRoundedRect(r, 12, hovered ? pal::kAccentHover : pal::kAccent);
  } else {
    c.fillRoundedRect(r, 12, hovered ? pal::kHover : pal::kCard);
    c.strokeRoundedRect(r, 12, pal::kBorder, 1);
    labelColour = hovered ? pal::kText : pal::kTextSecondary;
  }
  if (label != nullptr) c.drawText(label, r, &formats_.body, labelColour, Align::Centre);
  addClickRect(r, id);
}

void UIRenderer::drawCard(Canvas& c, const RectF& r) {
  c.fillRoundedRect(r, 10, pal::kCard);
  c.strokeRoundedRect(r, 10, pal::kBorder, 1);
}

// The placeholder shows only while the field is both empty and unfocused; focusing an empty field
// replaces it with the caret.
void UIRenderer::drawTextField(Canvas& c, const RectF& r, const char* placeholder,
                               const std::string& value, int id, bool focused) {
  c.fillRoundedRect(r, 12, pal::kInput);
  if (focused) {
    c.strokeRoundedRect(r, 12, pal::kAccent, 2);
  } else {
    c.strokeRoundedRect(r, 12, pal::kOutline, 1);
  }
  // The text box is inset by 14 at each side and moved up by 1 without changing its height.
  RectF text{r.left + 14, r.top - 1, r.right - 14, r.bottom - 1};
  if (value.empty() && !focused) {
    if (placeholder != nullptr) {
      c.drawText(placeholder, text, &formats_.body, pal::kTextMuted, Align::Leading);
    }
  } else {
    // The highlight is filled before the text is drawn, otherwise it would cover the text. It
    // needs the field's own id to hold the focus as well, because selectAll is one flag for the
    // whole renderer.
    if (focused && !value.empty() && selectAll && focusedFieldId == id) {
      float width = c.textWidth(value, &formats_.body, text.width(), text.height());
      c.fillRect(RectF{text.left, r.top + 4, text.left + width + 2, r.bottom - 4}, pal::kAccent);
    }
    // The caret is a bar appended to a copy, so it always stands at the end of the text and never
    // enters the value. It is left out while everything is selected.
    std::string shown = value;
    if (focused && !selectAll && caretVisible()) shown += "|";
    c.drawText(shown, text, &formats_.body, pal::kText, Align::Leading);
  }
  addTextFieldRect(r, id);
}

void UIRenderer::drawCircularBitmap(Canvas& c, const Bitmap* bitmap, float x, float y, float d,
                                    Colour background, bool inset) {
  // Nothing is drawn without a picture, not even the circle. This also keeps a zero width or
  // height out of the divisions below.
  if (bitmap == nullptr || bitmap->empty()) return;
  PointF centre{x + d / 2, y + d / 2};
  float radius = d / 2;
  c.pushClipEllipse(centre, radius, radius);
  c.fillEllipse(centre, radius, radius, background);
  float inner = inset ? 0.78f * d : d;
  // The smaller ratio fits the whole bitmap with its proportions kept: 200 by 100 in a circle of
  // 50 scales by 0.25 to 50 by 25. With the inset the limit is 39, which gives 39 by 19.5.
  float scale = std::min(inner / bitmap->width(), inner / bitmap->height());
  float bw = bitmap->width() * scale;
  float bh = bitmap->height() * scale;
  c.drawBitmap(*bitmap,
               RectF{centre.x - bw / 2, centre.y - bh / 2, centre.x + bw / 2, centre.y + bh / 2},
               1.0f);
  // The clip must end before the outline is drawn, or the outer half of the stroke would be cut
  // off. Each push needs this pop.
  c.popClip();
  c.strokeEllipse(centre, radius, radius, pal::kOutline, 1.5f);
}

void UIRenderer::drawLanguageFlag(Canvas& c, float x, float y, float w, float h,
                                  int englishFlag) {
  const Colour white = pal::kText;
  if (englishFlag == 0) {
    c.fillRoundedRect(RectF{x, y, x + w, y + h}, 2, pal::kFlagTurkishRed);
    float r = 0.28f * h;
    float cx = x + 0.42f * w;
    float cy = y + h / 2;
    c.fillEllipse(PointF{cx, cy}, r, r, white);
    // A red disc shifted to the right over the white one leaves a crescent. With a height of 20
    // the white radius is 5.6 and the red one about 4.4, shifted by about 2.
    c.fillEllipse(PointF{cx + 0.35f * r, cy}, 0.78f * r, 0.78f * r, pal::kFlagTurkishRed);
    c.fillEllipse(PointF{cx + 1.2f * r, cy}, 0.22f * r, 0.22f * r, white);
    return;
  }
  c.fillRoundedRect(RectF{x, y, x + w, y + h}, 2, pal::kFlagEnglishBlue);
  float mx = x + w / 2;
  float my = y + h / 2;
  // White goes first and wider, so that the red bars on top keep a white edge: 4 against 2 for the
  // upright bar, 3 against 1.4 for the level one.
  c.fillRect(RectF{mx - 2, y, mx + 2, y + h}, white);
  c.fillRect(RectF{x, my - 1.5f, x + w, my + 1.5f}, white);
  c.fillRect(RectF{mx - 1, y, mx + 1, y + h}, pal::kFlagEnglishRed);
  c.fillRect(RectF{x, my - 0.7f, x + w, my + 0.7f}, pal::kFlagEnglishRed);
}

}  // namespace quendix::ui
