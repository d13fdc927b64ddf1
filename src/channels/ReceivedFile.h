#pragma once
// A file the host sends, stored on disk while it arrives: a private temporary file (0600,
// created exclusively) in a private folder (0700) of the user's cache folder. The file is
// removed when the object goes, unless it was moved to where the user saves it, so a declined,
// failed or abandoned transfer leaves nothing behind. The file is flock()ed while it lives, so a
// later process can tell one that a crash left behind from one still arriving.
// Not thread-safe: one owner at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quendix::channels {

class ReceivedFile {
 public:
  // The folder received files wait in: $XDG_CACHE_HOME (else $HOME/.cache) + "/quendix/received".
  [[nodiscard]] static std::string defaultFolder();

  // A new empty file in `folder`, which is made 0700 when missing and refused when it is a
  // symlink, not this user's or open to others. Null (and `error` says why) on failure.
  [[nodiscard]] static std::unique_ptr<ReceivedFile> create(const std::string& folder,
                                                            std::string* error = nullptr);
  // Removes the files in `folder` that no living process holds and that are older than
  // `minAgeSeconds` (a crashed viewer's leftovers); the count removed. Nothing is created.
  static size_t removeAbandoned(const std::string& folder, int64_t minAgeSeconds = 60);

  ~ReceivedFile();
  ReceivedFile(const ReceivedFile&) = delete;
  ReceivedFile& operator=(const ReceivedFile&) = delete;

  // Appends `bytes`; false on a write error (the disk full included).
  [[nodiscard]] bool append(std::span<const uint8_t> bytes);
  [[nodiscard]] uint64_t size() const { return size_; }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Moves the contents to `target` (a full path): renamed when on the same file system, else
  // copied through a temporary beside the target; an existing file there is replaced only with
  // `replace`. The temporary is gone afterwards either way. False when it could not be stored.
  [[nodiscard]] bool moveTo(const std::string& target, bool replace);
  // The whole contents, for callers that take bytes; nothing when larger than `maxBytes` or
  // unreadable.
  [[nodiscard]] std::optional<std::vector<uint8_t>> readAll(uint64_t maxBytes) const;

 private:
  ReceivedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void discard();

  int fd_ = -1;
  std::string path_;  // empty once moved or removed
  uint64_t size_ = 0;
};

// Reads exactly `size` bytes at `offset` unless the file ends or fails first; the count read.
size_t readAt(int fd, uint8_t* buffer, size_t size, uint64_t offset);

// Bytes free to this user on the file system holding `folder`; nothing when unknown.
[[nodiscard]] std::optional<uint64_t> freeBytesAt(const std::string& folder);

}  // namespace quendix::channels
