#pragma once

#include <cstdint>
#include <string>

// The main window names each icon by one code point of its symbol-font vocabulary (U+E70D
// chevron, U+E80F home, ...). On Linux the glyphs come from the free "Material Icons" font;
// this table maps each of those code points to the Material glyph that shows the same thing.
namespace quendix::platform::draw {

inline constexpr const char* kIconFontFamily = "Material Icons";

// The Material Icons code point for an icon code point, or 0 when none is mapped (such an
// icon draws nothing).
char32_t materialIconFor(char32_t iconCodePoint);

// Every text in `utf8` translated code point by code point; unmapped code points are left out.
std::string mapIconText(const std::string& utf8);

// The number of mapped icon code points (the table's size).
int iconTableSize();

}  // namespace quendix::platform::draw
