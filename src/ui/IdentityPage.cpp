// Page 6: the profile photo and how this computer is named to partners.
#include "ui/HitIds.h"
#include "ui/PageCommon.h"
#include "ui/Palette.h"
#include "ui/Texts.h"
#include "ui/UIRenderer.h"

namespace quendix::ui {

// Chooses the name shown to partners and draws the page where it and the profile photo are set.
// The nickname counts only in mode 1 and when it is not empty; otherwise the computer name is
// used, so a blank nickname does not produce a blank name. The Dashboard calls the same function,
// which keeps its device card in step with these settings. The page itself works at fixed heights
// without scrolling and takes its horizontal positions from cardColumn.
std::string displayNameFor(const SettingsData& settings, const std::string& computerName) {
  if (settings.displayNameMode == 1 && !settings.nickname.empty()) return settings.nickname;
  return computerName;
}

using platform::draw::Align;
using platform::draw::PointF;
namespace pal = palette;

void UIRenderer::drawIdentityPage(Canvas& c) {
  const float W = static_cast<float>(clientWidth);
  // The card is capped at 720 wide. For a window of 1000 the inner area runs from 276 to 940, the
  // value column starts at 508.4 and the centre is 608.
  const CardColumn k = cardColumn(W);
  const float R = k.R;
  const float T = k.T;
  const float cx = k.cx;
  c.drawText(tx(Text::NavIdentity, english), RectF{248, 56, W - 28, 96}, &formats_.title,
             pal::kText, Align::Leading);
  drawSectionCard(c, RectF{248, 112, 248 + k.cw, 537}, tx(Text::ProfileHeading, english),
                  tx(Text::ProfileSubtitle, english));

  // The accent ring is drawn with or without a photo. Its radius of 44 leaves a thin gap around
  // the picture, whose radius is 40.
  c.strokeEllipse(PointF{cx, 281}, 44, 44, pal::kAccent, 2.5f);
  if (profilePhoto) {
    // The top left corner (cx - 40, 241) and size 80 put the picture's centre at (cx, 281), the
    // centre of the ring and of the placeholder.
    drawCircularBitmap(c, &*profilePhoto, cx - 40, 241, 80, profilePhotoColour.colour,
                       profilePhotoColour.inset);
  } else {
    c.fillEllipse(PointF{cx, 281}, 40, 40, pal::kInput);
    c.strokeEllipse(PointF{cx, 281}, 40, 40, pal::kOutline, 2);
    c.drawText("\uE77B", RectF{cx - 40, 241, cx + 40, 321}, &formats_.icon, pal::kTextMuted,
               Align::Centre);
  }

  // Both buttons are 110 wide and stand 5 to either side of the centre line.
  const RectF change{cx - 115, 364, cx - 5, 394};
  c.fillRoundedRect(change, 8,
                    hoverId == hit::kChooseProfilePicture ? pal::kAccentHover : pal::kAccent);
  c.drawText(tx(Text::ChangePhoto, english), change, &formats_.small, pal::kText, Align::Centre);
  addClickRect(change, hit::kChooseProfilePicture);
  const RectF remove{cx + 5, 364, cx + 115, 394};
  const bool removeHover = hoverId == hit::kRemoveProfilePicture;
  c.fillRoundedRect(remove, 8, removeHover ? pal::kHover : pal::kCard);
  c.strokeRoundedRect(remove, 8, pal::kBorder, 1);
  c.drawText(tx(Text::RemovePhoto, english), remove, &formats_.small,
             removeHover ? pal::kText : pal::kTextSecondary, Align::Centre);
  addClickRect(remove, hit::kRemoveProfilePicture);
  // The message fits in the space between the buttons, which end at 394, and the first row at 429,
  // so nothing moves when it appears.
  if (profilePhotoRefused) {
    c.drawText(tx(Text::NotAPicture, english), RectF{276, 398, R, 422}, &formats_.small,
               pal::kDanger, Align::Centre);
  }

  // Only 0 and 1 are modes; a larger stored value falls back to the computer name.
  if (ui.displayNameMode > 1) ui.displayNameMode = 0;
  // Read after the correction above, so the dropdown, the row label and the field below agree on
  // one mode.
  const bool nickname = ui.displayNameMode == 1;
  c.drawText(tx(Text::DisplayName, english), RectF{276, 429, T, 469}, &formats_.body, pal::kText,
             Align::Leading);
  drawDropdownField(c, RectF{T, 432, R, 466},
                    tx(nickname ? Text::Nickname : Text::ComputerName, english),
                    hit::kDisplayNameModeDropdown);
  c.drawText(tx(nickname ? Text::Nickname : Text::ComputerName, english), RectF{276, 469, T, 509},
             &formats_.body, pal::kText, Align::Leading);
  // Mode 1 offers an editable field. An empty nickname is still shown as such here, although
  // displayNameFor then falls back to the computer name.
  if (nickname) {
    drawTextField(c, RectF{T, 472, R, 506}, tx(Text::NicknamePlaceholder, english), ui.nickname,
                  hit::kNicknameField, focusedFieldId == hit::kNicknameField);
  } else {
    // This box looks like a text field but registers no hit area, so the computer name can be read
    // and not edited.
    const RectF box{T, 472, R, 506};
    c.fillRoundedRect(box, 12, pal::kInput);
    c.strokeRoundedRect(box, 12, pal::kOutline, 1);
    c.drawText(host_.computerName(), RectF{T + 14, 472, R - 14, 506}, &formats_.body,
               pal::kTextMuted, Align::Leading);
  }
  // The service announces the name it read at its start.
  c.drawText(tx(Text::DisplayNameAfterServiceRestart, english), RectF{248, 549, 248 + k.cw, 569},
             &formats_.small, pal::kTextMuted, Align::Leading);
}

}  // namespace quendix::ui
