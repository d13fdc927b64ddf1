// Page 4: unattended access with its password, and the session security settings.
#include "foundation/IpWhitelist.h"
#include "foundation/PasswordStrength.h"
#include "ui/HitIds.h"
#include "ui/PageCommon.h"
#include "ui/Palette.h"
#include "ui/Texts.h"
#include "ui/UIRenderer.h"
#include "ui/Utf8Text.h"

namespace quendix::ui {

using platform::draw::Align;
namespace pal = palette;

namespace {
// The room under the password field for why a weak password is not stored (two lines).
constexpr float kWeakNoteHeight = 40;
}  // namespace

void UIRenderer::drawSecurityPage(Canvas& c) {
  const float W = static_cast<float>(clientWidth);
  const CardColumn k = cardColumn(W);
  const float R = k.R;
  const float T = k.T;
  c.drawText(tx(Text::NavSecurity, english), RectF{248, 56, W - 28, 96}, &formats_.title,
             pal::kText, Align::Leading);

  const bool unattended = ui.unattendedEnabled;
  // A weak password is not taken as a new one (AppSettings keeps the stored one): say why.
  const PasswordWeakness weakness =
      unattended ? unattendedPasswordWeakness(ui.unattendedPassword, ownId) : PasswordWeakness::kNone;
  const bool weak = weakness != PasswordWeakness::kNone;
  const float h1 = (unattended ? 222 : 182) + (weak ? kWeakNoteHeight : 0);
  drawSectionCard(c, RectF{248, 112, 248 + k.cw, 112 + h1}, tx(Text::UnattendedHeading, english),
                  tx(Text::UnattendedSubtitle, english));
  addClickRect(drawToggleRow(c, 276, 226, k.iw, unattended, tx(Text::UnattendedAccess, english)),
               hit::kUnattendedEnabled);
  if (unattended) {
    c.drawText(tx(Text::AccessPassword, english), RectF{276, 266, T, 306}, &formats_.body,
               pal::kText, Align::Leading);
    const bool focused = focusedFieldId == hit::kUnattendedPasswordField;
    const RectF box{T, 269, R, 303};
    c.fillRoundedRect(box, 12, pal::kInput);
    c.strokeRoundedRect(box, 12, focused ? pal::kAccent : pal::kOutline, focused ? 2.0f : 1.0f);
    const RectF text{T + 14, 268, R - 14, 302};
    const std::string& password = ui.unattendedPassword;
    if (password.empty() && !focused) {
      c.drawText(tx(Text::SetPasswordPlaceholder, english), text, &formats_.body, pal::kTextMuted,
                 Align::Leading);
    } else {
      // The password itself never reaches the screen: one bullet per character.
      std::string bullets;
      for (size_t i = codePointCount(password); i > 0; --i) bullets += "\u2022";
      if (focused && selectAll && !password.empty()) {
        float w = c.textWidth(bullets, &formats_.body, text.width(), 34);
        c.fillRect(RectF{T + 14, 273, T + 14 + w + 2, 299}, pal::kAccent);
      }
      if (focused && !selectAll && caretVisible()) bullets += "|";
      c.drawText(bullets, text, &formats_.body, pal::kText, Align::Leading);
    }
    addTextFieldRect(box, hit::kUnattendedPasswordField);
    if (weak) {
      // Without the dictionary no password can be judged: blaming the user's would mislead.
      const Text note = weakness == PasswordWeakness::kNoDictionary
                            ? Text::UnattendedPasswordNoDictionary
                            : Text::UnattendedPasswordTooWeak;
      c.drawText(tx(note, english),
                 RectF{276, 309, R, 309 + kWeakNoteHeight}, &formats_.small, pal::kDanger,
                 Align::Leading);
    }
  }

  const float t2 = 112 + h1 + 20;
  drawSectionCard(c, RectF{248, t2, 248 + k.cw, t2 + 222},
                  tx(Text::SessionSecurityHeading, english),
                  tx(Text::SessionSecuritySubtitle, english));
  addClickRect(drawToggleRow(c, 276, t2 + 114, k.iw, ui.autoLockOnDisconnect,
                             tx(Text::LockOnDisconnect, english)),
               hit::kAutoLockOnDisconnect);
  c.drawText(tx(Text::IpWhitelist, english), RectF{276, t2 + 154, T, t2 + 194}, &formats_.body,
             pal::kText, Align::Leading);
  drawTextField(c, RectF{T, t2 + 157, R, t2 + 191}, "e.g. 192.168.1.0/24", ui.ipWhitelist,
                hit::kIpWhitelistField, focusedFieldId == hit::kIpWhitelistField);
  // An entry the host cannot read is named under the field, never passed over in silence.
  const IpWhitelist list = parseIpWhitelist(ui.ipWhitelist);
  if (!list.malformed.empty()) {
    c.drawText(std::string(tx(Text::IpWhitelistMalformed, english)) + malformedSummary(list, 3),
               RectF{T, t2 + 194, R, t2 + 214}, &formats_.small, pal::kDanger, Align::Leading);
  }
}

}  // namespace quendix::ui
