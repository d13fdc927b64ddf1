#pragma once
// The update server's offer: its JSON answer, the statement its Ed25519 signature covers, and
// the rules a version and a download path must meet before they become a file name or a URL.
// Pure; any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace quendix::app {

struct UpdateInfo {
  std::string version;
  int32_t buildNumber = 0;
  int64_t fileSize = 0;
  std::string fileHash;  // 64 lower-case hexadecimal digits
  bool mandatory = false;
  int32_t minBuild = 0;
  std::string downloadUrl;  // a path on the same server
  std::string notesTitle;
  std::string notesBody;
  std::string signature;  // base64 of the 64-byte Ed25519 signature of updateStatement()
};

// True when the answer offers an update (filling `info`); false for "hasUpdate" false or
// missing. Throws nlohmann::json::exception when `body` is not JSON; wrong member types give
// the member's default, never an exception.
bool parseUpdateResponse(std::string_view body, UpdateInfo& info);

// The signed text: five lines, each ended by LF.
std::string updateStatement(const UpdateInfo& info);

// True when `info.signature` verifies over updateStatement(info) with the raw 32-byte
// `publicKey`, and the signed build is above `currentBuild`.
[[nodiscard]] bool updateSignatureValid(const UpdateInfo& info, std::string_view publicKey,
                                        int32_t currentBuild);

// [A-Za-z0-9._-]{1,64}, neither "." nor "..".
[[nodiscard]] bool validUpdateVersion(std::string_view version);
// One leading "/", then no "/" right after it, and no "@", "\", blank or control character.
[[nodiscard]] bool validDownloadPath(std::string_view path);
// 64 hexadecimal digits.
[[nodiscard]] bool wellFormedFileHash(std::string_view hash);

}  // namespace quendix::app
