/*
 * Draws cryptographic random bytes, from getrandom() first and from OpenSSL for whatever part that
 * left unfilled. secureRandomBytes() puts them in a string and secureRandomHex() turns that string
 * into text, each passing a failure up in its own form.
 */
#include "platform/SecureRandom.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>

namespace quendix::platform {

bool secureRandom(void* out, size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < size) {
    // May return fewer bytes than asked, so each round goes on from `done`.
    ssize_t n = ::getrandom(bytes + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done == size) return true;
  // Kernels without getrandom (or seccomp filters that refuse it): OpenSSL's seeded DRBG is
  // still a strong source.
  size_t rest = size - done;
  // RAND_bytes takes an int length, so a larger rest fails instead of being truncated.
  return rest <= INT_MAX && RAND_bytes(bytes + done, static_cast<int>(rest)) == 1;
}

std::optional<std::string> secureRandomBytes(size_t size) {
  std::string bytes(size, '\0');
  if (!secureRandom(bytes.data(), size)) return std::nullopt;
  return bytes;
}

std::string secureRandomHex(size_t byteCount) {
  const std::optional<std::string> bytes = secureRandomBytes(byteCount);
  if (!bytes) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(byteCount * 2);
  for (const char c : *bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // High half first: 0xA7 gives "a7".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0F];
  }
  return hex;
}

}  // namespace quendix::platform
