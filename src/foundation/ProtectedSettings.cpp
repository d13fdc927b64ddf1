/*
 * Converts the unattended password between clear text and its stored form, and derives its hash.
 * protectSetting and tryUnprotectSetting each build a protector on the same key file path, so a
 * stored value depends on that file as well as on its own text. No state is held between calls.
 */
#include "foundation/ProtectedSettings.h"

#include "foundation/Helpers.h"
#include "foundation/Numeric.h"
#include "platform/Base64.h"
#include "platform/Paths.h"
#include "platform/Sha256.h"
#include "platform/UserSecretProtector.h"

namespace quendix {
namespace {

constexpr const char* kProtectedPrefix = "ENC:";
// Must match the length of kProtectedPrefix: the prefix test and the cut before the base64 text
// both rely on it.
constexpr size_t kProtectedPrefixLength = 4;
// Fixed by what the server compares against; changing it invalidates every stored hash.
constexpr const char* kPasswordHashPrefix = "quendix:";

}  // namespace

std::string userSecretKeyPath() {
  return platform::joinPath(platform::joinPath(appDataDir(), "keys"), "user.key");
}

std::string protectSetting(const std::string& value) {
  if (value.empty()) return {};
  auto protector = platform::UserSecretProtector::create(userSecretKeyPath());
  std::optional<std::string> blob = protector->protect(value);
  if (!blob) return {};
  // The prefix goes on even when the value itself starts with "ENC:", so such a password also
  // survives the round trip.
  return kProtectedPrefix + platform::base64Encode(*blob);
}

std::optional<std::string> tryUnprotectSetting(const std::string& value) {
  if (value.size() <= kProtectedPrefixLength ||
      value.compare(0, kProtectedPrefixLength, kProtectedPrefix) != 0) {
    return value;
  }
  std::optional<std::string> blob =
      platform::base64Decode(std::string_view(value).substr(kProtectedPrefixLength));
  // A blob that decodes to no bytes counts as damaged, not as an empty password.
  if (!blob || blob->empty()) return std::nullopt;
  auto protector = platform::UserSecretProtector::create(userSecretKeyPath());
  return protector->unprotect(*blob);
}

std::string unprotectSetting(const std::string& value) {
  return tryUnprotectSetting(value).value_or(std::string());
}

std::string sha256Hex(const std::string& text) {
  return hexEncode(platform::sha256(text));
}

std::string hashUnattendedPassword(const std::string& password) {
  if (password.empty()) return {};
  return sha256Hex(kPasswordHashPrefix + password);
}

}  // namespace quendix
