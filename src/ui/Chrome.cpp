// The title bar, the sidebar and the status bar around the page area.
#include "ui/HitIds.h"
#include "ui/Palette.h"
#include "ui/Texts.h"
#include "ui/UIRenderer.h"

namespace quendix::ui {
namespace {

using platform::draw::Align;
using platform::draw::PointF;
namespace pal = palette;

struct NavItem {
  Text label;
  const char* glyph;  // icon code point, UTF-8
};

// The position in this table is the page number: drawSidebar compares it with currentPage and adds
// it to hit::kNavFirst for the click id. Reordering the items therefore changes which page each
// one selects.
constexpr NavItem kNavItems[10] = {
    {Text::NavDashboard, "\uE80F"},  {Text::NavRecent, "\uE823"},
    {Text::NavSessionLog, "\uE7BC"}, {Text::NavAddressBook, "\uE1D4"},
    {Text::NavSecurity, "\uE72E"},   {Text::NavSettings, "\uE713"},
    {Text::NavIdentity, "\uE77B"},   {Text::NavMyAccount, "\uE7EE"},
    {Text::NavUpdates, "\uE777"},    {Text::NavAbout, "\uE946"},
};

// drawSidebar skips this index without advancing y, so no gap shows and the items after it keep
// their page numbers.
constexpr int kHiddenNavIndex = 7;  // My Account: a page without a sidebar item

}  // namespace

void UIRenderer::drawTitleBar(Canvas& c) {
  const float w = static_cast<float>(clientWidth);
  c.fillRect(RectF{0, 0, w, 36}, pal::kSidebar);
  c.drawText(kWindowTitle, RectF{15, 0, 210, 36}, &formats_.small, pal::kTextMuted, Align::Leading);
  struct Button {
    int id;
    RectF rect;
    Colour hoverFill;
    const char* glyph;
  };
  // Laid out from the right edge in steps of 46, so the buttons follow the window's width. The
  // array is rebuilt on each draw, which lets the middle glyph follow the current maximized state.
  const Button buttons[3] = {
      {hit::kClose, RectF{w - 46, 0, w, 36}, pal::kDanger, "\uE8BB"},
      {hit::kMaximize, RectF{w - 92, 0, w - 46, 36}, pal::kHover,
       host_.isMaximized() ? "\uE923" : "\uE922"},
      {hit::kMinimize, RectF{w - 138, 0, w - 92, 36}, pal::kHover, "\uE921"},
  };
  for (const Button& button : buttons) {
    bool hovered = hoverId == button.id;
    if (hovered) c.fillRect(button.rect, button.hoverFill);
    c.drawText(button.glyph, button.rect, &formats_.iconTiny,
               hovered ? pal::kText : pal::kTextSecondary, Align::Centre);
    addClickRect(button.rect, button.id);
  }
}

void UIRenderer::drawSidebar(Canvas& c) {
  const float h = static_cast<float>(clientHeight);
  c.fillRect(RectF{0, 36, 220, h}, pal::kSidebar);
  if (logo_ && logo_->height() > 0) {
    // Scales the logo to a height of 32 and keeps its proportions: 320 by 80 becomes 128 wide and
    // starts at 46. The height check above prevents a division by zero.
    float width = 32.0f * logo_->width() / logo_->height();
    float left = (220 - width) / 2;
    c.drawBitmap(*logo_, RectF{left, 56, left + width, 88}, 1.0f);
  } else {
    c.drawText(kBrandText, RectF{0, 36, 220, 108}, &formats_.heading, pal::kAccent, Align::Centre);
  }
  c.fillRect(RectF{16, 107, 204, 108}, pal::kHover);
  float y = 116;
  for (int index = 0; index < 10; ++index) {
    if (index == kHiddenNavIndex) continue;
    // A divider sets the last group apart and adds 12 to y. The first six items end at 380, the
    // line is drawn at 384 and item 6 starts at 392.
    if (index == 6) {
      c.fillRect(RectF{16, y + 4, 204, y + 5}, pal::kHover);
      y += 12;
    }
    RectF item{8, y, 212, y + 44};
    Colour glyphColour = pal::kTextSecondary;
    Colour labelColour = pal::kTextSecondary;
    // Selection is tested before hover, so the current page keeps its accent look under the
    // pointer.
    if (currentPage == index) {
      c.fillRoundedRect(item, 6, pal::kNavSelected);
      c.fillRect(RectF{8, y + 8, 11, y + 36}, pal::kAccent);
      glyphColour = pal::kAccent;
      labelColour = pal::kText;
    } else if (hoveredNavIndex == index) {
      c.fillRoundedRect(item, 6, pal::kHover);
      glyphColour = labelColour = pal::kText;
    }
    c.drawText(kNavItems[index].glyph, RectF{20, y, 50, y + 44}, &formats_.icon, glyphColour,
               Align::Leading);
    c.drawText(tx(kNavItems[index].label, english), RectF{52, y, 210, y + 44}, &formats_.body,
               labelColour, Align::Leading);
    addClickRect(item, hit::kNavFirst + index);
    y += 44;
  }
}

void UIRenderer::drawStatusBar(Canvas& c) {
  const float w = static_cast<float>(clientWidth);
  const float h = static_cast<float>(clientHeight);
  const float top = h - 34;
  c.fillRect(RectF{220, top, w, h}, pal::kStatusBar);
  c.fillRect(RectF{220, top, w, top + 1}, pal::kBorder);
  c.drawText(kVersionText, RectF{235, top, 420, h}, &formats_.small, pal::kTextMuted,
             Align::Leading);
  const char* label = english != 0 ? "EN" : "TR";
  float g = measureTextWidth(c, label, &formats_.small);
  // The bar's right part is placed from the right edge inwards, using measured text widths. With w
  // = 1000 and a label 16 wide, x0 is 946: the flag takes 20, a gap 4, and the label ends at 986,
  // 14 from the edge.
  float x0 = w - 14 - (g + 24);
  drawLanguageFlag(c, x0, top + 10, 20, 14, english != 0 ? 1 : 0);
  c.drawText(label, RectF{x0 + 24, top, x0 + 24 + g, h}, &formats_.small, pal::kTextSecondary,
             Align::Leading);
  addClickRect(RectF{x0 - 4, top, w - 10, h}, hit::kLanguageSwitch);
  c.fillRect(RectF{x0 - 12, top + 8, x0 - 11, h - 8}, pal::kBorder);
  // The first matching case below wins, so their order is the priority. Connecting remains only
  // when there is no connection, no live viewer session, no warning and no own id yet.
  Text state = Text::StateConnecting;
  Colour colour = pal::kTextMuted;
  if (connected) {
    state = Text::StateConnected;
    colour = pal::kSuccess;
  } else if (liveViewerSessions > 0) {
    // A session of this program runs through the server: online, whatever the service does.
    state = Text::StateOnline;
    colour = pal::kSuccess;
  } else if (statusTextWarning) {
    state = Text::StateOffline;
    colour = pal::kWarning;
  } else if (!ownId.empty()) {
    state = Text::StateOnline;
    colour = pal::kSuccess;
  }
  const char* stateText = tx(state, english);
  float cw = measureTextWidth(c, stateText, &formats_.small);
  // The state text ends 24 left of the flag, and the dot's centre sits 10 before the text, so both
  // move left as the text gets longer.
  c.fillEllipse(PointF{x0 - cw - 34, top + 17}, 4, 4, colour);
  c.drawText(stateText, RectF{x0 - cw - 24, top, x0 - 24, h}, &formats_.small, colour,
             Align::Leading);
}

}  // namespace quendix::ui
