/*
 * Serves files beneath one root folder to a viewer over a FileChannel: it lists folders, stores
 * uploads and streams downloads. Messages enter through onMessage and chunk bytes through
 * onBinary, and both work on the shared upload and download records under mutex_. An upload goes
 * from offer, through an optional conflict answer, to chunks written into a temporary file that is
 * renamed into place at the end. A download is offered and queued, then streamed by the sender
 * thread once accepted; that thread also expires idle uploads. send() takes mutex_ itself, so
 * messages go out after the lock is released.
 */
#include "channels/FileTransferHost.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "channels/FileTransferPacing.h"
#include "foundation/Logger.h"

namespace quendix::channels {

namespace {
constexpr const char* kTag = "FileHost";
using json = nlohmann::json;

// These texts reach the viewer in an "error" field or the log as the reason for a refusal.
constexpr const char* kNotPermitted = "File transfer is not permitted";
constexpr const char* kOutside = "Path is outside the shared folder";
constexpr const char* kNotFound = "Not found";
constexpr const char* kNotRegular = "Not a regular file";
constexpr const char* kCannotRead = "Cannot read file";
constexpr const char* kCannotWrite = "Cannot write file";
constexpr const char* kIncomplete = "Transfer incomplete";
constexpr const char* kTimedOut = "Transfer timed out";

// Resetting to -1 makes a second call on the same descriptor do nothing, so a reused descriptor
// number is not closed by mistake.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The leading dot keeps unfinished uploads out of listings, since listDirectory skips names that
// start with one.
std::string temporaryName() {
  std::random_device device;
  char name[64];
  std::snprintf(name, sizeof name, ".quendix-%08x%08x.part", device(), device());
  return name;
}

// openat2 reports EXDEV when a path would leave the root and ELOOP for a magic link or too many
// symlinks, so both read as outside the folder. Other errors, a permission error for example,
// share one general text.
const char* openError(int error) {
  if (error == ENOENT || error == ENOTDIR) return kNotFound;
  if (error == EXDEV || error == ELOOP) return kOutside;
  return kCannotRead;
}
}  // namespace

// One incoming file. The record owns its descriptors and its temporary, so erasing it from
// uploads_ is all it takes to abandon an upload: the destructor closes and unlinks. completeUpload
// sets tempFd to -1 first, which turns that unlink off.
struct FileTransferHost::Upload {
  std::string name;
  std::string folderPath;  // the absolute folder shown in conflicts
  std::string relativeFolder;  // beneath the root
  // Creating, renaming and unlinking all go through this descriptor, so they stay in the folder
  // checked at the offer even if its path is renamed or swapped later.
  int dirFd = -1;
  std::string tempName;
  int tempFd = -1;
  uint64_t size = 0;
  int32_t totalChunks = 0;
  // Never exceeds size: onBinary checks a chunk before writing it.
  uint64_t written = 0;
  int32_t receivedChunks = 0;
  // Set once the temporary exists. Until then chunk headers for this id are ignored.
  bool accepted = false;
  bool replace = false;
  std::chrono::steady_clock::time_point offeredAt = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastActivity = offeredAt;  // accept, chunk headers
  // What a stop cut short removes the temporary through; null when nothing does.
  std::shared_ptr<UploadFolders> heldBy;
  ~Upload() {
    if (tempFd >= 0) {
      ::close(tempFd);
      ::unlinkat(dirFd, tempName.c_str(), 0);
    }
    // Let go only after the unlink: a stop in between still finds the temporary.
    if (heldBy) heldBy->releaseOpen(tempName);
    // Closed last because the unlink above needs it.
    if (dirFd >= 0) ::close(dirFd);
  }
};

// One outgoing file. It is opened when requested and read through that descriptor, so a rename
// between offer and accept does not change what is sent.
struct FileTransferHost::Download {
  std::string id;
  std::string name;
  int fd = -1;
  // Fixed at the request. Bytes appended later are not sent, and a file that has shrunk ends the
  // transfer with an error.
  uint64_t size = 0;
  int32_t totalChunks = 0;
  bool accepted = false;
  std::chrono::steady_clock::time_point offeredAt;
  ~Download() {
    if (fd >= 0) ::close(fd);
  }
};

FileTransferHost::FileTransferHost(std::shared_ptr<FileChannel> channel, std::string root,
                                   bool permitted)
    : FileTransferHost(std::move(channel), std::move(root), permitted, Options{}) {}

// Trailing slashes are stripped because relativePath expects the slash right after the root's
// text: "/srv/share//" becomes "/srv/share", while "/" stays as it is. The sender thread starts
// last, when the members it reads are set.
FileTransferHost::FileTransferHost(std::shared_ptr<FileChannel> channel, std::string root,
                                   bool permitted, Options options)
    : channel_(std::move(channel)),
      rootPath_(std::move(root)),
      options_(options),
      permitted_(permitted) {
  while (rootPath_.size() > 1 && rootPath_.back() == '/') rootPath_.pop_back();
  // An empty or relative root is not opened; openBeneath then fails with ENOENT.
  if (!rootPath_.empty() && rootPath_.front() == '/') {
    rootFd_ = ::open(rootPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (rootFd_ < 0) QLOG(1, kTag, "File transfer root unavailable: %s", rootPath_.c_str());
  sender_ = std::thread([this] { senderLoop(); });
}

// close() may already have run; its joinable test makes the second call harmless.
FileTransferHost::~FileTransferHost() {
  close();
  closeFd(rootFd_);
}

// Ends all transfers and joins the sender. Clearing uploads_ also removes their temporaries
// through the destructor. The join must come after the lock is released, because the sender needs
// mutex_ to see closing_ and leave.
void FileTransferHost::close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    uploads_.clear();
    downloads_.clear();
    sendingCancelled_ = true;
  }
  cv_.notify_all();
  if (sender_.joinable()) sender_.join();
}

// Takes mutex_ to test closing_, so a caller that holds it would deadlock. Once closing has begun
// the message is dropped.
void FileTransferHost::send(const json& message) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
  }
  channel_->sendText(message);
}

