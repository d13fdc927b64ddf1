#include "platform/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/FdWrite.h"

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
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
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

// The writer's process id of `name` when it is "<base>.tmp.<pid>.<n>" (digits only).
std::optional<pid_t> temporaryOwner(std::string_view name, std::string_view base) {
  const std::string prefix = std::string(base) + ".tmp.";
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i != dot && (rest[i] < '0' || rest[i] > '9')) return std::nullopt;
  }
  long pid = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + dot, pid);
  if (error != std::errc() || end != rest.data() + dot || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool processIsRunning(pid_t pid) {
  // EPERM: it runs under another user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

size_t removeStaleTemporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return 0;
  const std::string folder = directoryOf(path);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::optional<pid_t> owner = temporaryOwner(entry->d_name, base);
    if (!owner || *owner == ::getpid() || processIsRunning(*owner)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    stale.emplace_back(entry->d_name);
  }
  size_t removed = 0;
  for (const std::string& name : stale) {
    if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

namespace {

// Whether this process has yet to clear `path`'s stale temporaries: once per path, so that the
// stores written often scan their folder once. The paths a process writes are few; past the
// bound every write of a new path clears (still correct, only slower).
bool firstWriteOf(const std::string& path) {
  static std::mutex mutex;
  static std::unordered_set<std::string> cleared;
  constexpr size_t kMaxPaths = 1024;
  std::lock_guard lock(mutex);
  if (cleared.count(path) != 0) return false;
  if (cleared.size() < kMaxPaths) cleared.insert(path);
  return true;
}

}  // namespace

bool writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
  if (path.empty()) return false;
  // What a writer of this path killed mid-write (an earlier run's, a crashed process's) left.
  if (firstWriteOf(path)) (void)removeStaleTemporaries(path);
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
