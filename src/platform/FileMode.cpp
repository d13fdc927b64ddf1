#include "platform/FileMode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace quendix::platform {

unsigned fileCreationMask() {
  // "Umask:" of /proc/self/status reads the mask without the umask() round trip, which would
  // leave other threads creating files with a changed mask for a moment.
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) return mask & 0777;
  }
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return static_cast<unsigned>(mask) & 0777;
}

bool giveOrdinaryFileMode(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool changed = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    changed = ::fchmod(fd, static_cast<mode_t>(0666 & ~fileCreationMask())) == 0;
  }
  ::close(fd);
  return changed;
}

}  // namespace quendix::platform