// Withdrawing permission cancels open uploads, queued downloads and the one being sent. The ids
// are gathered under the lock and reported afterwards, because send() locks too.
void FileTransferHost::setPermitted(bool permitted) {
  permitted_ = permitted;
  if (permitted) return;
  std::vector<std::string> cancelled;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, upload] : uploads_) cancelled.push_back(id);
    uploads_.clear();
    pendingChunkId_.clear();
    for (const auto& d : downloads_) cancelled.push_back(d->id);
    downloads_.clear();
    // The download being sent has already left downloads_, so it is reached through sendingId_ and
    // a flag the sender polls.
    if (!sendingId_.empty()) {
      cancelled.push_back(sendingId_);
      sendingCancelled_ = true;
    }
  }
  cv_.notify_all();
  for (const std::string& id : cancelled) send(json{{"type", "file-cancel"}, {"transferId", id}});
}

// Turns an absolute path into one relative to the root, by text alone; links are left to
// openBeneath. With root "/srv/share", "/srv/share//a/./b" gives "a/b", the root itself gives ".",
// and "/srv/shared" fails because no slash follows the prefix. Any ".." part is refused, even one
// that would stay inside.
bool FileTransferHost::relativePath(const std::string& path, std::string& relative) const {
  // The system calls stop at a NUL, so the path opened would differ from the path checked here.
  if (path.find('\0') != std::string::npos) return false;
  std::string rest;
  if (path == rootPath_) {
    rest = "";
  } else if (rootPath_ == "/" && !path.empty() && path.front() == '/') {
    // Root "/" already ends in its slash, so the general case below would look for a second one.
    rest = path.substr(1);
  } else if (path.size() > rootPath_.size() && path.compare(0, rootPath_.size(), rootPath_) == 0 &&
             path[rootPath_.size()] == '/') {
    rest = path.substr(rootPath_.size() + 1);
  } else {
    return false;
  }
  relative.clear();
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string part = rest.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") {
      if (!relative.empty()) relative += '/';
      relative += part;
    }
    start = end + 1;
  }
  // openat2 fails on an empty path, so the root is named ".".
  if (relative.empty()) relative = ".";
  return true;
}

