#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>

#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "platform/SecureRandom.h"
#include "platform/UserSecretProtector.h"

namespace quendix::platform {
namespace {

constexpr size_t kKeyBytes = 32;  // AES-256
constexpr size_t kIvBytes = 12;   // the GCM nonce size that needs no extra hashing
constexpr size_t kTagBytes = 16;  // full-length tag; shorter tags weaken forgery resistance
// First byte of every blob, so that a later format can be told apart from this one.
constexpr unsigned char kBlobVersion = 1;
// Bound as associated data: a blob of another program using the same key does not decrypt.
constexpr std::string_view kAssociatedData = "QuendixViewer";

using Key = std::array<unsigned char, kKeyBytes>;

enum class KeyState {
  kLoaded,
  kMissing,
  kWrongSize,   // a regular file that cannot be a key
  kUnreadable,  // not ours to replace: permissions, a symbolic link, an I/O error
};

KeyState readKey(const std::string& path, Key& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? KeyState::kMissing : KeyState::kUnreadable;
  struct stat st {};
  KeyState state = KeyState::kUnreadable;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_size != static_cast<off_t>(kKeyBytes)) {
      state = KeyState::kWrongSize;
    } else if (::read(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size())) {
      state = KeyState::kLoaded;
    }
  }
  ::close(fd);
  return state;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

class UserSecretProtectorAesGcm final : public UserSecretProtector {
 public:
  explicit UserSecretProtectorAesGcm(std::string keyPath) : keyPath_(std::move(keyPath)) {}

  std::optional<std::string> protect(std::string_view plain) override {
    Key key{};
    if (!loadOrCreateKey(key)) return std::nullopt;
    std::array<unsigned char, kIvBytes> iv{};
    if (!secureRandom(iv.data(), iv.size()) || plain.size() > INT_MAX / 2) return std::nullopt;

    CipherCtx c;
    std::string blob(1 + kIvBytes + plain.size() + kTagBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    out[0] = kBlobVersion;
    std::copy(iv.begin(), iv.end(), out + 1);
    unsigned char* cipherText = out + 1 + kIvBytes;
    int len = 0;
    int finalLen = 0;
    bool ok =
        c.ctx != nullptr &&
        EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) == 1 &&
        EVP_EncryptUpdate(c.ctx, nullptr, &len, aad(), aadLen()) == 1 &&
        EVP_EncryptUpdate(c.ctx, cipherText, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(c.ctx, cipherText + len, &finalLen) == 1 &&
        static_cast<size_t>(len + finalLen) == plain.size() &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, cipherText + plain.size()) == 1;
    if (!ok) return std::nullopt;
    return blob;
  }

  std::optional<std::string> unprotect(std::string_view blob) override {
    if (blob.size() < 1 + kIvBytes + kTagBytes ||
        static_cast<unsigned char>(blob[0]) != kBlobVersion || blob.size() > INT_MAX / 2) {
      return std::nullopt;
    }
    Key key{};
    if (readKey(keyPath_, key) != KeyState::kLoaded) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    const unsigned char* iv = in + 1;
    const unsigned char* cipherText = iv + kIvBytes;
    size_t cipherLen = blob.size() - 1 - kIvBytes - kTagBytes;
    std::array<unsigned char, kTagBytes> tag{};
    std::copy(cipherText + cipherLen, cipherText + cipherLen + kTagBytes, tag.begin());

    CipherCtx c;
    std::string plain(cipherLen, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    int len = 0;
    int finalLen = 0;
    bool ok = c.ctx != nullptr &&
              EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &len, aad(), aadLen()) == 1 &&
              EVP_DecryptUpdate(c.ctx, out, &len, cipherText, static_cast<int>(cipherLen)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(c.ctx, out + len, &finalLen) == 1;
    if (!ok) return std::nullopt;
    return plain;
  }

 private:
  static const unsigned char* aad() {
    return reinterpret_cast<const unsigned char*>(kAssociatedData.data());
  }
  static int aadLen() { return static_cast<int>(kAssociatedData.size()); }

  bool loadOrCreateKey(Key& key) {
    std::lock_guard lock(mutex_);
    KeyState state = readKey(keyPath_, key);
    if (state == KeyState::kLoaded) return true;
    if (state == KeyState::kUnreadable) return false;
    if (!makeDirectories(parentOf(keyPath_), 0700) || !secureRandom(key.data(), key.size())) {
      return false;
    }
    std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    if (state == KeyState::kWrongSize) {
      // A key file of the wrong size decrypts nothing as it is, but it may be the user's only
      // copy of a damaged key: set it aside as "<name>.bad" rather than replace it, then make a
      // fresh key so that what is saved from now on is protected.
      if (::rename(keyPath_.c_str(), (keyPath_ + ".bad").c_str()) != 0 && errno != ENOENT) {
        return false;
      }
    }
    switch (createFileExclusively(keyPath_, bytes, 0600)) {
      case CreateResult::kCreated:
        return true;
      case CreateResult::kAlreadyExists:
        // Another process made the key first; use its key so both can read each other's blobs.
        return readKey(keyPath_, key) == KeyState::kLoaded;
      case CreateResult::kFailed:
        return false;
    }
    return false;
  }

  const std::string keyPath_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<UserSecretProtector> UserSecretProtector::create(std::string keyPath) {
  return std::make_unique<UserSecretProtectorAesGcm>(std::move(keyPath));
}

}  // namespace quendix::platform
