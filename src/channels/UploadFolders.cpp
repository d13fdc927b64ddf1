/*
 * Keeps a journal of the folders uploads went into and uses it at a later start to find and delete
 * partial files left there. The constructor loads the list, remember() rewrites it as folders are
 * added, and removeLeftovers() sweeps each listed folder and then cuts the list to those still in
 * use. Separately, holdOpen(), releaseOpen() and removeOpen() track the temporaries of the running
 * process in open_. The two halves have a mutex each, so removeOpen() is not held up by a sweep or
 * a journal write.
 */
#include "channels/UploadFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "channels/FileTransferWire.h"
#include "foundation/Logger.h"
#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"

namespace quendix::channels {

namespace {

constexpr const char* kTag = "FileHost";
constexpr std::string_view kPrefix = ".quendix-";
constexpr std::string_view kSuffix = ".part";
constexpr size_t kTokenLength = 16;
constexpr size_t kMaxJournalBytes = 256 * 1024;
constexpr size_t kMaxFolderBytes = 4096;

// "/a/b" gives "/a". A slash at position 0 is handled apart because "/b" would otherwise give an
// empty string instead of "/".
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Opens `relative` beneath `rootFd` as a folder, refusing any symlink on the way.
int openFolderBeneath(int rootFd, const std::string& relative) {
  // Zeroed in full because openat2 rejects a call whose unused fields, such as the mode without
  // O_CREAT, are not zero.
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how));
}

struct Swept {
  size_t removed = 0;
  bool held = false;  // a temporary a living upload holds stays
};

Swept sweep(int folderFd) {
  Swept swept;
  // closedir() also closes the descriptor given to fdopendir(), so the listing gets a duplicate
  // and folderFd stays usable for the openat() and unlinkat() calls below.
  const int listFd = ::dup(folderFd);
  if (listFd < 0) return swept;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return swept;
  }
  // The names are gathered first so that no entry is unlinked while readdir() is still walking the
  // folder.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (UploadFolders::isUploadTemporary(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    // O_NONBLOCK keeps a FIFO with a matching name from blocking the open; the S_ISREG check then
    // passes over it.
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;  // a symlink or a special file of that name is not ours
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      // A flock belongs to the open file description, so an upload in this same process counts as
      // a holder too. A lock won here ends with the close below.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        swept.held = true;
      } else if (::unlinkat(folderFd, name.c_str(), 0) == 0) {
        ++swept.removed;
      }
    }
    ::close(fd);
  }
  return swept;
}

}  // namespace

UploadFolders::UploadFolders(std::string root, std::string journal)
    : root_(std::move(root)), journal_(std::move(journal)) {
  std::string text;
  if (!journal_.empty() && platform::readRegularFile(journal_, kMaxJournalBytes, text) ==
                               platform::RegularFileRead::kRead) {
    folders_ = parseJournal(text);
  }
}

UploadFolders::~UploadFolders() {
  // Only the duplicated folder descriptors are closed; the files themselves are left to
  // removeOpen() or to their uploads.
  for (auto& [name, open] : open_) ::close(open.folderFd);
}

bool UploadFolders::isUploadTemporary(std::string_view name) {
  // The exact length, 9 + 16 + 5 = 30, ensures that prefix and suffix cannot overlap and that the
  // substr below is the whole token.
  if (name.size() != kPrefix.size() + kTokenLength + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  const std::string_view token = name.substr(kPrefix.size(), kTokenLength);
  return std::all_of(token.begin(), token.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string> UploadFolders::parseJournal(std::string_view text) {
  std::vector<std::string> folders;
  size_t start = 0;
  while (start <= text.size() && folders.size() < kMaxFolders) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.empty() || line.size() > kMaxFolderBytes || line.front() == '/') continue;
    if (line.find('\0') != std::string_view::npos) continue;
    bool safe = true;
    size_t from = 0;
    // The bound includes line.size() so that a trailing slash is caught: for "a/" the second pass
    // starts at 2, finds an empty part and drops the line. A lone "." passes, as it stands for the
    // root.
    while (safe && from <= line.size()) {
      size_t to = line.find('/', from);
      if (to == std::string_view::npos) to = line.size();
      const std::string_view part = line.substr(from, to - from);
      safe = !part.empty() && part != "..";
      from = to + 1;
    }
    if (!safe) continue;
    std::string folder(line);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(std::move(folder));
    }
  }
  return folders;
}