// The kernel resolves the path and refuses any step out of the root, symlinks included, so there
// is no gap between check and open. Returns a descriptor the caller must close, or -1 with the
// errno in error.
int FileTransferHost::openBeneath(const std::string& relative, int flags, int& error) const {
  if (rootFd_ < 0) {
    error = ENOENT;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, rootFd_, relative.c_str(), &how, sizeof how);
  error = fd < 0 ? errno : 0;
  return static_cast<int>(fd);
}

// Expired uploads are swept first, whatever the message holds, so their slots are free for a new
// offer and a late chunk header no longer finds them. Standard exceptions from reading or handling
// the message are logged here and go no further.
void FileTransferHost::onMessage(const json& message) {
  std::vector<std::string> abandoned;
  {
    std::lock_guard lock(mutex_);
    abandoned = takeAbandonedUploads(std::chrono::steady_clock::now());
  }
  reportAbandoned(abandoned);
  if (!message.is_object()) return;
  try {
    const std::string type = readText(message, "type");
    const std::string id = readText(message, "transferId");
    handle(type, id, message);
  } catch (const BadMessage& e) {
    if (std::string held; requestLogAllowed(held))
      QLOG(1, kTag, "File request dropped: %s%s", e.what(), held.c_str());
  } catch (const std::exception& e) {
    if (std::string held; requestLogAllowed(held))
      QLOG(1, kTag, "File request failed: %s%s", escapeForLog(e.what()).c_str(), held.c_str());
  }
}

// Limits how many log lines a peer's messages can cause. When a line is allowed, suffix reports
// those held back since; when not, suffix is left alone. It has its own mutex, apart from the
// transfer state.
bool FileTransferHost::requestLogAllowed(std::string& suffix) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  std::lock_guard lock(logMutex_);
  unsigned long long heldBack = 0;
  if (!requestLog_.allow(now, heldBack)) return false;
  suffix = heldBackSuffix(heldBack);
  return true;
}

void FileTransferHost::handle(const std::string& type, const std::string& id, const json& m) {
  if (type == "dir-request") {
    listDirectory(readText(m, "requestId"), readText(m, "path"));
  } else if (type == "file-offer") {
    offerUpload(id, m);
  } else if (type == "file-conflict-resolve") {
    resolveConflict(id, readText(m, "action"));
  } else if (type == "file-chunk-header") {
    // The fallback -1 never matches receivedChunks, which starts at 0 and only grows, so a header
    // without an index fails the upload.
    const int64_t index = readSigned(m, "chunkIndex", -1);
    std::string failed;
    {
      std::lock_guard lock(mutex_);
      // A header replaces any earlier one still waiting for its bytes, so binary data is credited
      // only to the latest valid header.
      pendingChunkId_.clear();
      const auto it = uploads_.find(id);
      if (it == uploads_.end() || !it->second->accepted) return;
      it->second->lastActivity = std::chrono::steady_clock::now();
      if (index != it->second->receivedChunks) {
        failed = id;
      } else {
        pendingChunkId_ = id;
      }
    }
    // failUpload takes mutex_, so it is called after the block above has released it.
    if (!failed.empty()) failUpload(failed, kIncomplete);
  } else if (type == "file-complete") {
    completeUpload(id);
  } else if (type == "file-request") {
    requestDownload(id, readText(m, "path"));
  } else if (type == "file-accept") {
    acceptDownload(id);
  } else if (type == "file-cancel") {
    cancel(id);
  }
}

