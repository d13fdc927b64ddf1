/*
 * Converts text between UTF-8 and UTF-16, prints clock time as UTC stamps and supplies fallbacks
 * for folder, server and language settings. The public conversions only settle how much input
 * counts; decodeUtf8 and encodeUtf8 then walk it and append one code point at a time. Malformed
 * text is replaced rather than reported, so callers get no error signal. Both stamps go through
 * formatUtc and differ only in their format string.
 */
#include "foundation/Helpers.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/Paths.h"

namespace quendix {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Relies on decodeUtf8 for a valid code point. Above 0xFFFF it writes a surrogate pair: U+1F600
// less 0x10000 is 0xF600, whose upper bits 0x3D give D83D and lower ten bits 0x200 give DE00.
void appendCodePoint(std::u16string& out, uint32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Does not check for surrogates, so encodeUtf8 must replace unpaired ones first. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Well-formed UTF-8 only (no overlong forms, surrogates or values above U+10FFFF); each
// maximal ill-formed subpart becomes one U+FFFD, the common practice of Unicode decoders.
std::u16string decodeUtf8(const unsigned char* s, size_t n) {
  std::u16string out;
  // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    int need = 0;
    uint32_t cp = 0;
    // Bounds for the next continuation byte; some lead bytes narrow them for the first one only.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 could only begin overlong forms, so they fall through to the replacement branch.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      // After E0 a lower byte would be overlong; after ED a higher one would encode a surrogate.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      // Below 90 after F0 is overlong; above 8F after F4 passes U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    ++i;
    int have = 0;
    // A byte that does not fit is left unconsumed and read again as a lead: E2 82 41 gives one
    // U+FFFD, then "A".
    while (have < need && i < n && s[i] >= lo && s[i] <= hi) {
      cp = cp << 6 | (s[i] & 0x3F);
      lo = 0x80;
      hi = 0xBF;
      ++i;
      ++have;
    }
    if (have < need) {
      out += kReplacement;
    } else {
      appendCodePoint(out, cp);
    }
  }
  return out;
}

std::string encodeUtf8(const char16_t* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t unit = s[i];
    // The bounds test comes before the look at the next unit, so a high surrogate at the end
    // counts as unpaired.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}

// The format must take six values in this order: int year, unsigned month and day, then int hours,
// minutes and seconds. Output is cut at 63 characters.
std::string formatUtc(const platform::Clock& clock, const char* format) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so -1 ms is 23:59:59 on 1969-12-31.
  sys_seconds now{floor<seconds>(milliseconds(clock.wallMs()))};
  sys_days day = floor<days>(now);
  year_month_day ymd{day};
  hh_mm_ss hms{now - day};
  char text[64];
  std::snprintf(text, sizeof text, format, static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return text;
}

}  // namespace

std::u16string toWide(const std::string& utf8) {
  return decodeUtf8(reinterpret_cast<const unsigned char*>(utf8.c_str()),
                    std::char_traits<char>::length(utf8.c_str()));
}

std::string toUtf8(const std::u16string& utf16) {
  return encodeUtf8(utf16.c_str(), std::char_traits<char16_t>::length(utf16.c_str()));
}

std::u16string toWide(const char* utf8, size_t length) {
  if (utf8 == nullptr) return {};
  return decodeUtf8(reinterpret_cast<const unsigned char*>(utf8), length);
}

// The length counts 16-bit units, not bytes.
std::string toUtf8(const char16_t* utf16, size_t length) {
  if (utf16 == nullptr) return {};
  return encodeUtf8(utf16, length);
}

std::string utcIsoStamp(const platform::Clock& clock) {
  return formatUtc(clock, "%04d-%02u-%02uT%02d:%02d:%02dZ");
}

std::string utcFileStamp(const platform::Clock& clock) {
  return formatUtc(clock, "%04d%02u%02u-%02d%02d%02d");
}

std::string appDataDir() {
  return platform::joinPath(platform::userConfigDirectory(), "QuendixViewer");
}

std::string serverHostOrDefault(const std::string& host) {
  return host.empty() ? std::string(kDefaultServerHost) : host;
}

std::string serverPortOrDefault(const std::string& port) { return port.empty() ? "443" : port; }

std::string defaultUiLanguage(const platform::Env& env) {
  // The first non-empty variable decides, even when it is not Turkish: LC_ALL=C with LANG=tr_TR
  // gives "en".
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> value = env.get(name);
    if (!value || value->empty()) continue;
    // "tr", "tr_TR.UTF-8", "tr_CY@euro": the language is the part before any qualifier.
    std::string language = value->substr(0, value->find_first_of("_.@"));
    return language == "tr" ? "tr" : "en";
  }
  return "en";
}

std::string readStringField(const nlohmann::json& value, const std::string& name) {
  if (!value.is_object()) return {};
  auto it = value.find(name);
  // The type is tested first because get_ref throws on a mismatch; a number or null gives "".
  if (it == value.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace quendix
