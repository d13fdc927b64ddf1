/*
 * Judges whether a password may guard unattended access and names the first weakness found. Checks
 * on length and shape work on decoded characters and run first; the dictionary check works on the
 * raw text and several variants of it, and runs last. A dictionary that cannot answer counts as a
 * weakness, so a new password is then refused. An empty password passes, and so does one equal to
 * the password already stored.
 */
#include "foundation/PasswordStrength.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "platform/PasswordQuality.h"

namespace quendix {
namespace {

constexpr size_t kMinCharacters = 8;
constexpr size_t kMinDigitsOnly = 10;
// At the minimum of 8 characters a unit of 4 still fits twice, as in "abcdabcd".
constexpr size_t kMaxPatternUnit = 4;

// The code points of `text`, ASCII letters lower-cased; a byte that starts no valid sequence
// counts as one character of its own.
std::vector<uint32_t> codePoints(std::string_view text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 1;
    // A sequence cut off by the end of the text must not be read past it.
    if (i + length > text.size()) length = 1;
    // Keeps the payload bits of the lead byte: for C3 A9 the mask is 0x1F, leaving 3, and the loop
    // makes (3 << 6) | 0x29 = 0xE9.
    uint32_t value = length == 1 ? lead : lead & (0x7FU >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh as
        // a possible lead.
        length = 1;
        value = lead;
        break;
      }
      value = (value << 6) | (next & 0x3FU);
    }
    if (value >= 'A' && value <= 'Z') value += 'a' - 'A';
    out.push_back(value);
    i += length;
  }
  return out;
}

bool isDigit(uint32_t c) { return c >= '0' && c <= '9'; }

// Each character one after (or each one before) the last; digits wrap ("7890123").
bool isRun(const std::vector<uint32_t>& c) {
  // One direction must hold throughout: "12345432" is no run. Fewer than two characters would
  // count as one, so the caller checks the length first.
  for (int step : {1, -1}) {
    bool run = true;
    for (size_t i = 1; i < c.size() && run; ++i) {
      const uint32_t expected = static_cast<uint32_t>(static_cast<int64_t>(c[i - 1]) + step);
      // The + 10 keeps the unsigned sum from going below zero: stepping down from '0' gives (0 +
      // 10 - 1) % 10 = 9, and up from '9' gives 20 % 10 = 0.
      const bool wraps =
          isDigit(c[i - 1]) && isDigit(c[i]) && c[i] == '0' + (c[i - 1] - '0' + 10 + step) % 10;
      run = c[i] == expected || wraps;
    }
    if (run) return true;
  }
  return false;
}

bool isShortPattern(const std::vector<uint32_t>& c) {
  for (size_t unit = 2; unit <= kMaxPatternUnit && unit * 2 <= c.size(); ++unit) {
    bool repeats = true;
    // The last repeat may be incomplete: "abcabcab" matches with a unit of 3.
    for (size_t i = unit; i < c.size() && repeats; ++i) repeats = c[i] == c[i - unit];
    if (repeats) return true;
  }
  return false;
}

