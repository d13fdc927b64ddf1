#pragma once

#include <cstddef>
#include <string>

// Code-point helpers for the UTF-8 texts of the main window: fields edit whole code points,
// initials take the first one.
namespace quendix::ui {

size_t codePointCount(const std::string& utf8);
// Removes the last code point; false when the text was empty.
bool popLastCodePoint(std::string& utf8);
void appendCodePoint(std::string& utf8, char32_t c);
// The first code point upper-cased (Latin letters, Latin-1 and Latin Extended-A); "" for "".
std::string upperFirstCodePoint(const std::string& utf8);
// Code points in order; invalid bytes are skipped.
std::u32string decodeUtf8(const std::string& utf8);
// "123456789" → "123 456 789": a blank before every third code point from the start.
std::string groupId(const std::string& id);

}  // namespace quendix::ui
