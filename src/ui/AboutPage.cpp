// Page 9: what this program is and who makes it. Nothing here is clickable.
#include <algorithm>

#include "ui/Palette.h"
#include "ui/ProductInfo.h"
#include "ui/Texts.h"
#include "ui/UIRenderer.h"

namespace quendix::ui {

using platform::draw::Align;
namespace pal = palette;

// Paints two cards of label and value rows with a legal line below them, working out every
// position afresh from the client width and taking labels and notice in the language chosen by
// `english`.
void UIRenderer::drawAboutPage(Canvas& c) {
  const float W = static_cast<float>(clientWidth);
  // The card takes the width right of x = 248 less a 28 margin, up to 720: a client width of 900
  // gives 624, and 1,000 gives 720.
  const float C = std::min(720.0f, W - 28 - 248);
  const float w = C - 56;
  const float Z = 248 + C - 28;
  // Values start 35% into the inner width: with C = 720, w is 664, K is 508.4 and Z is 940.
  const float K = 276 + 0.35f * w;
  c.drawText(tx(Text::NavAbout, english), RectF{248, 56, W - 28, 96}, &formats_.title, pal::kText,
             Align::Leading);
  auto row = [&](float y, const char* label, const char* value, Colour valueColour) {
    c.drawText(label, RectF{276, y, K, y + 40}, &formats_.body, pal::kTextSecondary,
               Align::Leading);
    c.drawText(value, RectF{K, y, Z, y + 40}, &formats_.body, valueColour, Align::Leading);
  };
  drawSectionCard(c, RectF{248, 112, 248 + C, 414}, tx(Text::ApplicationHeading, english),
                  tx(Text::ApplicationSubtitle, english));
  // Rows are 40 high and 40 apart, so the fourth ends at 386, inside the card's bottom edge at
  // 414.
  row(226, tx(Text::ApplicationLabel, english), tx(Text::ApplicationName, english), pal::kText);
  row(266, tx(Text::VersionLabel, english), kVersionText, pal::kText);
  row(306, "Platform", product::kPlatform, pal::kText);
  row(346, tx(Text::WebsiteLabel, english), product::kWebsite, pal::kAccent);

  drawSectionCard(c, RectF{248, 434, 248 + C, 656}, tx(Text::CompanyHeading, english),
                  tx(Text::CompanySubtitle, english));
  row(548, tx(Text::DeveloperLabel, english), product::kDeveloper, pal::kText);
  row(588, tx(Text::LocationLabel, english), product::kLocation, pal::kText);
  c.drawText(english != 0 ? product::kLegalNoticeEnglish : product::kLegalNoticeTurkish,
             RectF{248, 676, 248 + C, 696}, &formats_.small, pal::kTextMuted, Align::Leading);
}

}  // namespace quendix::ui
