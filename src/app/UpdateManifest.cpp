/*
 * Turns the update server's JSON answer into an UpdateInfo and checks its parts.
 * parseUpdateResponse() copies the members, with defaults for missing or mistyped ones, and judges
 * none of them; the checks on signature, version, path and hash are separate calls for the caller
 * to make. The signature covers the text that updateStatement() builds from the version, build
 * number and file hash.
 */
#include "app/UpdateManifest.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/Base64.h"
#include "platform/Sha256Stream.h"

namespace quendix::app {
namespace {

using nlohmann::json;

std::string stringMember(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number truncated toward zero when it fits `T`; 0 for anything else.
template <typename T>
T integerMember(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  // is_number_integer() is also true for unsigned values, so those are split off and compared as
  // uint64_t: 2147483648 read as int32_t gives 0 rather than wrapping.
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      const auto v = it->get<uint64_t>();
      return v <= static_cast<uint64_t>(std::numeric_limits<T>::max()) ? static_cast<T>(v) : 0;
    }
    const auto v = it->get<int64_t>();
    return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()
               ? static_cast<T>(v)
               : 0;
  }
  if (it->is_number_float()) {
    // Truncated before the range test, so for int32_t 2147483647.5 still fits as 2147483647, while
    // 2147483648.0 gives 0.
    const double v = std::trunc(it->get<double>());
    // The bounds as doubles: the upper one of int64 is 2^63, itself out of range.
    if (!std::isfinite(v) || v < static_cast<double>(std::numeric_limits<T>::min()) ||
        v >= -static_cast<double>(std::numeric_limits<T>::min())) {
      return 0;
    }
    return static_cast<T>(v);
  }
  return 0;
}

}  // namespace

bool parseUpdateResponse(std::string_view body, UpdateInfo& info) {
  const json root = json::parse(body);
  if (!root.is_object()) return false;
  auto has = root.find("hasUpdate");
  if (has == root.end() || !has->is_boolean() || !has->get<bool>()) return false;
  // From here each field is written, so a reused `info` keeps nothing from an earlier answer; the
  // false returns above leave it untouched.
  info.version = stringMember(root, "version");
  info.buildNumber = integerMember<int32_t>(root, "buildNumber");
  info.fileSize = integerMember<int64_t>(root, "fileSize");
  info.fileHash = stringMember(root, "fileHash");
  auto mandatory = root.find("mandatory");
  info.mandatory = mandatory != root.end() && mandatory->is_boolean() && mandatory->get<bool>();
  info.minBuild = integerMember<int32_t>(root, "minBuild");
  info.downloadUrl = stringMember(root, "downloadUrl");
  info.signature = stringMember(root, "signature");
  info.notesTitle.clear();
  info.notesBody.clear();
  auto notes = root.find("releaseNotes");
  if (notes != root.end() && notes->is_array()) {
    for (const json& entry : *notes) {
      if (!entry.is_object()) continue;
      const std::string language = stringMember(entry, "language");
      if (language != "en" && language != "tr") continue;
      info.notesTitle = stringMember(entry, "title");
      info.notesBody = stringMember(entry, "body");
      // Turkish wins whatever the order: it ends the search, while an English entry can still be
      // overwritten by a later one.
      if (language == "tr") break;
    }
  }
  return true;
}

// The signature is over these exact bytes, so a change of order, spelling or line ends makes
// existing signatures fail. The hash goes in as received, letter case included.
std::string updateStatement(const UpdateInfo& info) {
  return "quendix-update-v1\nplatform=linux\nversion=" + info.version +
         "\nbuild=" + std::to_string(info.buildNumber) + "\nsha256=" + info.fileHash + "\n";
}

bool updateSignatureValid(const UpdateInfo& info, std::string_view publicKey,
                          int32_t currentBuild) {
  if (publicKey.size() != platform::kEd25519PublicKeyBytes) return false;
  // An equal build is refused too: with currentBuild 7, build 7 fails and build 8 goes on to the
  // signature.
  if (info.buildNumber <= currentBuild) return false;
  const auto signature = platform::base64Decode(info.signature);
  if (!signature) return false;
  return platform::verifyEd25519(publicKey, updateStatement(info), *signature);
}

bool validUpdateVersion(std::string_view version) {
  // The dot names are refused only as the whole version; "1..2" passes.
  if (version.empty() || version.size() > 64 || version == "." || version == "..") return false;
  for (char c : version) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool validDownloadPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // A URL reference starting with "//" names a host, so "//a/b" is refused while "/a//b" passes.
  if (path.size() > 1 && path[1] == '/') return false;
  for (char c : path) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // cast lets them pass.
    const auto u = static_cast<unsigned char>(c);
    if (c == '@' || c == '\\' || c == ' ' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// 64 digits are the 32 bytes of a SHA-256 digest; either letter case passes.
bool wellFormedFileHash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace quendix::app
