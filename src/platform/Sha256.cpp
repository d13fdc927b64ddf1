#include "platform/Sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace quendix::platform {

std::array<uint8_t, kSha256Bytes> sha256(std::string_view bytes) {
  std::array<uint8_t, kSha256Bytes> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != kSha256Bytes) {
    // Only an OpenSSL without SHA-256 gets here; a wrong digest would silently break every
    // password check, so stop instead.
    std::abort();
  }
  return digest;
}

}  // namespace quendix::platform
