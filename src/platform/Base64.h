#pragma once

#include <optional>
#include <string>
#include <string_view>

// Base64 of RFC 4648: the standard alphabet, padded with "=", one line without line breaks.
namespace quendix::platform {

std::string base64Encode(std::string_view bytes);

// The decoded bytes, or nothing when `text` is not strict padded base64 (a character outside
// the alphabet, a line break, a length that is not a multiple of 4, misplaced padding).
[[nodiscard]] std::optional<std::string> base64Decode(std::string_view text);

}  // namespace quendix::platform
