#pragma once
// What both ends of the "file-transfer" channel share: the records, the limits, transfer ids,
// name rules, the strict key readers and the log escaping of peer-supplied text.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quendix::channels {

inline constexpr size_t kFileChunkSize = 16384;
// The largest file either end takes from the other.
inline constexpr uint64_t kMaxDownloadBytes = 2ull * 1024 * 1024 * 1024;
inline constexpr size_t kMaxIncomingTransfers = 8;
// Senders stop queuing above the high mark and resume at the low mark.
inline constexpr uint64_t kBufferedHighMark = 1048576;
inline constexpr uint64_t kBufferedLowMark = 262144;
inline constexpr const char* kMimeType = "application/octet-stream";
inline constexpr size_t kMaxNameBytes = 255;
// The deepest file-transfer message nests 3 levels (a listing's entries); anything far deeper
// is not one of ours and is dropped before a handler walks it.
inline constexpr int kMaxMessageDepth = 16;

struct FileTransferInfo {
  std::string transferId;
  std::string name;
  uint64_t size = 0;
  std::string mimeType;
  int32_t totalChunks = 0;
};

struct FileConflictInfo {
  std::string transferId;
  std::string existingName;
  uint64_t existingSize = 0;
  int64_t existingModified = 0;
  std::string existingPath;
  std::string newName;
  uint64_t newSize = 0;
  int64_t newModified = 0;
};

struct DirEntry {
  std::string name;
  bool isDir = false;
  uint64_t size = 0;
  int64_t modified = 0;
};

// max(1, ceil(size / 16384)); -1 when that does not fit a signed 32-bit count.
[[nodiscard]] int64_t chunkCountFor(uint64_t size);

// Base 36 of `wallMs` without leading zeros, then 4 characters of [0-9a-z] from `rng`.
[[nodiscard]] std::string makeTransferId(int64_t wallMs, std::mt19937& rng);
// The same for the current wall time with a fresh generator seeded from the random device.
[[nodiscard]] std::string makeTransferId();

// Control characters written as \xNN, so a peer's text cannot forge log lines.
[[nodiscard]] std::string escapeForLog(std::string_view text);

// One path component: control characters become '_', the result is cut to 255 bytes at a
// UTF-8 boundary. Empty when the name is "", "." or ".." or holds '/' or NUL.
[[nodiscard]] std::string componentName(std::string_view name);
// The local file name of an upload: the part after the last '/', made one component.
[[nodiscard]] std::string uploadNameOf(std::string_view path);

[[nodiscard]] bool isValidUtf8(std::string_view text);

// Whether `value` holds containers nested more than `maxDepth` levels (the value itself is
// level 1). Walks without recursion and stops at the first level too deep.
[[nodiscard]] bool nestedDeeperThan(const nlohmann::json& value, int maxDepth);

// A message key of the wrong JSON type: the whole message is dropped.
class BadMessage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strict readers: a missing key gives the default, a key of another type throws BadMessage.
[[nodiscard]] std::string readText(const nlohmann::json& m, const char* key,
                                   std::string fallback = {});
[[nodiscard]] bool readBool(const nlohmann::json& m, const char* key, bool fallback);
// Unsigned integers only (a negative or fractional number is the wrong type).
[[nodiscard]] uint64_t readUnsigned(const nlohmann::json& m, const char* key, uint64_t fallback);
// Integers in [INT64_MIN, INT64_MAX].
[[nodiscard]] int64_t readSigned(const nlohmann::json& m, const char* key, int64_t fallback);

}  // namespace quendix::channels
