#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Sha256.h"

// SHA-256 over data that arrives in pieces (a download), and Ed25519 signature checks of the
// update offers. Any thread; one object per stream.
namespace quendix::platform {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the stream then starts over.
  std::array<uint8_t, kSha256Bytes> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// 64 lower-case hexadecimal digits.
std::string toHexLower(const std::array<uint8_t, kSha256Bytes>& digest);

inline constexpr size_t kEd25519PublicKeyBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;

// True only when `signature` (64 bytes) is a valid Ed25519 signature of `message` by the raw
// 32-byte public key `publicKey`. Wrong lengths give false.
[[nodiscard]] bool verifyEd25519(std::string_view publicKey, std::string_view message,
                                 std::string_view signature);

}  // namespace quendix::platform
