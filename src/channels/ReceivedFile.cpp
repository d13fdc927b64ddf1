#include "channels/ReceivedFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "channels/FileTransferWire.h"
#include "foundation/Logger.h"
#include "platform/FileMode.h"
#include "platform/Paths.h"
#include "platform/StopSignals.h"

namespace quendix::channels {

namespace {

constexpr const char* kPrefix = ".qx-received-";
// A file whose every byte arrived: kCompletePrefix + the temporary's six random characters +
// "-" + its name. The prefixes are the same length, so the random part sits at one place.
constexpr const char* kCompletePrefix = ".qx-complete-";
constexpr size_t kPrefixLength = 13;
constexpr size_t kTokenLength = 6;
constexpr size_t kMaxComponent = 255;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The first `max` bytes of `text`, cut at a UTF-8 boundary.
std::string cutUtf8(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// `name` as one safe component of at most `max` bytes, its extension kept, `suffix` before it.
// Never a name the clean-up takes for a file of ours.
std::string safeName(const std::string& name, const std::string& suffix, size_t max) {
  std::string base = uploadNameOf(name);
  if (base.empty()) base = "file";
  if (startsWith(base, ".qx-")) base = "_" + base;
  const size_t dot = base.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0 && base.size() - dot <= 16;
  const std::string extension = hasExtension ? base.substr(dot) : std::string();
  const std::string stem = hasExtension ? base.substr(0, dot) : base;
  return cutUtf8(stem, max - suffix.size() - extension.size()) + suffix + extension;
}

bool syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Gives a complete leftover its own name in the folder, never over a file there; the new
// name, or nothing when none could be taken (the file then stays as it is).
std::optional<std::string> restoreName(int dirFd, const std::string& entry) {
  const std::string name = entry.substr(std::min(entry.size(), kPrefixLength + kTokenLength + 1));
  constexpr int kMaxNumbers = 100;
  for (int n = 0; n <= kMaxNumbers; ++n) {
    const std::string suffix = n == 0 ? std::string() : " (" + std::to_string(n) + ")";
    const std::string candidate = safeName(name, suffix, kMaxComponent);
    if (::renameat2(dirFd, entry.c_str(), dirFd, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      return candidate;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool writeAll(int fd, const uint8_t* data, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool renameTo(const std::string& from, const std::string& to, bool replace) {
  return replace ? ::rename(from.c_str(), to.c_str()) == 0
                 : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// The folder must be ours alone: a folder others can enter or replace would let them read or
// swap the file while it arrives.
bool privateFolder(const std::string& folder, std::string* error) {
  if (!platform::makeDirectories(folder, 0700)) {
    if (error) *error = "cannot create " + folder;
    return false;
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    if (error) *error = folder + " is not a folder of this user";
    return false;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    if (error) *error = folder + " is open to others";
    return false;
  }
  return true;
}

}  // namespace

size_t readAt(int fd, uint8_t* buffer, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

std::string ReceivedFile::defaultFolder() {
  std::string cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    cache = platform::joinPath(home, ".cache");
  } else {
    cache = platform::privateTempDirectory();
  }
  return platform::joinPath(platform::joinPath(cache, "quendix"), "received");
}

std::unique_ptr<ReceivedFile> ReceivedFile::create(const std::string& folder, std::string* error) {
  if (!privateFolder(folder, error)) return nullptr;
  std::string pattern = platform::joinPath(folder, std::string(kPrefix) + "XXXXXX");
  // mkostemp: O_EXCL and mode 0600.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::string("cannot create a file in ") + folder + ": " + strerror(errno);
    return nullptr;
  }
  // Held until the descriptor closes, a crash included: what tells a leftover from a live file.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  return std::unique_ptr<ReceivedFile>(new ReceivedFile(fd, std::move(pattern)));
}

bool ReceivedFile::markComplete(const std::string& name) {
  if (fd_ < 0 || path_.empty()) return false;
  const size_t slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash);
  const std::string entry = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (entry.size() < kPrefixLength + kTokenLength) return false;
  const std::string head = kCompletePrefix + entry.substr(kPrefixLength, kTokenLength) + "-";
  const std::string target =
      platform::joinPath(folder, head + safeName(name, {}, kMaxComponent - head.size()));
  if (target == path_) return complete_ = true;
  // The data first, then the name, then the folder: a mark that outlives a power cut stands
  // for a whole file.
  if (::fsync(fd_) != 0 || !renameTo(path_, target, false)) return false;
  path_ = target;
  complete_ = true;
  (void)syncFolder(folder);
  return true;
}

size_t ReceivedFile::removeAbandoned(const std::string& folder, int64_t minAgeSeconds,
                                     std::vector<std::string>* kept) {
  struct stat st {};
  // Only a folder of this user's that nobody else can touch, as create() makes it.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return 0;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const int dirFd = ::dirfd(dir);
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const bool complete = startsWith(name, kCompletePrefix);
    if (!complete && !startsWith(name, kPrefix)) continue;
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat file {};
    // The age keeps a file created a moment ago, before its owner took the lock, out of reach.
    // A complete one was marked by its owner while it held the lock, so the lock alone tells:
    // a run ended a moment ago leaves it to the very next start.
    if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_uid == ::geteuid() &&
        (complete || now - static_cast<int64_t>(file.st_mtime) >= minAgeSeconds) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (!complete) {
        if (::unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
      } else if (std::optional<std::string> restored = restoreName(dirFd, name)) {
        // The user's file now, with the mode any file of theirs gets.
        const std::string path = platform::joinPath(folder, *restored);
        (void)platform::giveOrdinaryFileMode(path);
        if (kept) kept->push_back(path);
      }
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

ReceivedFile::~ReceivedFile() {
  // A whole file let go while the process is being ended (its save box closed with the
  // program, not by the user) stays for the next start, as after a crash.
  if (complete_ && !path_.empty() && platform::processStopping()) {
    QLOG(1, "Capture", "Received file kept for the next start: %s", escapeForLog(path_).c_str());
    path_.clear();
  }
  discard();
}

void ReceivedFile::discard() {
  if (!path_.empty()) (void)::unlink(path_.c_str());
  path_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ReceivedFile::append(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return false;
  if (!writeAll(fd_, bytes.data(), bytes.size(), size_)) return false;
  size_ += bytes.size();
  return true;
}

std::optional<std::vector<uint8_t>> ReceivedFile::readAll(uint64_t maxBytes) const {
  if (fd_ < 0 || size_ > maxBytes) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(size_));
  if (readAt(fd_, bytes.data(), bytes.size(), 0) != bytes.size()) return std::nullopt;
  return bytes;
}

bool ReceivedFile::moveTo(const std::string& target, bool replace, const MoveProgress& progress) {
  if (fd_ < 0 || path_.empty() || target.empty()) return false;
  if (::fsync(fd_) != 0) return false;
  if (renameTo(path_, target, replace)) {
    path_.clear();  // no longer ours to remove
    discard();
    if (progress) (void)progress(size_, size_);
    return true;
  }
  if (errno != EXDEV) return false;
  // Another file system: a copy beside the target, renamed only when whole.
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::mt19937 rng{std::random_device{}()};
  std::string temporary;
  int out = -1;
  for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
    temporary = folder + ".qx-download-" + std::to_string(rng()) + ".part";
    out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) return false;
  }
  if (out < 0) return false;
  bool ok = true;
  std::vector<uint8_t> buffer(1 << 20);
  for (uint64_t offset = 0; ok && offset < size_;) {
    if (progress && !progress(offset, size_)) {
      ok = false;
      break;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size_ - offset));
    ok = readAt(fd_, buffer.data(), want, offset) == want &&
         writeAll(out, buffer.data(), want, offset);
    offset += want;
  }
  if (ok && ::fsync(out) != 0) ok = false;
  if (::close(out) != 0) ok = false;
  if (ok) ok = renameTo(temporary, target, replace);
  if (!ok) {
    (void)::unlink(temporary.c_str());
    return false;
  }
  discard();
  if (progress) (void)progress(size_, size_);
  return true;
}

std::optional<uint64_t> freeBytesAt(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace quendix::channels
