#pragma once

// Small numeric helpers shared across the libraries and quendix-signal: atomic maximum,
// saturating casts, hex text, integers read from JSON and on/off flags from the environment.
// Header only, so that the signal server uses it without linking the foundation library.
#include <atomic>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quendix {

// Raises `target` to `value` unless it already holds as much; lock-free.
template <typename T>
void atomicMax(std::atomic<T>& target, T value,
               std::memory_order order = std::memory_order_relaxed) {
  T seen = target.load(std::memory_order_relaxed);
  while (value > seen && !target.compare_exchange_weak(seen, value, order)) {
  }
}

// `value` in the range of `To`: the nearest end when it lies outside.
template <std::integral To, std::integral From>
constexpr To saturateCast(From value) {
  if (std::cmp_less(value, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(value, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(value);
}

// A floating-point value cut toward zero into `To`, saturating; NaN gives 0. (A plain cast of
// an out-of-range double is undefined.)
template <std::integral To, std::floating_point From>
To saturateCast(From value) {
  if (std::isnan(value)) return 0;
  const double whole = std::trunc(static_cast<double>(value));
  // The ends of every integer type up to 64 bits are exact in double (powers of two, or 0).
  if (whole <= static_cast<double>(std::numeric_limits<To>::min())) {
    return std::numeric_limits<To>::min();
  }
  if (whole >= static_cast<double>(std::numeric_limits<To>::max())) {
    return std::numeric_limits<To>::max();
  }
  return static_cast<To>(whole);
}

// Lower-case hex of `bytes`, two digits a byte.
inline std::string hexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

// 0-15 for a hex digit of either case, -1 for anything else.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills `out` from exactly 2 × out.size() hex digits (either case). False for another length
// or a character that is not a hex digit; `out` may then be partly written.
inline bool hexDecode(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = hexDigitValue(text[2 * i]);
    const int low = hexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>((high << 4) | low);
  }
  return true;
}

// True when `text` is exactly `digits` lower-case hex digits.
constexpr bool isLowerHex(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A JSON integer (signed or unsigned) saturated into `T`; nothing for floats, text, booleans
// and the rest. The parser stores non-negative numbers as unsigned, built values may hold them
// signed: both count.
template <std::integral T>
std::optional<T> jsonInteger(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return saturateCast<T>(value.get<uint64_t>());
  if (value.is_number_integer()) return saturateCast<T>(value.get<int64_t>());
  return std::nullopt;
}

// A non-negative JSON integer; nothing for negative ones, floats and other types.
inline std::optional<uint64_t> jsonUnsigned(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    return static_cast<uint64_t>(value.get<int64_t>());
  }
  return std::nullopt;
}

// An on/off switch from the environment: on when set, not empty and not starting with '0'.
inline bool envFlagOn(const std::optional<std::string>& value) {
  return value && !value->empty() && (*value)[0] != '0';
}

}  // namespace quendix
