#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quendix::platform {

// Turns a secret into an opaque blob that only the same user can turn back, for passwords kept
// in files. Bound to a per-user key, so a blob copied to another account or machine stays
// unreadable. Implementations are safe to use from any thread; each call may touch the disk.
class UserSecretProtector {
 public:
  virtual ~UserSecretProtector() = default;

  // The blob for `plain`, or nothing when no key could be read or made (temporary: the folder
  // may become writable later).
  [[nodiscard]] virtual std::optional<std::string> protect(std::string_view plain) = 0;
  // The secret of a blob made by protect() under the same key, or nothing when the blob is
  // damaged, was made under another key, or no key exists. Never creates a key.
  [[nodiscard]] virtual std::optional<std::string> unprotect(std::string_view blob) = 0;

  // AES-256-GCM under the 32-byte key in `keyPath`. The key file is made on the first
  // protect(), mode 0600, in a folder created 0700. A key file of the wrong size is set aside
  // as "<keyPath>.bad" (never overwritten in place) before a fresh key is made.
  static std::unique_ptr<UserSecretProtector> create(std::string keyPath);
};

}  // namespace quendix::platform
