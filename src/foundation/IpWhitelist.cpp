/*
 * Turns address and whitelist text into byte form and decides whether an address falls inside a
 * listed range. parseIpWhitelist cuts the text into entries, and parseEntry splits off the prefix
 * and passes the address to parseIpAddress, the same parser offered to callers for single
 * addresses. IPv4-mapped forms are therefore folded to IPv4 on both sides, and allows needs to
 * compare only the family and the leading bits. Entries that fail are collected instead of
 * stopping the parse.
 */
#include "foundation/IpWhitelist.h"

#include <algorithm>

namespace quendix {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stores parts as it goes, so after a failure `out` may be partly written and callers must drop
// it.
bool parseV4(std::string_view text, uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    size_t n = 0;
    while (n < text.size() && n < 4 && isDigit(text[n])) ++n;
    // The scan stops at four digits, so "1234" fails here and the value below stays under 1000.
    // "0" passes, "01" does not.
    if (n == 0 || n > 3 || (n > 1 && text[0] == '0')) return false;
    int value = 0;
    for (size_t i = 0; i < n; ++i) value = value * 10 + (text[i] - '0');
    if (value > 255) return false;
    out[part] = static_cast<uint8_t>(value);
    text.remove_prefix(n);
  }
  return text.empty();
}

// Groups of 1..4 hex digits separated by single colons; "" gives no group.
bool parseGroups(std::string_view text, std::vector<uint16_t>& groups) {
  // Either side of "::" may be empty, as the left side of "::1" is.
  if (text.empty()) return true;
  while (true) {
    size_t n = 0;
    int value = 0;
    while (n < text.size() && text[n] != ':') {
      const int h = hexValue(text[n]);
      // Refusing a fifth digit keeps the value within 16 bits.
      if (h < 0 || n == 4) return false;
      value = value * 16 + h;
      ++n;
    }
    if (n == 0 || groups.size() >= 8) return false;
    groups.push_back(static_cast<uint16_t>(value));
    if (n == text.size()) return true;
    text.remove_prefix(n + 1);
    if (text.empty()) return false;  // a trailing single colon
  }
}

// Cuts off a dotted tail, splits the rest at "::", then fills `out` from both ends with zeros
// between. "fe80::1" puts fe80 in bytes 0-1 and 1 in bytes 14-15.
bool parseV6(std::string_view text, uint8_t* out) {
  uint8_t v4Tail[4] = {};
  bool hasV4Tail = false;
  if (text.find('.') != std::string_view::npos) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || !parseV4(text.substr(colon + 1), v4Tail)) return false;
    hasV4Tail = true;
    // Keep "::" whole when the dotted part follows it directly.
    text = text.substr(0, colon + 1);
    if (text.size() >= 2 && text.substr(text.size() - 2) == "::") {
      // "...::a.b.c.d": the double colon stays as it is.
    } else {
      text.remove_suffix(1);
    }
  }
  const size_t gap = text.find("::");
  std::vector<uint16_t> head;
  std::vector<uint16_t> tail;
  if (gap == std::string_view::npos) {
    if (!parseGroups(text, head)) return false;
  } else {
    // Searching from gap + 1 also catches ":::", where the second match overlaps the first.
    if (text.find("::", gap + 1) != std::string_view::npos) return false;
    if (!parseGroups(text.substr(0, gap), head) || !parseGroups(text.substr(gap + 2), tail)) {
      return false;
    }
  }
  const size_t given = head.size() + tail.size() + (hasV4Tail ? 2 : 0);
  // "::" must stand for at least one group, so at most seven may be written beside it; without it
  // exactly eight are needed. A dotted tail counts as two.
  if (gap == std::string_view::npos ? given != 8 : given > 7) return false;
  std::fill(out, out + 16, uint8_t{0});
  size_t at = 0;
  for (uint16_t g : head) {
    out[at++] = static_cast<uint8_t>(g >> 8);
    out[at++] = static_cast<uint8_t>(g & 0xFF);
  }
  at = 16 - 2 * tail.size() - (hasV4Tail ? 4 : 0);
  for (uint16_t g : tail) {
    out[at++] = static_cast<uint8_t>(g >> 8);
    out[at++] = static_cast<uint8_t>(g & 0xFF);
  }
  if (hasV4Tail) std::copy(v4Tail, v4Tail + 4, out + 12);
  return true;
}

bool isV4Mapped(const IpAddress& a) {
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[10] == 0xFF && a.bytes[11] == 0xFF;
}

