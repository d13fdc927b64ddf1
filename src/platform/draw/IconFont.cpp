#include "platform/draw/IconFont.h"
#include "platform/Utf8.h"

#include <array>
#include <utility>

namespace quendix::platform::draw {
namespace {

// Icon code point → Material Icons code point (names from the font's own list).
constexpr std::array<std::pair<char32_t, char32_t>, 41> kIconTable = {{
    {0xE117, 0xE62A},  // install → system_update
    {0xE118, 0xE2C4},  // download → file_download
    {0xE187, 0xE0E0},  // empty address book → import_contacts
    {0xE1D4, 0xE0BA},  // address book → contacts
    {0xE70D, 0xE5CF},  // chevron → expand_more
    {0xE70F, 0xE3C9},  // pencil → edit
    {0xE710, 0xE145},  // plus → add
    {0xE711, 0xE5CD},  // cross → close
    {0xE713, 0xE8B8},  // gear → settings
    {0xE72A, 0xE5C8},  // forward arrow → arrow_forward
    {0xE72E, 0xE897},  // lock → lock
    {0xE73E, 0xE5CA},  // check → check
    {0xE74D, 0xE872},  // delete → delete
    {0xE74F, 0xE04F},  // mute → volume_off
    {0xE767, 0xE050},  // volume → volume_up
    {0xE777, 0xE923},  // update → update
    {0xE77B, 0xE7FD},  // person → person
    {0xE7B3, 0xE8F4},  // eye → visibility
    {0xE7BC, 0xE896},  // log → list
    {0xE7E8, 0xE8AC},  // power → power_settings_new
    {0xE7EE, 0xE853},  // account → account_circle
    {0xE7F4, 0xE30C},  // monitor → desktop_windows
    {0xE80A, 0xE9B0},  // grid view → grid_view
    {0xE80F, 0xE88A},  // home → home
    {0xE823, 0xE889},  // clock → history
    {0xE838, 0xE2C8},  // folder open → folder_open
    {0xE896, 0xE5DB},  // down arrow → arrow_downward
    {0xE897, 0xE8FD},  // help → help_outline
    {0xE898, 0xE5D8},  // up arrow → arrow_upward
    {0xE8B0, 0xE323},  // mouse → mouse
    {0xE8B7, 0xE2C7},  // folder → folder
    {0xE8BB, 0xE5CD},  // close → close
    {0xE8C8, 0xE14D},  // copy → content_copy
    {0xE921, 0xE931},  // minimize → minimize
    {0xE922, 0xE3C6},  // maximize → crop_square
    {0xE923, 0xE3E0},  // restore → filter_none
    {0xE930, 0xE86C},  // completed → check_circle
    {0xE946, 0xE88E},  // info → info
    {0xEA37, 0xE8EF},  // list view → view_list
    {0xEA39, 0xE000},  // error badge → error
    {0xED1A, 0xE8F5},  // eye crossed → visibility_off
}};

}  // namespace

char32_t materialIconFor(char32_t iconCodePoint) {
  for (const auto& [from, to] : kIconTable) {
    if (from == iconCodePoint) return to;
  }
  return 0;
}

std::string mapIconText(const std::string& utf8) {
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<unsigned char>(utf8[i]);
    char32_t c = 0;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, len = 4;
    } else {
      ++i;
      continue;
    }
    if (i + len > utf8.size()) break;
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += len;
    if (char32_t mapped = materialIconFor(c)) platform::appendUtf8(out, mapped);
  }
  return out;
}

int iconTableSize() { return static_cast<int>(kIconTable.size()); }

}  // namespace quendix::platform::draw
