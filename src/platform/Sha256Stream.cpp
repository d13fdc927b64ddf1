/*
 * Hashes data fed in pieces through OpenSSL's EVP interface, and adds hex output and an Ed25519
 * check. The constructor starts a digest, update() feeds it, and finish() reads it and starts the
 * next, so the context is ready for input between calls. A failing digest call aborts the process,
 * while a failed signature check is just false.
 */
#include "platform/Sha256Stream.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace quendix::platform {

// Owns the OpenSSL context. EVP_MD_CTX_free() accepts null, so destroying one before `md` is set
// does no harm.
struct Sha256Stream::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

namespace {
void restart(EVP_MD_CTX* md) {
  // Only an OpenSSL without SHA-256 fails here; a digest that silently skips data would pass
  // a tampered file, so stop instead.
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) std::abort();
}
}  // namespace

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  restart(context_->md);
}

// Defined here because unique_ptr needs the complete Context to delete it.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  // An empty view may carry a null pointer, and it would not change the digest.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) std::abort();
}

std::array<uint8_t, kSha256Bytes> Sha256Stream::finish() {
  std::array<uint8_t, kSha256Bytes> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1 || length != kSha256Bytes) {
    std::abort();
  }
  // A finalised context takes no more data until it is initialised again.
  restart(context_->md);
  return digest;
}

std::string toHexLower(const std::array<uint8_t, kSha256Bytes>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (uint8_t b : digest) {
    // High half first: 0x3C gives "3c".
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

bool verifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != kEd25519PublicKeyBytes || signature.size() != kEd25519SignatureBytes) {
    return false;
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
      publicKey.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = false;
  // The digest argument is null because Ed25519 does its own hashing, and the message is passed in
  // one call for the same reason.
  if (md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1) {
    // Compared with 1 because a failure can be 0 or negative, and a negative value would count as
    // true.
    ok = EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace quendix::platform