std::vector<std::string> UploadFolders::folders() const {
  std::lock_guard lock(mutex_);
  return folders_;
}

size_t UploadFolders::removeLeftovers() {
  std::lock_guard lock(mutex_);
  if (folders_.empty()) return 0;
  // O_PATH is enough for a descriptor that only serves as the base of later lookups. If it fails,
  // the list and journal stay untouched for another attempt.
  const int rootFd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    QLOG(1, kTag, "Upload leftovers not checked: %s cannot be opened (%s)",
         escapeForLog(root_).c_str(), std::strerror(errno));
    return 0;
  }
  size_t removed = 0;
  std::vector<std::string> stillHeld;
  for (const std::string& folder : folders_) {
    const int fd = openFolderBeneath(rootFd, folder);
    if (fd < 0) continue;  // gone, or reached only through a symlink: forgotten
    const Swept swept = sweep(fd);
    ::close(fd);
    removed += swept.removed;
    if (swept.held) stillHeld.push_back(folder);
  }
  ::close(rootFd);
  folders_ = std::move(stillHeld);
  (void)writeLocked();
  return removed;
}

bool UploadFolders::remember(const std::string& relativeFolder) {
  // Running the folder through the parser ensures that what is stored reads back the same: "a\nb"
  // yields two entries and "a\r" comes back as "a", so both are refused.
  const std::vector<std::string> parsed = parseJournal(relativeFolder);
  if (parsed.size() != 1 || parsed.front() != relativeFolder) return false;
  std::lock_guard lock(mutex_);
  // A known folder moves to the end, so a, b, c becomes b, c, a and the front is the one used
  // longest ago.
  const auto known = std::find(folders_.begin(), folders_.end(), relativeFolder);
  if (known != folders_.end()) {
    if (known + 1 == folders_.end()) return true;
    folders_.erase(known);
  }
  folders_.push_back(relativeFolder);
  // One erase suffices, since the list held at most kMaxFolders before this push.
  if (folders_.size() > kMaxFolders) folders_.erase(folders_.begin());
  return writeLocked();
}

bool UploadFolders::holdOpen(int folderFd, int fileFd, const std::string& name) {
  struct stat st {};
  if (::fstat(fileFd, &st) != 0) return false;
  std::lock_guard lock(openMutex_);
  // A second entry under the same name would overwrite the first and leak its folder descriptor.
  if (openClosed_ || open_.count(name) != 0) return false;
  // The entry owns its duplicate, so the caller may close folderFd at any time.
  const int folder = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (folder < 0) return false;
  open_[name] = Open{folder, st.st_dev, st.st_ino};
  return true;
}

void UploadFolders::releaseOpen(const std::string& name) {
  std::lock_guard lock(openMutex_);
  const auto it = open_.find(name);
  // Normal after removeOpen() has emptied the map: a late release finds nothing and closes no
  // descriptor twice.
  if (it == open_.end()) return;
  ::close(it->second.folderFd);
  open_.erase(it);
}

size_t UploadFolders::removeOpen() {
  std::lock_guard lock(openMutex_);
  // Set under the same lock as the loop, so a concurrent holdOpen() either registers first and is
  // handled here, or is refused.
  openClosed_ = true;
  size_t removed = 0;
  for (auto& [name, open] : open_) {
    // Only the file this process made: one renamed, or put there in its place, stays.
    struct stat st {};
    if (::fstatat(open.folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_dev == open.device && st.st_ino == open.inode &&
        ::unlinkat(open.folderFd, name.c_str(), 0) == 0) {
      ++removed;
    }
    ::close(open.folderFd);
  }
  open_.clear();
  return removed;
}

// The caller must hold mutex_. An empty list is stored as no journal at all, so a file already
// missing counts as success.
bool UploadFolders::writeLocked() {
  if (journal_.empty()) return false;
  bool ok = true;
  if (folders_.empty()) {
    ok = ::unlink(journal_.c_str()) == 0 || errno == ENOENT;
  } else {
    std::string text;
    for (const std::string& folder : folders_) text += folder + "\n";
    ok = platform::makeDirectories(folderOf(journal_), 0700) &&
         platform::writeFileAtomically(journal_, text, 0600);
  }
  if (!ok && !writeFailedLogged_) {
    writeFailedLogged_ = true;
    QLOG(1, kTag, "Upload folder list %s cannot be written: leftovers of a crash stay",
         escapeForLog(journal_).c_str());
  }
  return ok;
}

}  // namespace quendix::channels
