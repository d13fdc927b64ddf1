// Page 5: connection, display, input, general and recording settings in one scrolled column.
#include "ui/HitIds.h"
#include "ui/PageCommon.h"
#include "ui/Palette.h"
#include "ui/ProductInfo.h"
#include "ui/Texts.h"
#include "ui/UIRenderer.h"

namespace quendix::ui {

using platform::draw::Align;
namespace pal = palette;

namespace {
// The last card starts at 1208 and is 298 high, ending at 1506; 20 px of margin make 1526. It is
// not computed, so adding a row or card means changing it by hand, or the end of the page cannot
// be scrolled to.
constexpr float kContentHeight = 1526;
}  // namespace

// Lays out five cards at fixed distances from y0, which moves up with the scroll offset. The
// lambdas draw one kind of control each and leave out those outside the band. Each card's top is
// the previous top plus its height plus 20, such as 242 + 302 + 20 = 564, so making one card
// taller means moving all those after it.
void UIRenderer::drawSettingsPage(Canvas& c) {
  const float W = static_cast<float>(clientWidth);
  const float H = static_cast<float>(clientHeight);
  const CardColumn k = cardColumn(W);
  const float R = k.R;
  const float iw = k.iw;
  const float bandTop = 112;
  const float bandBottom = H - 34;
  c.drawText(tx(Text::NavSettings, english), RectF{248, 56, W - 28, 96}, &formats_.title,
             pal::kText, Align::Leading);
  c.pushClipRect(RectF{246, bandTop, W, bandBottom});
  // With offset 0 the first card starts at the top of the band; scrolling by 100 puts it at 12,
  // where the clip cuts it.
  const float y0 = 112 - settingsScroll.offset;

  // A control wholly outside the visible band is neither drawn nor clickable.
  auto visible = [&](const RectF& r) { return r.bottom >= bandTop && r.top <= bandBottom; };
  auto card = [&](float top, float height, Text title, Text subtitle) {
    drawSectionCard(c, RectF{248, top, 248 + k.cw, top + height}, tx(title, english),
                    tx(subtitle, english));
  };
  // Labels have no visibility test: they register nothing to click, so the clip alone is enough.
  auto label = [&](Text text, float y, float width) {
    c.drawText(tx(text, english), RectF{276, y, 276 + width, y + 40}, &formats_.body, pal::kText,
               Align::Leading);
  };
  auto field = [&](const RectF& r, const char* placeholder, const std::string& value, int id) {
    if (visible(r)) drawTextField(c, r, placeholder, value, id, focusedFieldId == id);
  };
  auto toggle = [&](float y, Text text, bool on, int id) {
    // Tests only the middle 24 px of the 40 px row. The label may still reach into the band when
    // that part is outside, so it is drawn alone, without a click area.
    if (!visible(RectF{276, y + 8, R, y + 32})) {
      label(text, y, iw - 100);
      return;
    }
    // The clickable area is the rectangle drawToggleRow returns, so it follows whatever that
    // function lays out.
    addClickRect(drawToggleRow(c, 276, y, iw, on, tx(text, english)), id);
  };
  auto dropdown = [&](const RectF& r, const std::string& value, int id) {
    if (visible(r)) drawDropdownField(c, r, value, id);
  };
  auto iconButton = [&](const RectF& r, const char* glyph, int id) {
    if (visible(r)) drawIconButton(c, r, glyph, id);
  };

  // Connection
  float top = y0;
  card(top, 222, Text::ConnectionHeading, Text::ConnectionSubtitle);
  // Labels take the first 20% of the inner width and the fields the other 80%, S. Of S the host
  // gets 72%, then comes a 5% gap, and the port starts at 77%. With iw = 500, L is 376, S is 400,
  // the host ends at 664 and the port starts at 684.
  const float L = 276 + 0.2f * iw;
  const float S = 0.8f * iw;
  // Row 0 is the server, row 1 the proxy; both use the same geometry.
  for (int row = 0; row < 2; ++row) {
    const float y = top + 114 + 40 * row;
    if (row == 0) {
      label(Text::ServerLabel, y, 0.2f * iw);
    } else {
      c.drawText("Proxy", RectF{276, y, L, y + 40}, &formats_.body, pal::kText, Align::Leading);
    }
    const RectF host{L, y + 3, L + 0.72f * S, y + 37};
    const RectF port{L + 0.77f * S, y + 3, R, y + 37};
    if (row == 0) {
      field(host, tx(Text::ServerPlaceholder, english), ui.serverHost, hit::kServerHostField);
      field(port, "Port", ui.serverPort, hit::kServerPortField);
    } else {
      field(host, tx(Text::ProxyHostPlaceholder, english), ui.proxyHost, hit::kProxyHostField);
      field(port, "Port", ui.proxyPort, hit::kProxyPortField);
    }
  }

  // Display
  top = y0 + 242;
  // The height is 114 px down to the first row, 40 for each row and 28 below: 114 + 4 × 40 + 28 =
  // 302. The connection, input and general cards follow the same sum.
  card(top, 302, Text::DisplayHeading, Text::DisplaySubtitle);
  toggle(top + 114, Text::ShowRemoteCursor, ui.showRemoteCursor, hit::kShowRemoteCursor);
  toggle(top + 154, Text::MatchRemoteResolution, ui.matchRemoteResolution,
         hit::kMatchRemoteResolution);
  toggle(top + 194, Text::MultiMonitorWindows, ui.multiMonitorSeparate, hit::kMultiMonitor);
  toggle(top + 234, Text::AllowResolutionChange, ui.allowRemoteResolutionChange,
         hit::kAllowResolutionChange);

  // Input
  top = y0 + 564;
  card(top, 342, Text::InputHeading, Text::InputSubtitle);
  toggle(top + 114, Text::ClipboardSync, ui.clipboardSync, hit::kClipboardSync);
  toggle(top + 154, Text::BlockRemoteInput, ui.blockRemoteInput, hit::kBlockRemoteInput);
  toggle(top + 194, Text::BlankRemoteScreen, ui.blankScreenDuringSession, hit::kBlankScreen);
  toggle(top + 234, Text::ReceiveRemoteAudio, ui.audioStreaming, hit::kAudioStreaming);
  // Left edge shared by the dropdowns here and in the two cards below; their labels get the same
  // 35%.
  const float dropLeft = 276 + 0.35f * iw;
  float y = top + 274;
  label(Text::KeyboardMode, y, 0.35f * iw);
  // Mode 0 shows the translate text; any other value shows the key combinations text.
  dropdown(RectF{dropLeft, y + 3, R, y + 37},
           tx(ui.keyboardMode == 0 ? Text::TranslateKeys : Text::SendKeyCombinations, english),
           hit::kKeyboardModeDropdown);

  // General
  top = y0 + 926;
  card(top, 262, Text::GeneralHeading, Text::GeneralSubtitle);
  y = top + 114;
  label(Text::Language, y, 0.35f * iw);
  dropdown(RectF{dropLeft, y + 3, R, y + 37}, english == 1 ? "English" : "Türkçe",
           hit::kLanguageDropdown);
  toggle(top + 154, Text::LaunchAtStartup, ui.startWithWindows, hit::kStartWithSystem);
  y = top + 194;
  label(Text::LoggingLevel, y, 0.35f * iw);
  // Levels outside 0..2 show the nearest end: below 0 "Off", above 2 "Verbose".
  const Text level = ui.loggingLevel <= 0   ? Text::LogOff
                     : ui.loggingLevel == 1 ? Text::LogBasic
                                            : Text::LogVerbose;
  // Ends at R - 96 to leave room for two 42 px buttons, with 6 px before each.
  dropdown(RectF{dropLeft, y + 3, R - 96, y + 37}, tx(level, english), hit::kLoggingLevelDropdown);
  iconButton(RectF{R - 90, y + 3, R - 48, y + 37}, "\uE897", hit::kReportProblem);
  iconButton(RectF{R - 42, y + 3, R, y + 37}, "\uE838", hit::kOpenLogs);

  // Recording
  top = y0 + 1208;
  card(top, 298, Text::RecordingHeading, Text::RecordingSubtitle);
  toggle(top + 114, Text::AutoRecordSessions, ui.autoRecordSessions, hit::kAutoRecord);
  // Sessions are recorded only into a folder set here; the placeholder is no folder.
  if (ui.autoRecordSessions && ui.recordingSavePath.empty()) {
    // Lies in the toggle's own row, between the label's share and the last 54 px, which are left
    // free for the switch.
    const RectF note{276 + 0.35f * iw, top + 114, R - 54, top + 154};
    if (visible(note)) {
      c.drawText(tx(Text::NoSavePathNothingRecorded, english), note, &formats_.small, pal::kWarning,
                 Align::Trailing);
    }
  }
  y = top + 154;
  label(Text::SavePath, y, 0.2f * iw);
  field(RectF{276 + 0.2f * iw, y + 3, R - 48, y + 37}, product::kRecordingPathPlaceholder,
        ui.recordingSavePath, hit::kRecordingPathField);
  iconButton(RectF{R - 40, y + 3, R, y + 37}, "\uE838", hit::kRecordingFolder);
  y = top + 194;
  label(Text::DisplayLabel, y, 0.35f * iw);
  // Has to run before the loop below, which looks the chosen display up in displayChoices.
  refreshDisplayChoices();
  std::string displayText = tx(Text::PrimaryMonitorDefault, english);
  // A negative index means the primary monitor. An index no longer in the list shows the same
  // default text, but the stored setting is left as it is.
  if (ui.recordingDisplayIndex >= 0) {
    for (const DisplayChoice& display : displayChoices) {
      if (display.index == ui.recordingDisplayIndex) {
        displayText = displayChoiceText(display);
        break;
      }
    }
  }
  dropdown(RectF{dropLeft, y + 3, R, y + 37}, displayText, hit::kRecordingDisplayDropdown);
  c.drawText("Format: MP4", RectF{276, top + 250, R, top + 270}, &formats_.small, pal::kTextMuted,
             Align::Leading);

  // Set before drawScrollbar, which is handed this scroll state.
  settingsScroll.content = kContentHeight;
  drawScrollbar(c, settingsScroll, bandTop, bandBottom, 30, hit::kThumbSettings);
  // The scrollbar is drawn before this, so it is clipped to the band as well.
  c.popClip();
}

}  // namespace quendix::ui
