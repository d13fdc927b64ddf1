/*
 * Edits and measures UTF-8 strings by code point instead of by byte. Counting, capitalising and
 * grouping decode the whole string first, while removing the last code point works on the bytes in
 * place. Bytes that do not decode are skipped, so they are neither counted nor kept in a grouped
 * id.
 */
#include "ui/Utf8Text.h"

#include "platform/Utf8.h"

namespace quendix::ui {

std::u32string decodeUtf8(const std::string& utf8) {
  return platform::decodeUtf8(utf8, platform::BadUtf8::kSkip);
}

size_t codePointCount(const std::string& utf8) { return decodeUtf8(utf8).size(); }

bool popLastCodePoint(std::string& utf8) {
  if (utf8.empty()) return false;
  // Continuation bytes have the form 10xxxxxx, so the walk goes back to the lead byte: for "é" (C3
  // A9) it steps from A9 to C3 and erases both. Stopping at index 0 keeps a string made only of
  // continuation bytes in range.
  size_t i = utf8.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) --i;
  utf8.erase(i);
  return true;
}

void appendCodePoint(std::string& out, char32_t c) { platform::appendUtf8(out, c); }

std::string upperFirstCodePoint(const std::string& utf8) {
  std::u32string all = decodeUtf8(utf8);
  // This is also the result when the text holds nothing but invalid bytes.
  if (all.empty()) return {};
  char32_t c = all[0];
  if (c >= U'a' && c <= U'z') {
    // Lower case lies 0x20 above upper case here, as in 'a' 0x61 and 'A' 0x41. The same distance
    // holds for the Latin-1 letters below, where 0xF7 is the division sign and has no capital.
    c -= 0x20;
  } else if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
    c -= 0x20;
  } else if (c == 0x131) {
    c = U'I';  // dotless ı
  } else if (c >= 0x100 && c <= 0x17F && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Latin Extended-A pairs: upper at the even code point up to U+0137 and from U+014A,
    // at the odd one in U+0139..U+0148 and U+0179..U+017E.
    bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // Only the lower-case half of a pair moves: 0x11F becomes 0x11E, and 0x17E becomes 0x17D
    // because its pair has the capital at the odd code point. Capitals stay as they are.
    if (oddUpper ? (c % 2 == 0) : (c % 2 == 1)) c -= 1;
  }
  std::string out;
  appendCodePoint(out, c);
  return out;
}

std::string groupId(const std::string& id) {
  std::u32string all = decodeUtf8(id);
  std::string out;
  for (size_t i = 0; i < all.size(); ++i) {
    // Testing i > 0 avoids a leading blank, and a short last group stays short: "1234" becomes
    // "123 4".
    if (i > 0 && i % 3 == 0) out += ' ';
    appendCodePoint(out, all[i]);
  }
  return out;
}

}  // namespace quendix::ui
