// Page 0: THIS DEVICE and REMOTE DEVICE cards, and the viewers connected to this computer.
#include <algorithm>
#include <cmath>
#include <cstdio>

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

// Paints the Dashboard in one top-to-bottom pass and registers click areas for the controls as it
// draws them, so what is on screen and what can be clicked come from the same coordinates.
// Everything below the title hangs from one scrolled origin, so a single offset moves the two
// cards, the session header and the rows together. Each session row turns one ActiveSession into
// an avatar, quality bars, a detail line from sessionDetailLine and five buttons whose ids carry
// the row index. The height reached by the last row is stored in dashboardScroll.content, and the
// scrollbar is then sized from it.
constexpr float kLeft = 248;
constexpr float kTop = 112;
constexpr float kCardHeight = 248;
constexpr float kCardGap = 24;
constexpr float kPadding = 28;
constexpr float kRowHeight = 76;
constexpr float kRowPitch = 84;
constexpr size_t kMaxRows = 10;

// Tiers 7 and up are green, 4 to 6 amber and the rest red. Zero also lands in the red branch, but
// the quality bars then colour none of their ten steps, so no red appears.
Colour tierColour(int n) {
  if (n >= 7) return pal::kSuccess;
  if (n >= 4) return pal::kWarning;
  return pal::kDanger;
}

}  // namespace

// "Direct - P7 - 12.5 Mbps - 23 ms - 00:05:12"
std::string sessionDetailLine(const ActiveSession& s, int tier, int64_t nowUnix, int english) {
  // The direct route, the default, is named in the language shown; others as reported.
  std::string line =
      s.route.empty() || s.route == "Direct" ? tx(Text::RouteDirect, english) : s.route;
  // A tier of 0 means there is no quality to show, so the part is left out with its separator. The
  // rate, delay and time below follow the same pattern, so an unknown value never leaves a
  // dangling dash.
  if (tier > 0) line += " - P" + std::to_string(tier);
  if (s.mbps > 0) {
    char buffer[64];
    double nearest = std::round(s.mbps);
    // A rate that one decimal would print with a trailing zero is shown whole: 12.96 lies 0.04
    // from 13 and gives "13 Mbps" instead of "13.0 Mbps", while 12.5 keeps its decimal.
    if (std::fabs(s.mbps - nearest) < 0.05) {
      std::snprintf(buffer, sizeof(buffer), "%.0f Mbps", nearest);
    } else {
      std::snprintf(buffer, sizeof(buffer), "%.1f Mbps", s.mbps);
    }
    line += " - ";
    line += buffer;
  }
  if (s.rttMs > 0) line += " - " + std::to_string(s.rttMs) + " ms";
  if (s.connectedAt > 0) {
    // The clamp keeps a start time later than nowUnix, as after a clock change, from printing
    // negative fields; it shows 00:00:00 instead.
    int64_t elapsed = std::max<int64_t>(0, nowUnix - s.connectedAt);
    char buffer[64];
    // Hours are not wrapped into days: 312 seconds give 00:05:12 and 90000 seconds give 25:00:00.
    std::snprintf(buffer, sizeof(buffer), "%02lld:%02lld:%02lld",
                  static_cast<long long>(elapsed / 3600),
                  static_cast<long long>((elapsed % 3600) / 60),
                  static_cast<long long>(elapsed % 60));
    line += " - ";
    line += buffer;
  }
  return line;
}

