#include "ui/Utf8Text.h"

namespace quendix::ui {

std::u32string decodeUtf8(const std::string& utf8) {
  std::u32string out;
  size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<unsigned char>(utf8[i]);
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3
                                 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > utf8.size()) {
      ++i;
      continue;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (next & 0x3F);
    }
    if (!ok) {
      ++i;
      continue;
    }
    out += c;
    i += len;
  }
  return out;
}

size_t codePointCount(const std::string& utf8) { return decodeUtf8(utf8).size(); }

bool popLastCodePoint(std::string& utf8) {
  if (utf8.empty()) return false;
  size_t i = utf8.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) --i;
  utf8.erase(i);
  return true;
}

void appendCodePoint(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string upperFirstCodePoint(const std::string& utf8) {
  std::u32string all = decodeUtf8(utf8);
  if (all.empty()) return {};
  char32_t c = all[0];
  if (c >= U'a' && c <= U'z') {
    c -= 0x20;
  } else if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
    c -= 0x20;
  } else if (c == 0x131) {
    c = U'I';  // dotless ı
  } else if (c >= 0x100 && c <= 0x17F && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Latin Extended-A pairs: upper at the even code point up to U+0137 and from U+014A,
    // at the odd one in U+0139..U+0148 and U+0179..U+017E.
    bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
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
    if (i > 0 && i % 3 == 0) out += ' ';
    appendCodePoint(out, all[i]);
  }
  return out;
}

}  // namespace quendix::ui
