/*
 * Keeps one token per device in a file. Each candidate folder goes through the same steps: read
 * the file, set aside content that is not a token, then create the file exclusively, so that of
 * several processes starting together one writes and the rest read its token. The shared identity
 * folder is tried first and the per-user folder after it; failure in both reaches the caller as an
 * empty string.
 */
#include "foundation/OwnerToken.h"

#include <cstdio>
#include <optional>

#include "foundation/DeviceIdentity.h"
#include "foundation/StoreFile.h"
#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "platform/SecureRandom.h"

namespace quendix {
namespace {

constexpr size_t kTokenLength = 64;  // 32 random bytes as hex
constexpr const char* kFileName = "owner_token.bin";
constexpr const char* kFolderName = "QuendixViewer";
// The identity folder is shared and readable; the token inside it is the owner's alone.
constexpr unsigned kSharedFolderMode = 0755;
constexpr unsigned kTokenFileMode = 0600;

bool isToken(const std::string& text) {
  // Counts every character, so 64 digits followed by a newline make 65 and are refused.
  if (text.size() != kTokenLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string makeToken() { return platform::secureRandomHex(kTokenLength / 2); }

std::optional<std::string> readToken(const std::string& path) {
  std::optional<std::string> text = readWholeFile(path);
  if (text && isToken(*text)) return text;
  return std::nullopt;
}

std::optional<std::string> loadOrCreateIn(const std::string& dir, const std::string& fresh,
                                          unsigned folderMode) {
  platform::makeDirectories(dir, folderMode);
  const std::string path = platform::joinPath(dir, kFileName);
  if (std::optional<std::string> text = readWholeFile(path)) {
    if (isToken(*text)) return text;
    // Something else sits where the token belongs: keep it aside, never silently lose it.
    if (std::rename(path.c_str(), (path + ".bad").c_str()) != 0) return std::nullopt;
  }
  // Checked only after the read, so a stored token is still returned when no new one could be
  // made.
  if (fresh.empty()) return std::nullopt;
  switch (platform::createFileExclusively(path, fresh, kTokenFileMode)) {
    case platform::CreateResult::kCreated:
      return fresh;
    case platform::CreateResult::kAlreadyExists:
      return readToken(path);  // another process won the race: everyone uses its token
    case platform::CreateResult::kFailed:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string loadOrCreateOwnerTokenIn(const std::string& dir) {
  return loadOrCreateIn(dir, makeToken(), 0700).value_or(std::string());
}

std::string loadOrCreateOwnerToken() {
  // Made once, so both folders are offered the same value.
  const std::string fresh = makeToken();
  if (auto stored = loadOrCreateIn(deviceIdentityDir(), fresh, kSharedFolderMode)) return *stored;
  const std::string userDir = platform::joinPath(platform::userDataDirectory(), kFolderName);
  // Skipped when both paths are the same, as that folder has just failed.
  if (userDir != deviceIdentityDir()) {
    if (auto stored = loadOrCreateIn(userDir, fresh, 0700)) return *stored;
  }
  return {};
}

}  // namespace quendix