void UIRenderer::drawDashboardPage(Canvas& c) {
  const float W = static_cast<float>(clientWidth);
  const float H = static_cast<float>(clientHeight);
  const float R = W - 28;
  // With a window narrower than 376 the cards have no usable width, so nothing is drawn or
  // registered. The return has to stay ahead of pushClipRect, because the matching popClip is at
  // the very end.
  if (R - kLeft < 100) return;
  c.drawText(tx(Text::NavDashboard, english), RectF{kLeft, 56, R, 96}, &formats_.title, pal::kText,
             Align::Leading);
  // The title is drawn before this clip and at fixed coordinates, so it stays in place while the
  // content scrolls underneath the clip's upper edge.
  c.pushClipRect(RectF{246, kTop, W, H - 34});
  const float T = kTop - dashboardScroll.offset;
  // The two cards share the width left after the gap. A client width of 1100 gives R = 1072 and C
  // = (1072 - 248 - 24) / 2 = 400, so the cards span 248 to 648 and 672 to 1072.
  const float C = (R - kLeft - kCardGap) / 2;
  drawCard(c, RectF{kLeft, T, kLeft + C, T + kCardHeight});
  drawCard(c, RectF{kLeft + C + kCardGap, T, R, T + kCardHeight});

  // THIS DEVICE
  const float Z = kLeft + C - kPadding;
  if (profilePhoto) {
    // The 52-wide picture at (276, T + 28) covers the same circle as the placeholder below, whose
    // centre is (302, T + 54) and radius 26. Change both together.
    drawCircularBitmap(c, &*profilePhoto, 276, T + 28, 52, profilePhotoColour.colour,
                       profilePhotoColour.inset);
  } else {
    c.fillEllipse(PointF{302, T + 54}, 26, 26, pal::kInput);
    c.strokeEllipse(PointF{302, T + 54}, 26, 26, pal::kOutline, 1.5f);
    c.drawText("\uE77B", RectF{276, T + 28, 328, T + 80}, &formats_.icon, pal::kTextMuted,
               Align::Centre);
  }
  c.drawText(tx(Text::ThisDevice, english), RectF{342, T + 32, Z, T + 52}, &formats_.body,
             pal::kAccent, Align::Leading);
  // The name partners are given, as the Identity page's Display Name chooses it.
  const std::string deviceName = displayNameFor(ui, host_.computerName());
  c.drawText(deviceName, RectF{342, T + 54, Z, T + 82}, &formats_.heading, pal::kText,
             Align::Leading);
  c.fillRect(RectF{276, T + 92, Z, T + 93}, pal::kBorder);
  c.drawText(tx(Text::YourId, english), RectF{276, T + 110, Z, T + 130}, &formats_.body,
             pal::kTextSecondary, Align::Leading);
  // The box stops 70 short of the inner edge, which leaves a gap of 10 before the 60-wide copy
  // button. The Remote Device card uses the same split for its field and Connect button.
  RectF idBox{276, T + 136, Z - 70, T + 192};
  if (!ownId.empty()) {
    c.fillRoundedRect(idBox, 12, pal::kSuccess);
    c.drawText(groupId(ownId), RectF{292, T + 137, Z - 86, T + 193}, &formats_.idDisplay,
               pal::kText, Align::Centre);
  } else {
    c.fillRoundedRect(idBox, 12, pal::kInput);
    c.strokeRoundedRect(idBox, 12, pal::kOutline, 1);
    c.drawText("...", RectF{292, T + 137, Z - 86, T + 193}, &formats_.idDisplay, pal::kTextMuted,
               Align::Centre);
  }
  RectF copy{Z - 60, T + 136, Z, T + 192};
  RectF copyGlyph{Z - 60, T + 140, Z, T + 168};
  RectF copyCaption{Z - 60, T + 162, Z, T + 192};
  // The confirmation lasts until the steady clock reaches idCopiedUntil, so changing the wall
  // clock does not affect it. It goes away with the first repaint after that moment.
  if (clock_.steadyNs() < idCopiedUntil) {
    c.fillRoundedRect(copy, 12, pal::kSuccess);
    c.drawText("\uE73E", copyGlyph, &formats_.icon, pal::kText, Align::Centre);
    c.drawText(tx(Text::Copied, english), copyCaption, &formats_.small, pal::kText, Align::Centre);
  } else {
    bool hovered = hoverId == hit::kCopyOwnId;
    c.fillRoundedRect(copy, 12, hovered ? pal::kHover : pal::kCard);
    c.strokeRoundedRect(copy, 12, pal::kBorder, 1);
    Colour ink = hovered ? pal::kText : pal::kTextSecondary;
    c.drawText("\uE8C8", copyGlyph, &formats_.icon, ink, Align::Centre);
    c.drawText(tx(Text::Copy, english), copyCaption, &formats_.small, ink, Align::Centre);
  }
  // Registered in both looks, so the button can be pressed again while it still says Copied.
  addClickRect(copy, hit::kCopyOwnId);
  // A warning outranks the rest. Otherwise the text is green when connected is set or an ID is
  // already known, and grey before that.
  const Colour statusColour = statusTextWarning             ? pal::kWarning
                              : connected || !ownId.empty() ? pal::kSuccess
                                                            : pal::kTextSecondary;
  c.drawText(statusText, RectF{276, T + 206, Z, T + 228}, &formats_.body, statusColour,
             Align::Centre);

  // REMOTE DEVICE
  const float X = kLeft + C + kCardGap + kPadding;
  // X is already one padding inside the card, so taking off two paddings from X + C ends 28 before
  // the card's right edge. With the widths above, X is 700 and Q is 1044.
  const float Q = X + C - 56;
  c.drawText(tx(Text::RemoteDevice, english), RectF{X, T + 32, Q, T + 52}, &formats_.body,
             pal::kAccent, Align::Leading);
  c.drawText(tx(Text::ConnectRemotely, english), RectF{X, T + 54, Q, T + 82}, &formats_.heading,
             pal::kText, Align::Leading);
  c.fillRect(RectF{X, T + 92, Q, T + 93}, pal::kBorder);
  c.drawText(tx(Text::RemoteId, english), RectF{X, T + 110, Q, T + 130}, &formats_.body,
             pal::kTextSecondary, Align::Leading);
  RectF field{X, T + 136, Q - 70, T + 192};
  bool focused = focusedFieldId == hit::kPartnerIdField;
  c.fillRoundedRect(field, 12, pal::kInput);
  if (focused) {
    c.strokeRoundedRect(field, 12, pal::kAccent, 2);
  } else {
    c.strokeRoundedRect(field, 12, pal::kOutline, 1);
  }
  RectF fieldText{X + 16, T + 137, Q - 86, T + 193};
  // Focus alone switches from the sample digits to the real input, so the caret has an empty field
  // to blink in before the first key is typed.
  if (!remoteIdInput.empty() || focused) {
    std::string shown = groupId(remoteIdInput);
    // The caret is appended to the local display string, so it never becomes part of
    // remoteIdInput.
    if (focused && caretVisible()) shown += "|";
    c.drawText(shown, fieldText, &formats_.idDisplay, pal::kText, Align::Centre);
  } else {
    c.drawText("000 000 000", fieldText, &formats_.idDisplay, pal::kTextMuted, Align::Centre);
  }
  addTextFieldRect(field, hit::kPartnerIdField);
  RectF connect{Q - 60, T + 136, Q, T + 192};
  c.fillRoundedRect(connect, 12, hoverId == hit::kConnect ? pal::kSuccessLight : pal::kSuccess);
  c.drawText("\uE72A", RectF{Q - 60, T + 140, Q, T + 168}, &formats_.icon, pal::kText,
             Align::Centre);
  c.drawText(tx(Text::Connect, english), RectF{Q - 60, T + 162, Q, T + 192}, &formats_.small,
             pal::kText, Align::Centre);
  addClickRect(connect, hit::kConnect);
  if (!statusMessage.empty()) {
    // Kinds 1, 2 and 3 have their own colour; another value is not an error and falls back to the
    // muted one.
    Colour colour = statusMessageKind == 1   ? pal::kSuccess
                    : statusMessageKind == 2 ? pal::kDanger
                    : statusMessageKind == 3 ? pal::kAccent
                                             : pal::kTextMuted;
    c.drawText(statusMessage, RectF{X, T + 206, Q, T + 228}, &formats_.body, colour,
               Align::Centre);
  }

  // ACTIVE SESSIONS
  c.drawText(activeSessionsHeader(activeSessions.size(), english),
             RectF{kLeft, T + 276, R, T + 300}, &formats_.body, pal::kTextSecondary,
             Align::Leading);
  if (inputBlockEscaped) {
    // The host user ended the viewers' input blocking with the escape chord; until this is
    // pressed the service refuses it from every viewer.
    const char* label = tx(Text::AllowInputBlockAgain, english);
    // The button grows leftwards from R to fit its translated label plus 20 on each side, and the
    // cap keeps it from passing the left edge of the column.
    const float width = std::min(R - kLeft, measureTextWidth(c, label, &formats_.body) + 40);
    drawButton(c, RectF{R - width, T + 268, R, T + 304}, label, true, hit::kAllowInputBlock);
  }
  float y = T + 308;
  float contentEnd = 0;
  if (activeSessions.empty()) {
    c.drawText(tx(Text::NoActiveSessions, english), RectF{kLeft, y, R, y + 50}, &formats_.body,
               pal::kTextMuted, Align::Leading);
    contentEnd = y + 50;
  } else {
    // Read once for the whole list, so the durations in all rows are measured from the same
    // moment.
    const int64_t now = nowUnix();
    // The header above gets the full session count, but rows stop at ten because the ids reserve
    // ten places per action. An eleventh row's disconnect id would be 470 + 10 = 480, which is the
    // first row's input toggle.
    size_t rows = std::min(activeSessions.size(), kMaxRows);
    for (size_t i = 0; i < rows; ++i) {
      const ActiveSession& s = activeSessions[i];
      const int index = static_cast<int>(i);
      drawCard(c, RectF{kLeft, y, R, y + kRowHeight});
      if (s.avatarBitmap) {
        drawCircularBitmap(c, &*s.avatarBitmap, 270, y + 12, 52, s.avatarColour.colour,
                           s.avatarColour.inset);
      } else {
        // Without a picture the circle also tells whether this viewer may control input: accent
        // when allowed, the plain field colour when not.
        c.fillEllipse(PointF{296, y + 38}, 26, 26, s.inputControl ? pal::kAccent : pal::kInput);
        std::string initial = s.viewerName.empty() ? "V" : upperFirstCodePoint(s.viewerName);
        c.drawText(initial, RectF{270, y + 12, 322, y + 64}, &formats_.body, pal::kText,
                   Align::Centre);
        c.strokeEllipse(PointF{296, y + 38}, 26, 26, pal::kTextMuted, 1.5f);
      }
      // A reported tier wins. When it is 0 the profile name is rated instead, and with neither the
      // result is 0, which leaves the bars empty and drops the "P" part of the detail line.
      int n = s.tier != 0 ? s.tier : (!s.profileName.empty() ? routeQuality(s.profileName) : 0);
      Colour bar = tierColour(n);
      // Ten steps rise from 1.6 to 16 high on a common baseline at y + 46. For n = 5 the first
      // five are amber and the other five keep the empty colour.
      for (int k = 0; k < 10; ++k) {
        float left = 337.0f + 3.0f * k;
        float height = 1.6f * (k + 1);
        c.fillRoundedRect(RectF{left, y + 46 - height, left + 2, y + 46}, 1,
                          k < n ? bar : pal::kInput);
      }
      c.drawText(s.viewerName, RectF{378, y + 17, R - 250, y + 37}, &formats_.heading, pal::kText,
                 Align::Leading);
      c.drawText(sessionDetailLine(s, n, now, english), RectF{378, y + 39, R - 250, y + 57},
                 &formats_.small, pal::kTextMuted, Align::Leading);
      struct Control {
        float x;
        int id;
        Colour state;
        const char* glyph;
      };
      // Positions count back from the right edge. Disconnect stands 14 away from its neighbour
      // while the others are 6 apart. Green means the viewer has the feature: video and audio are
      // stored as paused and muted, so their tests run the other way round from input and file
      // transfer.
      const Control controls[5] = {
          {R - 64, hit::kDisconnectViewerFirst + index, pal::kDanger, "\uE7E8"},
          {R - 114, hit::kToggleFileTransferFirst + index,
           s.fileTransferAllowed ? pal::kSuccess : pal::kDanger, "\uE8B7"},
          {R - 156, hit::kToggleVideoFirst + index, s.videoPaused ? pal::kDanger : pal::kSuccess,
           s.videoPaused ? "\uED1A" : "\uE7B3"},
          {R - 198, hit::kToggleInputFirst + index, s.inputControl ? pal::kSuccess : pal::kDanger,
           "\uE8B0"},
          {R - 240, hit::kToggleAudioFirst + index, s.audioMuted ? pal::kDanger : pal::kSuccess,
           s.audioMuted ? "\uE74F" : "\uE767"},
      };
      for (int b = 0; b < 5; ++b) {
        const Control& control = controls[b];
        RectF square{control.x, y + 20, control.x + 36, y + 56};
        bool hovered = hoverId == control.id;
        // Disconnect must remain first in the array, as it is picked out by position. It is an
        // action and not a state, so it is always solid red and ignores hovering.
        if (b == 0) {
          c.fillRoundedRect(square, 8, pal::kDanger);
          c.drawText(control.glyph, square, &formats_.iconSmall, pal::kText, Align::Centre);
        } else {
          c.fillRoundedRect(square, 8, hovered ? control.state : pal::kCard);
          c.strokeRoundedRect(square, 8, control.state, 1.5f);
          c.drawText(control.glyph, square, &formats_.iconSmall,
                     hovered ? pal::kText : control.state, Align::Centre);
        }
        addClickRect(square, control.id);
      }
      y += kRowPitch;
    }
    contentEnd = y;
  }
  // Subtracting the scrolled origin cancels the offset, so the height is the same wherever the
  // page is scrolled to. Three sessions give 308 + 3 * 84 = 560.
  dashboardScroll.content = contentEnd - T;

  const float V = (H - 34) - kTop;
  const float D = dashboardScroll.content;
  if (D > V) {
    c.fillRoundedRect(RectF{W - 10, kTop, W - 4, H - 34}, 3, pal::kBorder);
    // The thumb takes the visible share of the track but never less than 30, so it can still be
    // grabbed on a long page. For V = 500 and D = 1000 it is 250 high.
    float thumb = std::max(30.0f, V * V / D);
    // Dividing by D - V is fine here because D > V was just tested. At the full offset of D - V
    // the thumb's lower end meets the end of the track.
    float top = kTop + (V - thumb) * dashboardScroll.offset / (D - V);
    c.fillRoundedRect(RectF{W - 10, top, W - 4, top + thumb}, 3,
                      scrollDrag ? pal::kAccent : pal::kTextMuted);
    // The grab area is 16 wide, against 6 for the painted bar, and still ends short of the cards,
    // which stop at W - 28.
    addHitRect(RectF{W - 16, kTop, W, H - 34}, hit::kThumbDashboard);
  }
  c.popClip();
}

}  // namespace quendix::ui