// Sends one dir-response whatever happens, with either entries or an error. An empty path asks for
// the root, and the answer then carries the root's real path so the viewer can build on it.
void FileTransferHost::listDirectory(const std::string& requestId, const std::string& path) {
  json response{{"type", "dir-response"},
                {"requestId", requestId},
                {"path", path},
                {"error", ""},
                {"entries", json::array()}};
  std::string relative;
  if (!permitted_) {
    response["error"] = kNotPermitted;
  } else if (path.empty()) {
    response["path"] = rootPath_;
    relative = ".";
  } else if (!relativePath(path, relative)) {
    response["error"] = kOutside;
  }
  if (response["error"] == "") {
    int error = 0;
    const int fd = openBeneath(relative, O_RDONLY | O_DIRECTORY, error);
    // fdopendir takes over fd on success, so closedir closes it; when it fails, fd is still ours
    // to close.
    if (fd < 0) {
      response["error"] = openError(error);
    } else if (DIR* dir = ::fdopendir(fd)) {
      while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // Dot names cover ".", ".." and upload temporaries. Names that are not UTF-8 are left out
        // because the JSON library throws when it serializes them.
        if (name.empty() || name[0] == '.' || !isValidUtf8(name)) continue;
        // Entries are resolved from the root, so a link leading out is left out.
        int entryError = 0;
        const int entryFd =
            openBeneath(relative == "." ? name : relative + "/" + name, O_PATH, entryError);
        if (entryFd < 0) continue;
        struct stat st {};
        const bool ok = ::fstat(entryFd, &st) == 0;
        ::close(entryFd);
        if (!ok) continue;
        const bool isDir = S_ISDIR(st.st_mode);
        response["entries"].push_back(json{{"name", name},
                                           {"isDir", isDir},
                                           {"size", isDir ? 0 : static_cast<uint64_t>(st.st_size)},
                                           {"modified", static_cast<int64_t>(st.st_mtime)}});
      }
      ::closedir(dir);
    } else {
      ::close(fd);
      response["error"] = kCannotRead;
    }
  }
  if (response["error"] != "") response["entries"] = json::array();
  send(response);
}

// Checks an offer, opens its target folder and records it, then either asks the viewer about an
// existing file or accepts at once. No temporary is created before the answer.
void FileTransferHost::offerUpload(const std::string& id, const json& m) {
  const std::string rawName = readText(m, "name");
  const uint64_t size = readUnsigned(m, "size", 0);
  const int64_t announced = readSigned(m, "totalChunks", 0);
  const std::string savePath = readText(m, "savePath");
  // The viewer learns only that the offer was rejected; the reason goes to the log.
  const auto reject = [&](const char* why) {
    if (std::string held; requestLogAllowed(held))
      QLOG(1, kTag, "Upload %s refused: %s%s", escapeForLog(id).c_str(), why, held.c_str());
    send(json{{"type", "file-reject"}, {"transferId", id}});
  };
  if (!permitted_) return reject(kNotPermitted);
  const std::string name = componentName(rawName);
  // A name that componentName would alter is refused, rather than stored under a name the viewer
  // did not ask for.
  if (id.empty() || name.empty() || name != rawName) return reject("bad name");
  const int64_t expected = chunkCountFor(size);
  // An announced count of 0 is taken as not given; any other value must equal the count worked out
  // from the size.
  if (expected < 0 || (announced != 0 && announced != expected)) return reject("bad size");

  std::string relative = ".";
  std::string folderPath = rootPath_;
  if (!savePath.empty()) {
    if (!relativePath(savePath, relative)) return reject(kOutside);
    folderPath = savePath;
  }
  auto upload = std::make_unique<Upload>();
  upload->name = name;
  upload->folderPath = folderPath;
  upload->relativeFolder = relative;
  upload->size = size;
  upload->totalChunks = static_cast<int32_t>(expected);
  int error = 0;
  upload->dirFd = openBeneath(relative, O_PATH | O_DIRECTORY, error);
  if (upload->dirFd < 0) return reject(openError(error));

  struct stat existing {};
  // Without following links, a symlink of that name counts as the existing entry itself, matching
  // the final rename, which acts on the link.
  const bool exists = ::fstatat(upload->dirFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return reject("a folder has that name");
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    // An id already in use is refused as well, so a second offer cannot displace a running upload.
    taken = uploads_.count(id) != 0 || uploads_.size() >= kMaxIncomingTransfers;
    if (!taken) uploads_[id] = std::move(upload);
  }
  // Answered without the lock: sending takes it.
  if (taken) return reject("too many uploads");
  if (exists) {
    std::string shownPath = folderPath;
    // savePath is shown as the viewer sent it and may end in a slash: "/srv/in" and "/srv/in/"
    // both give "/srv/in/a.txt".
    if (shownPath.back() != '/') shownPath += '/';
    send(json{{"type", "file-conflict"},
              {"transferId", id},
              {"existingName", name},
              {"existingSize", static_cast<uint64_t>(existing.st_size)},
              {"existingModified", static_cast<int64_t>(existing.st_mtime)},
              {"existingPath", shownPath + name},
              {"newName", name},
              {"newSize", size},
              {"newModified", 0}});
    return;
  }
  // The empty action accepts without the right to replace, so a file that appears under this name
  // during the upload is not overwritten.
  resolveConflict(id, "");
}