// The caller must have matched the families and kept the prefix within the address size. Prefix 0
// matches everything.
bool prefixMatches(const IpAddress& a, const IpAddress& b, int prefix) {
  const int whole = prefix / 8;
  for (int i = 0; i < whole; ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  const int rest = prefix % 8;
  // Also keeps a /128 from reading past the sixteenth byte.
  if (rest == 0) return true;
  // For /20 two whole bytes are compared, then the third under mask 0xF0.
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

void clearHostBits(IpAddress& a, int prefix) {
  const int size = a.v6 ? 16 : 4;
  for (int i = 0; i < size; ++i) {
    const int kept = std::clamp(prefix - 8 * i, 0, 8);
    a.bytes[i] &= static_cast<uint8_t>(0xFF << (8 - kept));
  }
}

std::optional<IpWhitelist::Range> parseEntry(std::string_view entry) {
  std::string_view address = entry;
  std::optional<int> prefix;
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    address = entry.substr(0, slash);
    const std::string_view bits = entry.substr(slash + 1);
    // Refuses "/" with nothing after it and "/08"; three digits at most also keep the sum from
    // overflowing.
    if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return {};
    int value = 0;
    for (char c : bits) {
      if (!isDigit(c)) return {};
      value = value * 10 + (c - '0');
    }
    prefix = value;
  }
  auto parsed = parseIpAddress(address, false);
  if (!parsed) return {};
  const int full = parsed->v6 ? 128 : 32;
  int bits = prefix.value_or(full);
  // An IPv4-mapped range written in IPv6 form counts its prefix over the IPv6 bits.
  if (prefix && !parsed->v6 && address.find(':') != std::string_view::npos) {
    if (bits < 96) return {};
    bits -= 96;
  }
  if (bits < 0 || bits > full) return {};
  IpWhitelist::Range range{*parsed, bits};
  clearHostBits(range.base, bits);
  return range;
}

bool isSeparator(char c) {
  return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::optional<IpAddress> parseIpAddress(std::string_view text, bool allowZone) {
  if (const size_t zone = text.find('%'); zone != std::string_view::npos) {
    if (!allowZone || zone + 1 >= text.size() || text.find(':') == std::string_view::npos) {
      return std::nullopt;
    }
    text = text.substr(0, zone);
  }
  IpAddress a;
  if (text.find(':') == std::string_view::npos) {
    if (!parseV4(text, a.bytes.data())) return std::nullopt;
    return a;
  }
  if (!parseV6(text, a.bytes.data())) return std::nullopt;
  a.v6 = true;
  if (isV4Mapped(a)) {
    // A fresh value keeps `v6` false and the unused twelve bytes zero, so it equals the same
    // address parsed from dotted text.
    IpAddress v4;
    std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
    return v4;
  }
  return a;
}

bool IpWhitelist::allows(const IpAddress& address) const {
  if (empty()) return true;
  return std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) {
    return r.base.v6 == address.v6 && prefixMatches(r.base, address, r.prefix);
  });
}

IpWhitelist parseIpWhitelist(std::string_view text) {
  IpWhitelist list;
  size_t entries = 0;
  size_t at = 0;
  while (at < text.size()) {
    if (isSeparator(text[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < text.size() && !isSeparator(text[end])) ++end;
    const std::string_view entry = text.substr(at, end - at);
    // Tested only when another entry begins, so exactly 1024 entries, even with trailing
    // separators, add no note. Malformed entries count too.
    if (entries == kMaxIpWhitelistEntries) {
      list.malformed.push_back("(more than " + std::to_string(kMaxIpWhitelistEntries) +
                               " entries)");
      break;
    }
    ++entries;
    if (auto range = parseEntry(entry)) {
      list.ranges.push_back(*range);
    } else {
      list.malformed.emplace_back(entry);
    }
    at = end;
  }
  return list;
}

std::string malformedSummary(const IpWhitelist& list, size_t maxEntries) {
  std::string out;
  for (size_t i = 0; i < list.malformed.size(); ++i) {
    // Checked before appending, so the dots appear only when entries are really left out.
    if (i == maxEntries) {
      out += ", ...";
      break;
    }
    if (i > 0) out += ", ";
    // Shown and logged: anything but printable ASCII becomes '?'.
    for (char c : std::string_view(list.malformed[i]).substr(0, 64)) {
      out += (c >= 0x21 && c <= 0x7E) ? c : '?';
    }
  }
  return out;
}

}  // namespace quendix
