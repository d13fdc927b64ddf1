#include "foundation/DeviceIdentity.h"

#include <optional>

#include "foundation/StoreFile.h"
#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "platform/SecureRandom.h"

namespace quendix {
namespace {

constexpr size_t kIdentityLength = 64;  // 32 random bytes as hex
constexpr const char* kFileName = "device_identity.bin";
constexpr const char* kFolderName = "QuendixViewer";
// Readable by every user of the machine (the identity is no secret), writable by the owner.
constexpr unsigned kSharedFolderMode = 0755;
constexpr unsigned kSharedFileMode = 0644;

std::optional<std::string> readIdentity(const std::string& path) {
  std::optional<std::string> text = readWholeFile(path);
  if (text && text->size() == kIdentityLength) return text;
  return std::nullopt;
}

std::string makeIdentity() { return platform::secureRandomHex(kIdentityLength / 2); }

// Copies an identity of an older per-user location to `newPath`. Only the first older file
// that opens is consulted, whatever it holds.
void takeOverOlderIdentity(const std::string& newPath) {
  for (const char* folder : {"QuendixViewer", "Quendix"}) {
    std::string oldPath =
        platform::joinPath(platform::joinPath(platform::userConfigDirectory(), folder), kFileName);
    std::optional<std::string> text = readWholeFile(oldPath);
    if (!text) continue;
    if (text->size() == kIdentityLength) {
      (void)platform::createFileExclusively(newPath, *text, kSharedFileMode);
    }
    return;
  }
}

// The identity kept in `dir`, made there when needed; nothing when `dir` cannot hold one.
std::optional<std::string> loadOrCreateIn(const std::string& dir, const std::string& identity) {
  platform::makeDirectories(dir, kSharedFolderMode);
  std::string path = platform::joinPath(dir, kFileName);
  (void)platform::removeStaleTemporaries(path);  // left by a writer killed mid-save
  if (!readWholeFile(path)) takeOverOlderIdentity(path);
  std::optional<std::string> text = readWholeFile(path);
  if (text && text->size() == kIdentityLength) return text;
  if (identity.empty()) return std::nullopt;
  if (text) {
    // A file of the wrong length is no identity: replace it.
    if (!platform::writeFileAtomically(path, identity, kSharedFileMode)) return std::nullopt;
    return readIdentity(path);
  }
  switch (platform::createFileExclusively(path, identity, kSharedFileMode)) {
    case platform::CreateResult::kCreated:
      return identity;
    case platform::CreateResult::kAlreadyExists:
      // Another process won the race: everyone uses its identity.
      return readIdentity(path);
    case platform::CreateResult::kFailed:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string deviceIdentityDir() {
  return platform::joinPath(platform::machineDataDirectory(), kFolderName);
}

std::string loadOrCreateDeviceId() {
  std::string identity = makeIdentity();
  if (auto stored = loadOrCreateIn(deviceIdentityDir(), identity)) return *stored;
  // Ordinary users cannot write the machine folder; a per-user identity is stable at least.
  std::string userDir = platform::joinPath(platform::userDataDirectory(), kFolderName);
  if (userDir != deviceIdentityDir()) {
    if (auto stored = loadOrCreateIn(userDir, identity)) return *stored;
  }
  return identity;
}

}  // namespace quendix