// Handles the viewer's conflict answer and also offers without a conflict. "skip" rejects,
// "replace" allows overwriting, and any other action accepts but keeps an existing file. An upload
// already accepted is ignored, so a repeated answer cannot create a second temporary.
void FileTransferHost::resolveConflict(const std::string& id, const std::string& action) {
  bool accepted = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = uploads_.find(id);
    if (it == uploads_.end() || it->second->accepted) return;
    Upload& u = *it->second;
    if (action == "skip") {
      uploads_.erase(it);
    } else {
      u.replace = action == "replace";
      u.tempName = temporaryName();
      // The folder is remembered first: a crash at any later point leaves a temporary the
      // next start finds.
      if (options_.uploadFolders) (void)options_.uploadFolders->remember(u.relativeFolder);
      // O_EXCL makes a name clash fail instead of writing into a file that is already there. The
      // umask narrows mode 0666 as for any new file.
      u.tempFd = ::openat(u.dirFd, u.tempName.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      // Held while the upload lives, a crash included: what tells a leftover from a live one.
      if (u.tempFd >= 0) (void)::flock(u.tempFd, LOCK_EX | LOCK_NB);
      // Known to the process's stop from here on; once the stop came, no upload is made.
      if (u.tempFd >= 0 && options_.uploadFolders) {
        if (options_.uploadFolders->holdOpen(u.dirFd, u.tempFd, u.tempName)) {
          u.heldBy = options_.uploadFolders;
        } else {
          ::close(u.tempFd);
          ::unlinkat(u.dirFd, u.tempName.c_str(), 0);
          // With -1 here the record's destructor does not close or unlink a second time.
          u.tempFd = -1;
        }
      }
      if (u.tempFd < 0) {
        uploads_.erase(it);
      } else {
        u.accepted = true;
        u.lastActivity = std::chrono::steady_clock::now();
        accepted = true;
      }
    }
  }
  // The sender thread keeps the time of the uploads open.
  if (accepted) cv_.notify_all();
  if (!accepted && action != "skip")
    QLOG(1, kTag, "Upload %s: cannot create the file", escapeForLog(id).c_str());
  send(json{{"type", accepted ? "file-accept" : "file-reject"}, {"transferId", id}});
}

