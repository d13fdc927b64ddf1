#include "platform/HmacSha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace quendix::platform {

std::array<uint8_t, kHmacSha256Bytes> hmacSha256(std::string_view key, std::string_view message) {
  std::array<uint8_t, kHmacSha256Bytes> mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
           &length) == nullptr ||
      length != kHmacSha256Bytes) {
    // Only an OpenSSL without SHA-256 gets here; a wrong MAC would quietly pass or refuse peers.
    std::abort();
  }
  return mac;
}

bool equalConstantTime(const uint8_t* a, const uint8_t* b, size_t size) {
  return CRYPTO_memcmp(a, b, size) == 0;
}

}  // namespace quendix::platform
