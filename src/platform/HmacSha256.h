#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quendix::platform {

inline constexpr size_t kHmacSha256Bytes = 32;

// HMAC-SHA256 (RFC 2104) of `message` under `key`. Any thread.
std::array<uint8_t, kHmacSha256Bytes> hmacSha256(std::string_view key, std::string_view message);

// Compares `size` bytes without stopping at the first difference.
bool equalConstantTime(const uint8_t* a, const uint8_t* b, size_t size);

}  // namespace quendix::platform
