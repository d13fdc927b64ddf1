// The five dropdown lists (language, keyboard mode, logging level, display name mode, recording
// display) and the display cache behind the last one.
#include <algorithm>

#include "ui/HitIds.h"
#include "ui/Palette.h"
#include "ui/Texts.h"
#include "ui/UIRenderer.h"

namespace quendix::ui {

using platform::draw::Align;
namespace pal = palette;

namespace {
// Builds and paints the list under whichever dropdown is open. Each list is a set of label and
// value pairs from dropdownItems, and the entry whose value equals the current setting gets the
// check mark. Lists are rebuilt on every draw, so the display list sits behind a short-lived
// cache. The field must be drawn first, since drawDropdownField records the anchor that positions
// the list.
constexpr int64_t kDisplayRefreshMs = 5000;
constexpr float kItemHeight = 36;
}  // namespace

void UIRenderer::refreshDisplayChoices() {
  const int64_t now = clock_.steadyMs();
  // A filled list is reused for up to five seconds. An empty one is not trusted for that long: the
  // next call asks again at once.
  if (!displayChoices.empty() && now - displayChoicesTime <= kDisplayRefreshMs) return;
  // Without a lister the list becomes empty, which leaves the recording dropdown with just its
  // default entry.
  displayChoices = displayLister ? displayLister() : std::vector<DisplayChoice>{};
  displayChoicesTime = now;
}

std::string UIRenderer::displayChoiceText(const DisplayChoice& display) {
  // The shown number starts at 1 while the stored index starts at 0, so the first display, if
  // primary, reads "1 - 1920x1080 *".
  std::string text = std::to_string(display.index + 1) + " - " + std::to_string(display.width) +
                     "x" + std::to_string(display.height);
  if (display.primary) text += " *";
  return text;
}

std::vector<std::pair<std::string, int>> UIRenderer::dropdownItems(int id) {
  std::vector<std::pair<std::string, int>> items;
  switch (id) {
    case hit::kLanguageDropdown:
      // Both names stay in their own language whatever is selected, and the values are those of
      // the english flag.
      items = {{"Türkçe", 0}, {"English", 1}};
      break;
    case hit::kKeyboardModeDropdown:
      items = {{tx(Text::TranslateKeys, english), 0}, {tx(Text::SendKeyCombinations, english), 1}};
      break;
    case hit::kLoggingLevelDropdown:
      items = {{tx(Text::LogOff, english), 0},
               {tx(Text::LogBasic, english), 1},
               {tx(Text::LogVerbose, english), 2}};
      break;
    case hit::kDisplayNameModeDropdown:
      items = {{tx(Text::ComputerName, english), 0}, {tx(Text::Nickname, english), 1}};
      break;
    case hit::kRecordingDisplayDropdown:
      refreshDisplayChoices();
      // The default uses -1 because 0 is already a real display index.
      items.emplace_back(tx(Text::PrimaryMonitorDefault, english), -1);
      for (const DisplayChoice& display : displayChoices) {
        // The dispatcher knows ten item ids (610-619): one default plus nine displays.
        if (items.size() >= 10) break;
        items.emplace_back(displayChoiceText(display), display.index);
      }
      break;
    default:
      break;
  }
  return items;
}

void UIRenderer::drawDropdownList(Canvas& c) {
  if (openDropdownId < 0) return;
  std::vector<std::pair<std::string, int>> items = dropdownItems(openDropdownId);
  // An id that dropdownItems does not know yields no items, so the open state is cleared here. The
  // default case of the next switch is therefore reached just for the recording display.
  if (items.empty()) {
    openDropdownId = -1;
    return;
  }
  int current = 0;
  switch (openDropdownId) {
    case hit::kLanguageDropdown:
      current = english;
      break;
    case hit::kKeyboardModeDropdown:
      current = ui.keyboardMode;
      break;
    case hit::kLoggingLevelDropdown:
      current = ui.loggingLevel;
      break;
    case hit::kDisplayNameModeDropdown:
      current = ui.displayNameMode;
      break;
    default:
      current = ui.recordingDisplayIndex;
      break;
  }
  const RectF& a = dropdownAnchor;
  const float E = kItemHeight * static_cast<float>(items.size()) + 4;
  float y = a.bottom + 4;
  // A list that would run into the bottom 34 pixels opens above its field instead, but not higher
  // than 36. Three items need 3 * 36 + 4 = 112: in a window 700 high, a field from 526 to 560
  // would put the end at 676, past 666, so the list starts at 410.
  if (y + E > static_cast<float>(clientHeight) - 34) y = std::max(36.0f, a.top - E - 4);
  const RectF box{a.left, y, a.right, y + E};
  c.fillRoundedRect(box, 8, pal::kCard);
  c.strokeRoundedRect(box, 8, pal::kBorder, 1);
  for (size_t k = 0; k < items.size(); ++k) {
    // The id carries the row's position, not its value: the recording default is row 0 with value
    // -1. Reordering dropdownItems changes what each id stands for.
    const int id = hit::kDropdownItemFirst + static_cast<int>(k);
    const float t = y + 2 + kItemHeight * static_cast<float>(k);
    const RectF row{a.left + 2, t, a.right - 2, t + kItemHeight};
    if (hoverId == id) c.fillRoundedRect(row, 6, pal::kHover);
    // If no value matches, as when the chosen display is no longer listed, no row is marked.
    const bool selected = items[k].second == current;
    if (selected) {
      c.drawText("\uE73E", RectF{a.left + 8, t, a.left + 30, t + kItemHeight}, &formats_.iconTiny,
                 pal::kAccent, Align::Centre);
    }
    c.drawText(items[k].first, RectF{a.left + 32, t, a.right - 8, t + kItemHeight}, &formats_.body,
               selected ? pal::kAccent : pal::kText, Align::Leading);
    addClickRect(row, id);
  }
}

}  // namespace quendix::ui
