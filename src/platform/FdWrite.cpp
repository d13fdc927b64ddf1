/*
 * Repeats write() until the view is empty, dropping the bytes accepted each time; empty input
 * succeeds without a system call.
 */
#include "platform/FdWrite.h"

#include <unistd.h>

#include <cerrno>

namespace quendix::platform {

bool writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace quendix::platform
