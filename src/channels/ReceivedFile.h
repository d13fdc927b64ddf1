#pragma once
// A file the host sends, stored on disk while it arrives: a private temporary file (0600,
// created exclusively) in a private folder (0700) of the user's cache folder. The file is
// removed when the object goes, unless it was moved to where the user saves it, so a declined,
// failed or abandoned transfer leaves nothing behind; a complete one let go once the process
// is being ended (platform::processStopping()) stays for the next start instead. The file is
// flock()ed while it lives, so a later process can tell one that a crash left behind from one still
// arriving. Not thread-safe: one owner at a time (a move on a worker owns it until it reports
// back).
#include <cstdint>
#include <functional>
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
  // Cleans up what an earlier run left in `folder`: the files of ours that no living process
  // holds, the incomplete ones only when older than `minAgeSeconds`. One marked complete is the
  // user's and stays,
  // renamed to its name (never over an existing file: " (1)" and on), its path added to `kept`;
  // an incomplete one is removed. The count removed. Nothing is created.
  static constexpr int64_t kAbandonedAfterSeconds = 60;
  static size_t removeAbandoned(const std::string& folder,
                                int64_t minAgeSeconds = kAbandonedAfterSeconds,
                                std::vector<std::string>* kept = nullptr);

  ~ReceivedFile();
  ReceivedFile(const ReceivedFile&) = delete;
  ReceivedFile& operator=(const ReceivedFile&) = delete;

  // Appends `bytes`; false on a write error (the disk full included).
  [[nodiscard]] bool append(std::span<const uint8_t> bytes);
  [[nodiscard]] uint64_t size() const { return size_; }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Records durably that every byte arrived, and the file's `name` (made one safe component),
  // by renaming it in place: a run that ends before the user saves it leaves a file the next
  // run keeps rather than removes. False when the mark could not be made (the file stays).
  [[nodiscard]] bool markComplete(const std::string& name);

  // Moves the contents to `target` (a full path): renamed when on the same file system, else
  // copied through a temporary beside the target; an existing file there is replaced only with
  // `replace`. The temporary is gone afterwards either way. False when it could not be stored
  // (the file then stays as it was). Blocks on disk I/O for as long as a whole-file copy
  // takes: ReceivedFileMover runs it off the GUI thread. `progress` (bytes done, total) is
  // called before each chunk of a copy and once at the end; false from it cancels the copy.
  using MoveProgress = std::function<bool(uint64_t done, uint64_t total)>;
  [[nodiscard]] bool moveTo(const std::string& target, bool replace,
                            const MoveProgress& progress = {});
  // The whole contents, for callers that take bytes; nothing when larger than `maxBytes` or
  // unreadable.
  [[nodiscard]] std::optional<std::vector<uint8_t>> readAll(uint64_t maxBytes) const;

 private:
  ReceivedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void discard();

  int fd_ = -1;
  std::string path_;  // empty once moved or removed
  uint64_t size_ = 0;
  bool complete_ = false;  // marked complete: every byte arrived
};

// Reads exactly `size` bytes at `offset` unless the file ends or fails first; the count read.
size_t readAt(int fd, uint8_t* buffer, size_t size, uint64_t offset);

// Bytes free to this user on the file system holding `folder`; nothing when unknown.
[[nodiscard]] std::optional<uint64_t> freeBytesAt(const std::string& folder);

}  // namespace quendix::channels