// Stores the bytes announced by the last chunk header. Without a pending header they are dropped.
void FileTransferHost::onBinary(std::span<const uint8_t> bytes) {
  std::string failed;
  const char* why = kIncomplete;
  {
    std::lock_guard lock(mutex_);
    if (pendingChunkId_.empty()) return;
    // Taking the id out means one header admits one binary message.
    const std::string id = std::exchange(pendingChunkId_, {});
    const auto it = uploads_.find(id);
    if (it == uploads_.end()) return;
    Upload& u = *it->second;
    // With size 100 and 90 bytes written, a chunk of 20 would reach 110 and fails the upload. A
    // chunk that is too short passes here and is caught by the total in completeUpload.
    if (bytes.size() > kFileChunkSize || u.written + bytes.size() > u.size ||
        u.receivedChunks >= u.totalChunks) {
      failed = id;
    } else {
      size_t done = 0;
      // write may take only part of the data, so it is repeated from where it stopped; an
      // interrupted call is retried.
      while (done < bytes.size()) {
        const ssize_t n = ::write(u.tempFd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (done != bytes.size()) {
        failed = id;
        why = kCannotWrite;
      } else {
        u.written += done;
        ++u.receivedChunks;
      }
    }
  }
  if (!failed.empty()) failUpload(failed, why);
}

// Erasing the record removes the temporary. If the id is already gone, by a cancel for example,
// nothing is sent.
void FileTransferHost::failUpload(const std::string& id, const char* error) {
  {
    std::lock_guard lock(mutex_);
    if (uploads_.erase(id) == 0) return;
    if (pendingChunkId_ == id) pendingChunkId_.clear();
  }
  QLOG(1, kTag, "Upload %s failed: %s", escapeForLog(id).c_str(), error);
  send(json{{"type", "file-error"}, {"transferId", id}, {"error", error}});
  send(json{{"type", "file-cancel"}, {"transferId", id}});
}

// The caller must hold mutex_. Expired uploads are erased, temporaries included, but only the
// accepted ones are returned for reporting; an offer whose conflict was never answered goes
// silently.
std::vector<std::string> FileTransferHost::takeAbandonedUploads(
    std::chrono::steady_clock::time_point now) {
  std::vector<std::string> ids;
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    const Upload& u = *it->second;
    // An offer left on a conflict answer past the viewer's own wait, or an accepted upload
    // whose bytes stopped coming: their temporaries would hold a slot and disk space for the
    // rest of the session.
    const bool left = u.accepted ? now - u.lastActivity >= options_.uploadIdleTimeout
                                 : now - u.offeredAt >= 2 * options_.acceptTimeout;
    if (!left) {
      ++it;
      continue;
    }
    if (u.accepted) ids.push_back(it->first);
    if (pendingChunkId_ == it->first) pendingChunkId_.clear();
    it = uploads_.erase(it);
  }
  return ids;
}

// The earliest moment takeAbandonedUploads would find something, or nothing without uploads. The
// caller must hold mutex_. Both methods must use the same limits: an earlier deadline here would
// make the sender loop spin, a later one would delay the cleanup.
std::optional<std::chrono::steady_clock::time_point> FileTransferHost::nextUploadDeadline() const {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& [id, upload] : uploads_) {
    const auto at = upload->accepted ? upload->lastActivity + options_.uploadIdleTimeout
                                     : upload->offeredAt + 2 * options_.acceptTimeout;
    if (!next || at < *next) next = at;
  }
  return next;
}

// Call without mutex_, since send() takes it. The viewer is told about each id even when the log
// line is held back.
void FileTransferHost::reportAbandoned(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (std::string held; requestLogAllowed(held)) {
      QLOG(1, kTag, "Upload %s abandoned: nothing received for %lld ms%s", escapeForLog(id).c_str(),
           static_cast<long long>(options_.uploadIdleTimeout.count()), held.c_str());
    }
    send(json{{"type", "file-error"}, {"transferId", id}, {"error", kTimedOut}});
    send(json{{"type", "file-cancel"}, {"transferId", id}});
  }
}

