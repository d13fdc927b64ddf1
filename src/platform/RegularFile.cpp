/*
 * Reads a whole small file into memory after checking what was opened, and reports why when it
 * refuses. The caller's text is cleared first and filled only on success.
 */
#include "platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quendix::platform {

RegularFileRead readRegularFile(const std::string& path, size_t maxBytes, std::string& text) {
  text.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return RegularFileRead::kMissing;
    // O_NOFOLLOW turns a final symbolic link into ELOOP; a socket gives ENXIO.
    return errno == ELOOP || errno == ENXIO ? RegularFileRead::kNotRegular
                                            : RegularFileRead::kFailed;
  }
  struct stat st {};
  RegularFileRead result = RegularFileRead::kRead;
  // Checking the open descriptor, not the path, ties the answer to the file that is read.
  if (::fstat(fd, &st) != 0) {
    result = RegularFileRead::kFailed;
  } else if (!S_ISREG(st.st_mode)) {
    result = RegularFileRead::kNotRegular;
  } else {
    // The extra byte reveals excess length: with a limit of 10, reading 11 bytes means too long.
    std::string buffer(maxBytes + 1, '\0');
    size_t got = 0;
    while (got < buffer.size()) {
      const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = RegularFileRead::kFailed;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (result == RegularFileRead::kRead) {
      if (got > maxBytes) {
        result = RegularFileRead::kTooLong;
      } else {
        buffer.resize(got);
        text = std::move(buffer);
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace quendix::platform
