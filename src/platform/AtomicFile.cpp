#include "platform/AtomicFile.h"

#include "platform/FdWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace quendix::platform {
namespace {

// A name of `path`'s folder private to this process and call: two writers of one store (threads
// or processes) never share, truncate or rename each other's temporary.
std::string temporaryName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

// Writes `bytes` into the new file `tmpPath` and makes it durable. The file is removed again
// when anything fails, so no partial temporary file survives.
bool writeTemporary(const std::string& tmpPath, std::string_view bytes, unsigned mode) {
  int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode));
  if (fd < 0) return false;
  // O_CREAT applies the umask; the stores rely on the exact mode (0600 for secrets).
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 &&
            writeAll(fd, bytes) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(tmpPath.c_str());
  return ok;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the rename itself durable; a failure here does not undo the new file, so it is ignored.
void syncDirectory(const std::string& path) {
  int fd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
  if (path.empty()) return false;
  const std::string tmpPath = temporaryName(path);
  if (!writeTemporary(tmpPath, bytes, mode)) return false;
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    ::unlink(tmpPath.c_str());
    return false;
  }
  syncDirectory(path);
  return true;
}

CreateResult createFileExclusively(const std::string& path, std::string_view bytes, unsigned mode) {
  if (path.empty()) return CreateResult::kFailed;
  const std::string tmpPath = temporaryName(path);
  if (!writeTemporary(tmpPath, bytes, mode)) {
    struct stat st {};
    // The folder may be read-only while the file already exists in it.
    if (::stat(path.c_str(), &st) == 0) return CreateResult::kAlreadyExists;
    return CreateResult::kFailed;
  }
  // link() fails with EEXIST instead of replacing, unlike rename().
  int rc = ::link(tmpPath.c_str(), path.c_str());
  int linkErrno = errno;
  ::unlink(tmpPath.c_str());
  if (rc == 0) {
    syncDirectory(path);
    return CreateResult::kCreated;
  }
  return linkErrno == EEXIST ? CreateResult::kAlreadyExists : CreateResult::kFailed;
}

}  // namespace quendix::platform