// Moves the record out of the map first, so the slow flush and rename run without mutex_ and a
// cancel can no longer touch it. Success is logged but not answered; a failure sends file-error.
void FileTransferHost::completeUpload(const std::string& id) {
  std::unique_ptr<Upload> upload;
  {
    std::lock_guard lock(mutex_);
    const auto it = uploads_.find(id);
    if (it == uploads_.end() || !it->second->accepted) return;
    upload = std::move(it->second);
    uploads_.erase(it);
  }
  Upload& u = *upload;
  // An empty file's one empty chunk may never arrive: some stacks cannot send empty messages.
  if (u.written != u.size || (u.receivedChunks != u.totalChunks && u.size != 0)) {
    QLOG(1, kTag, "Upload %s incomplete", escapeForLog(id).c_str());
    send(json{{"type", "file-error"}, {"transferId", id}, {"error", kIncomplete}});
    return;  // the temporary goes with the record
  }
  // Flushed before the rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  bool ok = ::fsync(u.tempFd) == 0;
  // close comes first in the expression so that it runs even when fsync failed.
  ok = ::close(u.tempFd) == 0 && ok;
  // From here the destructor leaves the name alone, so a failed rename has to unlink the temporary
  // itself. Without "replace", RENAME_NOREPLACE makes the rename fail if the name has been taken
  // meanwhile.
  u.tempFd = -1;
  // rename replaces a symlink of that name, never what it points to.
  if (ok && ::renameat2(u.dirFd, u.tempName.c_str(), u.dirFd, u.name.c_str(),
                        u.replace ? 0 : RENAME_NOREPLACE) == 0) {
    QLOG(1, kTag, "Upload %s stored (%zu bytes)", escapeForLog(id).c_str(),
         static_cast<size_t>(u.size));
    return;
  }
  ::unlinkat(u.dirFd, u.tempName.c_str(), 0);
  QLOG(1, kTag, "Upload %s could not be stored", escapeForLog(id).c_str());
  send(json{{"type", "file-error"}, {"transferId", id}, {"error", kCannotWrite}});
}

// Opens and checks the file, queues it and offers it to the viewer. No content is read until the
// viewer accepts.
void FileTransferHost::requestDownload(const std::string& id, const std::string& path) {
  const auto refuse = [&](const char* error) {
    send(json{{"type", "file-error"}, {"transferId", id}, {"error", error}});
  };
  if (id.empty()) return;
  if (!permitted_) return refuse(kNotPermitted);
  std::string relative;
  if (!relativePath(path, relative) || relative == ".") return refuse(kOutside);
  int error = 0;
  auto d = std::make_unique<Download>();
  d->id = id;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file test below
  // then refuses it.
  d->fd = openBeneath(relative, O_RDONLY | O_NONBLOCK, error);
  if (d->fd < 0) return refuse(openError(error));
  struct stat st {};
  if (::fstat(d->fd, &st) != 0) return refuse(kCannotRead);
  if (!S_ISREG(st.st_mode)) return refuse(kNotRegular);
  d->size = static_cast<uint64_t>(st.st_size);
  // Tested before the chunk count is narrowed to 32 bits.
  if (d->size > kMaxDownloadBytes) return refuse(kCannotRead);
  d->totalChunks = static_cast<int32_t>(chunkCountFor(d->size));
  const size_t slash = relative.rfind('/');
  d->name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  d->offeredAt = std::chrono::steady_clock::now();
  // Built before d moves into the queue, where another thread may cancel and free it.
  const json offer{{"type", "file-offer"},  {"transferId", id},
                   {"name", d->name},       {"size", d->size},
                   {"mimeType", kMimeType}, {"totalChunks", d->totalChunks}};
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (downloads_.size() < kMaxIncomingTransfers) {
      downloads_.push_back(std::move(d));
      queued = true;
    }
  }
  if (!queued) return refuse(kCannotRead);
  // Sent only after queuing, so that a quick file-accept finds the record.
  send(offer);
  cv_.notify_all();
}

// Only marks the record and wakes the sender, which does the streaming. An unknown id changes
// nothing.
void FileTransferHost::acceptDownload(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    for (auto& d : downloads_) {
      if (d->id == id) d->accepted = true;
    }
  }
  cv_.notify_all();
}

// Covers the places an id can be: an upload, a queued download or the one being sent. The last
// belongs to the sender thread, so it is flagged instead of freed.
void FileTransferHost::cancel(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    uploads_.erase(id);
    if (pendingChunkId_ == id) pendingChunkId_.clear();
    std::erase_if(downloads_, [&](const auto& d) { return d->id == id; });
    if (sendingId_ == id) sendingCancelled_ = true;
  }
  cv_.notify_all();
}

