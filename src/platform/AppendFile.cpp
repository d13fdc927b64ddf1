/*
 * Keeps one descriptor on a log file that other processes may rename or delete. isReplaced()
 * detects that, and reopen() then puts the file now at the path under the same descriptor number.
 */
#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quendix::platform {
namespace {

int openForAppend(const std::string& path) {
  // 0666 before the umask, as an ordinary text file is created.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

std::unique_ptr<AppendFile> AppendFile::open(const std::string& path) {
  int fd = openForAppend(path);
  if (fd < 0) return nullptr;
  return std::unique_ptr<AppendFile>(new AppendFile(fd, path));
}

AppendFile::~AppendFile() { ::close(fd_); }

int64_t AppendFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool AppendFile::append(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    // After a partial write, the loop goes on with the rest: 4 of 10 bytes taken leaves 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool AppendFile::isReplaced() const {
  struct stat open {};
  struct stat named {};
  if (::fstat(fd_, &open) != 0) return true;
  if (::stat(path_.c_str(), &named) != 0) return true;
  // Inode numbers are unique only within one device, so both must match.
  return open.st_dev != named.st_dev || open.st_ino != named.st_ino;
}

bool AppendFile::reopen() {
  int fd = openForAppend(path_);
  if (fd < 0) return false;
  // dup2 swaps the file atomically under the same number, so no writer ever sees it closed.
  int result;
  do {
    result = ::dup2(fd, fd_);
  } while (result < 0 && errno == EINTR);
  ::close(fd);
  return result >= 0;
}

}  // namespace quendix::platform
