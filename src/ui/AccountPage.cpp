// Page 7: a sign-in prompt and the account's benefits. No sidebar item leads here and its
// buttons do nothing.
#include <algorithm>

#include "ui/HitIds.h"
#include "ui/PageCommon.h"
#include "ui/Palette.h"
#include "ui/Texts.h"
#include "ui/UIRenderer.h"

namespace quendix::ui {

using platform::draw::Align;
using platform::draw::PointF;
namespace pal = palette;

namespace {
// Lays out a scrolling page of two cards under a fixed title. Each pass first brings the shared
// scroll state into range for the current window height, then derives one vertical origin from it,
// and everything inside the clip is placed relative to that origin. The constant is the height of
// that scrolled content, so it has to change together with the card positions.
constexpr float kContentHeight = 708;
}  // namespace

void UIRenderer::drawAccountPage(Canvas& c) {
  const float W = static_cast<float>(clientWidth);
  const float H = static_cast<float>(clientHeight);
  const CardColumn k = cardColumn(W);
  const float R = k.R;
  const float cx = k.cx;
  accountScroll.content = kContentHeight;
  // The view is H - 146 high (112 above, 34 below). With H = 700 it shows 554, so the offset stops
  // at 154; a window taller than the content would give a negative limit, which the inner max
  // turns into 0 because std::clamp needs low <= high.
  accountScroll.offset =
      std::clamp(accountScroll.offset, 0.0f, std::max(0.0f, kContentHeight - (H - 146)));
  // At the full offset of 154, d is -42 and the second card ends at 646, leaving 20 above the
  // clip's bottom at 666.
  const float d = 112 - accountScroll.offset;
  c.drawText(tx(Text::NavMyAccount, english), RectF{248, 56, W - 28, 96}, &formats_.title,
             pal::kText, Align::Leading);
  // The title is drawn before this clip, so it stays in place while the cards scroll beneath its
  // lower edge.
  c.pushClipRect(RectF{246, 112, W, H - 34});
  drawSectionCard(c, RectF{248, d, 248 + k.cw, d + 366}, tx(Text::MyAccountHeading, english),
                  tx(Text::MyAccountSubtitle, english));
  c.fillEllipse(PointF{cx, d + 138}, 24, 24, pal::kInput);
  c.strokeEllipse(PointF{cx, d + 138}, 24, 24, pal::kOutline, 1.5f);
  c.drawText("\uE7EE", RectF{cx - 24, d + 114, cx + 24, d + 162}, &formats_.icon, pal::kTextMuted,
             Align::Centre);
  c.drawText(tx(Text::SignInToAccount, english), RectF{276, d + 178, R, d + 202}, &formats_.heading,
             pal::kText, Align::Centre);
  c.drawText(tx(Text::AccessFromAnywhere, english), RectF{276, d + 202, R, d + 222}, &formats_.body,
             pal::kTextSecondary, Align::Centre);
  drawButton(c, RectF{cx - 100, d + 246, cx + 100, d + 286}, tx(Text::SignIn, english), true,
             hit::kNone);
  const RectF create{cx - 100, d + 298, cx + 100, d + 338};
  c.fillRoundedRect(create, 12, pal::kCard);
  c.strokeRoundedRect(create, 12, pal::kOutline, 1);
  c.drawText(tx(Text::CreateAccount, english), create, &formats_.body, pal::kTextSecondary,
             Align::Centre);

  drawSectionCard(c, RectF{248, d + 386, 248 + k.cw, d + 688}, tx(Text::BenefitsHeading, english),
                  tx(Text::BenefitsSubtitle, english));
  const Text benefits[] = {Text::Benefit1, Text::Benefit2, Text::Benefit3, Text::Benefit4};
  for (int i = 0; i < 4; ++i) {
    // The fourth row ends at d + 660, within the card's end at d + 688; a fifth would not fit.
    const float y = d + 500 + 40.0f * static_cast<float>(i);
    c.drawText("\uE73E", RectF{276, y, 296, y + 40}, &formats_.iconTiny, pal::kSuccess,
               Align::Centre);
    c.drawText(tx(benefits[i], english), RectF{304, y, R, y + 40}, &formats_.body, pal::kText,
               Align::Leading);
  }
  drawScrollbar(c, accountScroll, 112, H - 34, 30, hit::kThumbAccount);
  c.popClip();
}

}  // namespace quendix::ui