// Sends downloads one at a time in the order offered; an unanswered one at the front is waited for
// until it is accepted, cancelled or timed out. mutex_ is held while choosing and released while
// reading and sending.
void FileTransferHost::senderLoop() {
  std::unique_lock lock(mutex_);
  while (!closing_) {
    // Uploads left open are given up here too, so a viewer that goes silent still loses them.
    if (std::vector<std::string> abandoned = takeAbandonedUploads(std::chrono::steady_clock::now());
        !abandoned.empty()) {
      lock.unlock();
      reportAbandoned(abandoned);
      lock.lock();
      // The state may have changed while unlocked, so closing_ and the queues are tested again.
      continue;
    }
    const auto uploadDeadline = nextUploadDeadline();
    if (downloads_.empty()) {
      // Even with nothing to send, the thread must wake when the next upload expires.
      if (uploadDeadline) {
        cv_.wait_until(lock, *uploadDeadline);
      } else {
        cv_.wait(lock);
      }
      continue;
    }
    // Valid only while the lock is held: a wait below may let a cancel free the record, so the
    // loop starts over after it.
    Download& front = *downloads_.front();
    if (!front.accepted) {
      const auto deadline = front.offeredAt + options_.acceptTimeout;
      if (std::chrono::steady_clock::now() >= deadline) {
        QLOG(1, kTag, "Download %s not accepted — dropped", escapeForLog(front.id).c_str());
        downloads_.pop_front();
      } else {
        cv_.wait_until(lock, uploadDeadline ? std::min(deadline, *uploadDeadline) : deadline);
      }
      continue;
    }
    // The sender now owns the record, so a cancel cannot close the file during a read. sendingId_
    // is set under the same lock, so a cancel finds the id either in the queue or there.
    std::unique_ptr<Download> d = std::move(downloads_.front());
    downloads_.pop_front();
    sendingId_ = d->id;
    sendingCancelled_ = false;
    lock.unlock();

    std::vector<uint8_t> buffer(kFileChunkSize);
    const uint64_t headerBound = chunkHeaderBound(d->id, d->totalChunks);
    bool stopped = false;
    const auto cancelled = [&] {
      std::lock_guard guard(mutex_);
      return closing_ || sendingCancelled_;
    };
    for (int32_t k = 0; k < d->totalChunks && !stopped; ++k) {
      if (cancelled()) {
        stopped = true;
        break;
      }
      // Widened before multiplying, so large files do not overflow 32 bits. With a chunk size of
      // 1000 and a file of 2500 bytes, k = 2 gives offset 2000 and want 500.
      const uint64_t offset = static_cast<uint64_t>(k) * kFileChunkSize;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kFileChunkSize, d->size - offset));
      size_t got = 0;
      while (got < want) {
        const ssize_t n =
            ::pread(d->fd, buffer.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file now ends before its offered size; the short count is reported below
        // as a read failure.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got != want) {
        send(json{{"type", "file-error"}, {"transferId", d->id}, {"error", kCannotRead}});
        send(json{{"type", "file-cancel"}, {"transferId", d->id}});
        stopped = true;
        break;
      }
      // The header goes ahead of its bytes because the binary message carries no id or index of
      // its own.
      channel_->sendText(json{{"type", "file-chunk-header"},
                              {"transferId", d->id},
                              {"chunkIndex", k},
                              {"totalChunks", d->totalChunks}});
      channel_->sendBinary(std::span<const uint8_t>(buffer.data(), got));
      // Room for the next header and chunk: at most the high mark plus one chunk queued.
      if (channel_->bufferedAmount() + headerBound > kBufferedHighMark) {
        // Waits in slices of 50 ms so that a cancel, a shutdown or a closed channel is noticed
        // while the queue is still full.
        while (!channel_->waitBufferedAtMost(kBufferedLowMark, std::chrono::milliseconds(50))) {
          if (cancelled() || !channel_->isOpen()) {
            stopped = true;
            break;
          }
        }
      }
    }
    // A transfer that was cut short must not be announced as complete.
    if (!stopped && !cancelled()) send(json{{"type", "file-complete"}, {"transferId", d->id}});
    // Closes the file before the lock is taken again.
    d.reset();
    lock.lock();
    sendingId_.clear();
  }
}

}  // namespace quendix::channels
