// The dialog shown while an outgoing connection is set up, with its password face.
#include <algorithm>

#include "ui/HitIds.h"
#include "ui/Palette.h"
#include "ui/Texts.h"
#include "ui/UIRenderer.h"
#include "ui/Utf8Text.h"

namespace quendix::ui {
namespace {

using platform::draw::Align;
using platform::draw::PointF;
namespace pal = palette;

constexpr int kConnectSeconds = 30;

}  // namespace

void UIRenderer::drawConnectingDialog(Canvas& c) {
  const float W = static_cast<float>(clientWidth);
  const float H = static_cast<float>(clientHeight);
  // The password face is 40 taller: its field adds 48 while the gap under the status text shrinks
  // from 20 to 12. Both faces leave 32 below the buttons.
  const float P = passwordPrompt ? 379 : 339;
  const float x0 = (W - 400) / 2;
  const float y0 = (H - P) / 2;
  const float l = x0 + 32;
  const float r = x0 + 368;

  int64_t elapsed = connectingStartedAt > 0 ? nowUnix() - connectingStartedAt : 0;
  // Twelve seconds after the start 18 remain, the fraction is 0.6 and the bar is about 202 of 336
  // wide. Without a start time the full 30 show. Reaching zero changes only the display; nothing
  // in this method ends the attempt.
  int remaining = static_cast<int>(std::max<int64_t>(0, kConnectSeconds - elapsed));
  float fraction = static_cast<float>(remaining) / kConnectSeconds;

  std::string historyName;
  // Takes the first record for this partner that has a computer name; records with an empty name
  // are passed over.
  for (const ConnectionRecord& record : connectionHistory.snapshot()) {
    if (record.partnerId == connectingPeerId && !record.computerName.empty()) {
      historyName = record.computerName;
      break;
    }
  }
  // Only an id of nine code points is grouped for display; one of another length is shown as it
  // stands.
  std::string formattedId =
      codePointCount(connectingPeerId) == 9 ? groupId(connectingPeerId) : connectingPeerId;

  c.fillRect(RectF{0, 0, W, H}, pal::kDim);
  RectF panel{x0, y0, x0 + 400, y0 + P};
  c.fillRoundedRect(panel, 16, pal::kCard);
  c.strokeRoundedRect(panel, 16, pal::kBorder, 1);

  auto avatar = partnerAvatars.find(connectingPeerId);
  if (avatar != partnerAvatars.end()) {
    EdgeColour colour = partnerAvatarColours[connectingPeerId];
    drawCircularBitmap(c, &avatar->second, x0 + 169, y0 + 32, 62, colour.colour, colour.inset);
  } else {
    c.fillEllipse(PointF{x0 + 200, y0 + 63}, 31, 31, pal::kAccent);
    // The initial comes from the history name or, without one, from the ungrouped id. An empty
    // source leaves the circle blank.
    const std::string& source = !historyName.empty() ? historyName : connectingPeerId;
    if (!source.empty()) {
      c.drawText(upperFirstCodePoint(source), RectF{x0 + 169, y0 + 32, x0 + 231, y0 + 94},
                 &formats_.heading, pal::kText, Align::Centre);
    }
  }
  c.drawText(!historyName.empty() ? historyName : formattedId, RectF{l, y0 + 110, r, y0 + 132},
             &formats_.heading, pal::kText, Align::Centre);
  c.drawText(tx(connectingEnded ? Text::CouldNotConnect : Text::Connecting, english),
             RectF{l, y0 + 139, r, y0 + 165}, &formats_.heading, pal::kText, Align::Centre);
  c.drawText(connectingText, RectF{l, y0 + 177, r, y0 + 197}, &formats_.small,
             wrongPassword || connectingError ? pal::kDanger : pal::kTextMuted, Align::Centre);

  // Starts from the lower edge of the status text, y0 + 197. From here on y moves down, and the
  // buttons are placed relative to it.
  float y = y0 + 177 + 20 + (passwordPrompt ? 12 : 20);
  if (connectingEnded) {
    // Over: the reason above and one Close where Cancel was.
    RectF close{x0 + 130, y + 50, x0 + 270, y + 90};
    // Close shares Cancel's id, so hover and click arrive under the same number in both states.
    const bool hovered = hoverId == hit::kCancelConnect;
    c.fillRoundedRect(close, 8, hovered ? pal::kAccentHover : pal::kAccent);
    c.drawText(tx(Text::Close, english), close, &formats_.body, pal::kText, Align::Centre);
    addClickRect(close, hit::kCancelConnect);
    // Returning here leaves out the password field, the countdown and the Connect button, so none
    // of them can be clicked once the attempt has ended.
    return;
  }
  if (passwordPrompt) {
    RectF box{x0 + 74, y, x0 + 326, y + 32};
    bool focused = focusedFieldId == hit::kPasswordField;
    c.fillRoundedRect(box, 6, pal::kCard);
    c.strokeRoundedRect(box, 6, focused ? pal::kAccent : pal::kOutline, 1);
    addTextFieldRect(box, hit::kPasswordField);
    RectF text{x0 + 82, y + 4, x0 + 318, y + 28};
    // An empty field that has the focus shows the caret instead of the hint.
    if (!passwordInput.empty() || focused) {
      // One bullet per code point; the password itself is never drawn.
      std::string bullets;
      // Counting code points rather than bytes gives "şif" three bullets, although it takes four
      // bytes in UTF-8.
      for (size_t i = 0, n = codePointCount(passwordInput); i < n; ++i) bullets += "\u2022";
      if (focused && caretVisible()) bullets += "|";
      c.drawText(bullets, text, &formats_.body, pal::kText, Align::Leading);
    } else {
      c.drawText(tx(Text::Password, english), text, &formats_.body, pal::kTextMuted,
                 Align::Leading);
    }
    y += 48;
  }
  c.fillRoundedRect(RectF{l, y, r, y + 4}, 2, pal::kBorder);
  bool urgent = remaining <= 5;
  // The bar's ends have a radius of 2, so it needs more than 4 of width. One second is worth 11.2,
  // so in whole seconds the bar disappears only at zero.
  if (fraction > 0 && 336 * fraction > 4) {
    c.fillRoundedRect(RectF{l, y, l + 336 * fraction, y + 4}, 2,
                      urgent ? pal::kDanger : pal::kAccent);
  }
  c.drawText(autoRejectText(remaining, english), RectF{l, y + 12, r, y + 30}, &formats_.small,
             urgent ? pal::kDanger : pal::kTextMuted, Align::Centre);

  // Cancel is centred when alone. With the password field it moves left to make a pair with
  // Connect, each 140 wide, 16 apart and 52 from the panel's edges.
  RectF cancel = passwordPrompt ? RectF{x0 + 52, y + 50, x0 + 192, y + 90}
                                : RectF{x0 + 130, y + 50, x0 + 270, y + 90};
  bool cancelHovered = hoverId == hit::kCancelConnect;
  c.fillRoundedRect(cancel, 8, cancelHovered ? pal::kDanger : pal::kCard);
  c.strokeRoundedRect(cancel, 8, pal::kDanger, 1.5f);
  c.drawText(tx(Text::Cancel, english), cancel, &formats_.body,
             cancelHovered ? pal::kText : pal::kDanger, Align::Centre);
  addClickRect(cancel, hit::kCancelConnect);
  if (passwordPrompt) {
    RectF submit{x0 + 208, y + 50, x0 + 348, y + 90};
    c.fillRoundedRect(submit, 8,
                      hoverId == hit::kSubmitPassword ? pal::kSuccessLight : pal::kSuccess);
    c.drawText(tx(Text::Connect, english), submit, &formats_.body, pal::kText, Align::Centre);
    addClickRect(submit, hit::kSubmitPassword);
  }
}

}  // namespace quendix::ui
