// Page 8: the updater's state with its main button, and the beta-channel switch.
#include <algorithm>

#include "ui/HitIds.h"
#include "ui/PageCommon.h"
#include "ui/Palette.h"
#include "ui/ProductInfo.h"
#include "ui/Texts.h"
#include "ui/UIRenderer.h"

namespace quendix::ui {

using platform::draw::Align;
using platform::draw::PointF;
namespace pal = palette;

namespace {

// The numbers are compared with the plain integer updateState, so they must match the values that
// are stored there. A number outside this list reaches the default branch of the switch.
enum UpdateState {
  kIdle = 0,
  kChecking = 1,
  kAvailable = 2,
  kDownloading = 3,
  kDownloaded = 4,
  kInstalling = 5,
  kFailed = 6,
  kUpToDate = 7,
};

}  // namespace

// Draws both cards from top to bottom. The first card's height depends on the state and the second
// card is placed from that height, so the height has to be settled before anything below it. Click
// areas are registered as part of the drawing, so a control that is not drawn in a state adds no
// click area either.
void UIRenderer::drawUpdatesPage(Canvas& c) {
  const float W = static_cast<float>(clientWidth);
  const CardColumn k = cardColumn(W);
  const float R = k.R;
  const float cx = k.cx;
  const int state = updateState;
  c.drawText(tx(Text::NavUpdates, english), RectF{248, 56, W - 28, 96}, &formats_.title, pal::kText,
             Align::Leading);
  // The card grows with its content. With release notes the button spans 386 to 426 and the card,
  // 342 high from 112, ends at 454. In the other states a button ends at 398, inside a card that
  // ends at 426.
  const float h = state == kAvailable ? 342 : state == kDownloading ? 326 : 314;
  drawSectionCard(c, RectF{248, 112, 248 + k.cw, 112 + h}, tx(Text::CurrentVersionHeading, english),
                  tx(Text::CheckSoftwareUpdates, english));

  const RectF headlineRect{276, 290, R, 314};
  const RectF secondRect{276, 314, R, 334};
  const RectF glyphRect{cx - 24, 226, cx + 24, 274};
  // Without a glyph the later ellipses cover the earlier ones: radius 24 in the given colour, 18
  // in the card colour, then 12 in the accent colour. That leaves a ring 6 wide around a dot, so
  // the order matters.
  auto icon = [&](Colour circle, const char* glyph) {
    c.fillEllipse(PointF{cx, 250}, 24, 24, circle);
    if (glyph != nullptr) {
      c.drawText(glyph, glyphRect, &formats_.icon, pal::kText, Align::Centre);
    } else {
      c.fillEllipse(PointF{cx, 250}, 18, 18, pal::kCard);
      c.fillEllipse(PointF{cx, 250}, 12, 12, pal::kAccent);
    }
  };
  auto headline = [&](const std::string& text, Colour colour) {
    c.drawText(text, headlineRect, &formats_.heading, colour, Align::Centre);
  };
  // The same hit id serves whichever label is shown, so a click tells only that the update button
  // was pressed; the action has to follow from the state.
  auto button = [&](Text label, float y) {
    drawButton(c, RectF{cx - 110, y, cx + 110, y + 40}, tx(label, english), true, hit::kUpdate);
  };
  const std::string version = "v" + updateVersion;
  switch (state) {
    case kIdle:
    case kChecking:
      icon(pal::kAccent, nullptr);
      headline(tx(Text::CheckingForUpdates, english), pal::kText);
      // A running check looks the same but has no button, so this page offers no second start
      // while one is under way.
      if (state == kIdle) button(Text::CheckForUpdates, 358);
      break;
    case kAvailable:
      icon(pal::kAccent, "\uE896");
      headline(tx(Text::NewVersionAvailable, english), pal::kText);
      c.drawText(version, secondRect, &formats_.body, pal::kTextSecondary, Align::Centre);
      if (!updateNotes.empty()) {
        c.drawText(updateNotes, RectF{276, 334, R, 354}, &formats_.small, pal::kTextMuted,
                   Align::Centre);
      }
      // The notes line occupies 334 to 354. With notes the button moves down from 358 to 386,
      // which is what the taller card makes room for.
      button(Text::UpdateNow, updateNotes.empty() ? 358 : 386);
      break;
    case kDownloading: {
      icon(pal::kAccent, "\uE118");
      // The percent sign stands before the number in either language.
      headline(std::string(tx(Text::Downloading, english)) + " %" + std::to_string(updateProgress),
               pal::kText);
      c.drawText(version, secondRect, &formats_.body, pal::kTextSecondary, Align::Centre);
      // The track takes 60% of the inner width and is centred in it: for an inner width of 500 it
      // is 300 wide and starts at 376.
      const float P = 0.6f * k.iw;
      const float a = 276 + (k.iw - P) / 2;
      c.fillRoundedRect(RectF{a, 342, a + P, 348}, 3, pal::kOutline);
      // A progress above 100 would run past the track: the fill stops at its end.
      const float fill = std::min(P, static_cast<float>(updateProgress) * P / 100);
      // Zero or negative progress leaves the bare track. On a track 300 wide, a progress of 50
      // fills 150.
      if (fill > 0) c.fillRoundedRect(RectF{a, 342, a + fill, 348}, 3, pal::kAccent);
      break;
    }
    // A finished download and a running installation look alike, and neither offers a button.
    case kDownloaded:
    case kInstalling:
      icon(pal::kAccent, "\uE117");
      headline(tx(Text::InstallingUpdate, english), pal::kText);
      break;
    case kFailed:
      // Only the look-up failed: nothing was updated, so nothing is reported as failing.
      if (isUpdateCheckError(updateError)) {
        icon(pal::kAccent, nullptr);
        headline(tx(Text::UpdateCheckFailed, english), pal::kText);
        c.drawText(updateErrorText(updateError, english), secondRect, &formats_.small,
                   pal::kTextMuted, Align::Centre);
        button(Text::CheckForUpdates, 358);
        break;
      }
      icon(pal::kDanger, "\uE711");
      headline(tx(Text::UpdateFailed, english), pal::kDanger);
      // An error without text leaves the second line blank; the retry button is drawn all the
      // same.
      if (!updateError.empty()) {
        c.drawText(updateErrorText(updateError, english), secondRect, &formats_.small, pal::kTextMuted, Align::Centre);
      }
      button(Text::TryAgain, 358);
      break;
    case kUpToDate:
      icon(pal::kSuccess, "\uE73E");
      headline(tx(Text::UpToDate, english), pal::kText);
      c.drawText(
          std::string("Quendix ") + product::kVersionShort + tx(Text::LatestVersionSuffix, english),
          secondRect, &formats_.body, pal::kTextSecondary, Align::Centre);
      button(Text::CheckForUpdates, 358);
      break;
    // An unknown state leaves the first card with its headings only; the settings card is still
    // drawn.
    default:
      break;
  }

  // The second card keeps a gap of 20 below the first: it starts at 446 when idle and at 474 when
  // an update is available.
  const float t2 = 112 + h + 20;
  drawSectionCard(c, RectF{248, t2, 248 + k.cw, t2 + 182}, tx(Text::UpdateSettingsHeading, english),
                  tx(Text::UpdateSettingsSubtitle, english));
  // The row's returned rectangle becomes its click area, so the two cannot drift apart.
  addClickRect(
      drawToggleRow(c, 276, t2 + 114, k.iw, ui.betaChannel, tx(Text::BetaUpdates, english)),
      hit::kBetaChannel);
}

}  // namespace quendix::ui
