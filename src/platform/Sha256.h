#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quendix::platform {

inline constexpr size_t kSha256Bytes = 32;  // FIPS 180-4 digest length

// The SHA-256 digest of `bytes`, in one pass. Any thread; never fails for inputs that fit in
// memory.
std::array<uint8_t, kSha256Bytes> sha256(std::string_view bytes);

}  // namespace quendix::platform