// Letters for the digits and signs that stand in for them ("P@ssw0rd"), ASCII letters lower-cased.
std::string unmangled(std::string_view password) {
  std::string out(password);
  for (char& ch : out) {
    switch (ch) {
      case '@': case '4': ch = 'a'; break;
      case '8': ch = 'b'; break;
      case '3': ch = 'e'; break;
      case '9': ch = 'g'; break;
      case '1': case '!': case '|': ch = 'i'; break;
      case '0': ch = 'o'; break;
      case '$': case '5': ch = 's'; break;
      case '7': case '+': ch = 't'; break;
      default:
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  return out;
}

bool isAsciiLetter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// A word with digits or signs only before or after it ("summer2024", "!monkey1"): the word.
std::string_view letterCore(std::string_view password) {
  // Bytes from 0x80 up stop the trimming, so accented letters at the edges stay. Text of ASCII
  // digits and signs alone leaves an empty view.
  size_t first = 0, last = password.size();
  while (first < last && !isAsciiLetter(password[first]) &&
         static_cast<unsigned char>(password[first]) < 0x80) {
    ++first;
  }
  while (last > first && !isAsciiLetter(password[last - 1]) &&
         static_cast<unsigned char>(password[last - 1]) < 0x80) {
    --last;
  }
  return password.substr(first, last - first);
}

// The system's dictionary check on the password, on it with common substitutions undone, and on
// the word inside digits and signs. A checker that cannot run here gives no verdict: nothing.
std::optional<bool> isGuessable(std::string_view password) {
  std::vector<std::string> candidates = {std::string(password)};
  const bool hasLetter = std::any_of(password.begin(), password.end(), isAsciiLetter);
  if (hasLetter) candidates.push_back(unmangled(password));
  const std::string_view core = letterCore(password);
  // The library refuses anything under 6 characters as too short, which says nothing here.
  if (core.size() >= 6 && core.size() < password.size()) {
    // The core is cut before substitutions are undone, since afterwards an outer digit may have
    // become a letter: "m0nkey12" as a whole gives "monkeyi2", while its core "m0nkey" gives
    // "monkey".
    candidates.emplace_back(core);
    candidates.push_back(unmangled(core));
  }
  static std::atomic<bool> saidUnavailable{false};
  for (const std::string& candidate : candidates) {
    std::string reason;
    switch (platform::checkPasswordQuality(candidate, &reason)) {
      case platform::PasswordVerdict::kAcceptable:
        break;
      case platform::PasswordVerdict::kGuessable:
        return true;
      case platform::PasswordVerdict::kUnavailable:
        // The exchange lets one call through per process, even when several threads get here
        // together.
        if (!saidUnavailable.exchange(true)) {
          QLOG(1, "Password",
               "Dictionary check unavailable (%s): no new unattended password is taken until "
               "the dictionary is installed (cracklib-runtime)",
               reason.c_str());
        }
        return std::nullopt;
    }
  }
  return false;
}

}  // namespace

PasswordWeakness unattendedPasswordWeakness(std::string_view password, std::string_view deviceId) {
  if (password.empty()) return PasswordWeakness::kNone;
  // Compared byte for byte and before the length test, so a short device ID is still reported as
  // such.
  if (!deviceId.empty() && password == deviceId) return PasswordWeakness::kDeviceId;
  const std::vector<uint32_t> c = codePoints(password);
  // Counts characters, not bytes: six Cyrillic letters take 12 bytes and are still too short.
  if (c.size() < kMinCharacters) return PasswordWeakness::kTooShort;
  if (std::all_of(c.begin(), c.end(), [&](uint32_t x) { return x == c.front(); })) {
    return PasswordWeakness::kOneCharacter;
  }
  // Ten or more digits go on to the later checks, where "1234567890" is caught as a run because 9
  // wraps to 0.
  if (c.size() < kMinDigitsOnly && std::all_of(c.begin(), c.end(), isDigit)) {
    return PasswordWeakness::kShortDigits;
  }
  if (isRun(c)) return PasswordWeakness::kRun;
  if (isShortPattern(c)) return PasswordWeakness::kShortPattern;
  const std::optional<bool> guessable = isGuessable(password);
  if (!guessable) return PasswordWeakness::kNoDictionary;
  return *guessable ? PasswordWeakness::kCommon : PasswordWeakness::kNone;
}

const char* passwordWeaknessName(PasswordWeakness weakness) {
  switch (weakness) {
    case PasswordWeakness::kNone:
      return "";
    case PasswordWeakness::kTooShort:
      return "too short";
    case PasswordWeakness::kOneCharacter:
      return "one repeated character";
    case PasswordWeakness::kShortDigits:
      return "digits only";
    case PasswordWeakness::kRun:
      return "a run of characters";
    case PasswordWeakness::kShortPattern:
      return "a short repeated pattern";
    case PasswordWeakness::kCommon:
      return "a common password or a dictionary word";
    case PasswordWeakness::kDeviceId:
      return "the device ID";
    case PasswordWeakness::kNoDictionary:
      return "the password dictionary is missing (install cracklib-runtime), so it cannot be "
             "checked";
  }
  return "";
}

bool unattendedPasswordMayReplace(std::string_view candidate, std::string_view stored,
                                  std::string_view deviceId) {
  // The comparison with the stored password comes before the strength check, so saving settings
  // with an unchanged password succeeds even if it is weak or the dictionary is missing.
  return candidate.empty() || candidate == stored ||
         unattendedPasswordWeakness(candidate, deviceId) == PasswordWeakness::kNone;
}

}  // namespace quendix
