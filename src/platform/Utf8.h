#pragma once

#include <string>
#include <string_view>

namespace quendix::platform {

// What becomes of bytes that are not UTF-8 (stray continuation bytes, overlong forms, surrogates,
// values past U+10FFFF, a sequence cut short): each one a U+FFFD, or nothing.
enum class BadUtf8 { kReplace, kSkip };

[[nodiscard]] std::u32string decodeUtf8(std::string_view utf8, BadUtf8 bad = BadUtf8::kReplace);

// Appends one code point as UTF-8.
void appendUtf8(std::string& out, char32_t c);

}  // namespace quendix::platform
