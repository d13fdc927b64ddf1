#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quendix::platform {

// A text file that this and other processes append to (the log). Every append goes to the
// current end of the file in one write, so appends made under a shared lock never interleave.
// Not thread-safe: the owner serialises its calls.
class AppendFile {
 public:
  // Opens `path` for appending, creating it. Empty when it cannot be opened.
  [[nodiscard]] static std::unique_ptr<AppendFile> open(const std::string& path);

  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // The raw descriptor. Its number stays the same for the object's whole life: reopen() swaps
  // the file underneath it, so a crash handler may keep writing to the number it read once.
  int descriptor() const { return fd_; }
  const std::string& path() const { return path_; }

  // The size of the open file as it is now (other processes may have appended); -1 on error.
  [[nodiscard]] int64_t size() const;
  // Writes all of `data` at the end of the file; false on a failed or short write.
  [[nodiscard]] bool append(std::string_view data);
  // True when the path no longer names the open file (another process renamed or deleted it).
  [[nodiscard]] bool isReplaced() const;
  // Opens the path again (creating it) in place of the current file; false when that fails,
  // in which case the current file stays open.
  [[nodiscard]] bool reopen();

 private:
  AppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace quendix::platform
