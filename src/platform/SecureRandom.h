#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quendix::platform {

// Fills `out` with `size` bytes from the kernel's cryptographic random source. May block only
// at early boot before the pool is seeded. Any thread. False when no strong source answered,
// a permanent condition the caller must not paper over with a weak source.
[[nodiscard]] bool secureRandom(void* out, size_t size);

// `size` random bytes, or nothing when no strong source answered.
[[nodiscard]] std::optional<std::string> secureRandomBytes(size_t size);

// `byteCount` random bytes as lower-case hex digits, or empty when no strong source answered.
[[nodiscard]] std::string secureRandomHex(size_t byteCount);

}  // namespace quendix::platform
