/*
 * Keeps the state and display text behind a two-pane file transfer window: a local folder, a
 * remote folder and a list of transfer rows. Local listings are read from disk at once, while a
 * remote one is only asked for through a hook, and the remote pane changes when onDirListing
 * brings the answer. Transfer events find their row by id and move it to running (1), complete (2)
 * or failed (3), from which the text functions build what is shown. The free functions format
 * values, order entries, find the documents folder and save a file. No lock is taken, so calls on
 * one model must not overlap.
 */
#include "channels/FileTransferWindowModel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>

namespace quendix::channels {

namespace {
// The format must consume exactly one double. Output beyond 63 characters is cut, not overrun.
std::string printf1(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}
// Folds ASCII letters only, whatever the locale; the bytes of other UTF-8 letters pass unchanged
// and so sort by byte value.
unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
}  // namespace

// Units are powers of 1024, and only plain bytes have no decimals: 1023 gives "1023 B", 1536 gives
// "1.50 KiB".
std::string formatByteSize(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  if (n <= 1048575) return printf1("%.2f KiB", static_cast<double>(n) / 1024.0);
  if (n <= 1073741823) return printf1("%.2f MiB", static_cast<double>(n) / 1048576.0);
  return printf1("%.2f GiB", static_cast<double>(n) / 1073741824.0);
}

std::string formatSpeed(double speed) {
  if (speed < 1024) return printf1("%.0f B/s", speed);
  if (speed < 1048576) return printf1("%.2f KiB/s", speed / 1024.0);
  return printf1("%.2f MiB/s", speed / 1048576.0);
}

// Folders come before files, then names are compared without ASCII case. Both panes sort with
// this, so it must stay a strict ordering: two equal names have to give false both ways, or
// std::sort is undefined.
bool compareDirEntries(const DirEntry& a, const DirEntry& b) {
  if (a.isDir != b.isDir) return a.isDir;
  const size_t n = std::min(a.name.size(), b.name.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = fold(static_cast<unsigned char>(a.name[i]));
    const unsigned char y = fold(static_cast<unsigned char>(b.name[i]));
    if (x != y) return x < y;
  }
  // One name is a prefix of the other here, so the shorter goes first: "log" before "log1".
  return a.name.size() < b.name.size();
}

// Zero means the time is unknown and gives an empty text, as does a time that localtime_r cannot
// represent. Other times are shown in the machine's local zone.
std::string formatModified(int64_t seconds) {
  if (seconds == 0) return {};
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  if (::localtime_r(&t, &local) == nullptr) return {};
  // %p depends on the locale; the C locale's texts are fixed here.
  char buf[64];
  // Hours 0 and 12 both read as 12 on a 12-hour clock: 00:05 becomes 12:05 AM and 13:05 becomes
  // 01:05 PM.
  const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d %s", local.tm_mon + 1,
                local.tm_mday, local.tm_year + 1900, hour12, local.tm_min, local.tm_sec,
                local.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

std::string transferReasonText(const std::string& reason, bool english) {
  struct Text {
    const char* code;
    const char* en;
    const char* tr;
  };
  // The entry with the empty code answers an empty reason; it is not a fallback for unknown codes.
  static const Text kTexts[] = {
      {"rejected_by_remote", "Rejected by remote", "Uzak tarafça reddedildi"},
      {"timed_out", "Timed out waiting for remote accept", "Zaman aşımı"},
      {"cannot_open_local", "Cannot open local file", "Yerel dosya açılamadı"},
      {"cancelled_by_remote", "Cancelled by remote", "Uzak tarafça iptal edildi"},
      {"cancelled_by_local", "Cancelled", "İptal edildi"},
      {"busy", "Another transfer is in progress", "Başka bir transfer sürüyor"},
      {"channel_not_ready", "File channel not ready", "Dosya kanalı hazır değil"},
      {"cannot_read_local", "Cannot read local file", "Yerel dosya okunamadı"},
      {"cannot_write_local", "Cannot write local file", "Yerel dosya yazılamadı"},
      {"incomplete", "Transfer incomplete", "Transfer eksik"},
      {"offer_refused", "Offer refused", "Teklif reddedildi"},
      {"", "Transfer failed", "Transfer başarısız"},
  };
  for (const Text& t : kTexts) {
    if (reason == t.code) return english ? t.en : t.tr;
  }
  // An unlisted reason is shown as it came, so free text from the other end still reaches the
  // user.
  return reason;
}

namespace {
// stat follows symlinks, so a link to a folder counts as one.
bool isFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The value of XDG_DOCUMENTS_DIR in a user-dirs.dirs file, with $HOME expanded; "" when absent.
std::string xdgDocuments(const std::string& configFolder, const std::string& home) {
  std::ifstream in(configFolder + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=";
    // The key must start the line, which passes over commented-out entries. The first match
    // decides the result.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // With home "/home/a", "$HOME/Papers" becomes "/home/a/Papers"; substr(5) drops the five
    // characters of "$HOME".
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    // A relative path has no fixed base here, so it counts as absent and documentsFolder tries its
    // next choice.
    if (value.empty() || value.front() != '/') return {};
    return value;
  }
  return {};
}

// Owns one descriptor and closes it on every return path. It cannot be copied, since a second
// owner would close the same number again, perhaps after it was reused. A negative value, from a
// failed open, is left alone.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};
}  // namespace

// Tries the configured documents folder, then "Documents" in the home folder, then the home
// folder, and last "/". The first two must exist as folders; the home folder is returned
// unchecked.
std::string documentsFolder() {
  const char* homeEnv = std::getenv("HOME");
  const std::string home = homeEnv != nullptr ? homeEnv : "";
  const char* configEnv = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as if unset, and ".config" in the home folder is used.
  std::string config = configEnv != nullptr && configEnv[0] == '/' ? configEnv : "";
  if (config.empty() && !home.empty()) config = home + "/.config";
  if (!config.empty()) {
    const std::string xdg = xdgDocuments(config, home);
    if (isFolder(xdg)) return xdg;
  }
  if (!home.empty() && isFolder(home + "/Documents")) return home + "/Documents";
  if (!home.empty()) return home;
  return "/";
}

// Tells what already has this name in the folder. A folder that cannot be opened and a name that
// cannot be examined both report kMissing, so that result does not promise that a write will
// succeed.
LocalTarget probeLocalTarget(const std::string& folder, const std::string& name,
                             uint64_t& existingSize) {
  existingSize = 0;
  // O_PATH is enough for fstatat and does not need read permission on the folder.
  FdGuard dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return LocalTarget::kMissing;
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return LocalTarget::kMissing;
  }
  if (S_ISDIR(st.st_mode)) return LocalTarget::kFolder;
  // A symlink is not followed, so it reports kFile with size 0, as do devices and other special
  // files.
  existingSize = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return LocalTarget::kFile;
}

// Writes the bytes to a temporary in the same folder and renames it to its name only when all is
// written, so no half-written file appears under that name. Without `replace`, an existing name
// makes the call fail and stays untouched.
bool writeLocalFile(const std::string& folder, const std::string& name,
                    const std::vector<uint8_t>& bytes, bool replace) {
  // A name that componentName would alter is refused, not corrected.
  if (name.empty() || componentName(name) != name) return false;
  FdGuard dir(::open(folder.c_str(), O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  std::mt19937 rng{std::random_device{}()};
  std::string temporary;
  int fd = -1;
  // O_EXCL makes the open fail if the random name is taken; only that case is retried, up to 16
  // times. Any other error would repeat, so it ends the call.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = ".qx-download-" + std::to_string(rng()) + ".part";
    fd = ::openat(dir.get(), temporary.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = true;
  size_t written = 0;
  while (ok && written < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop goes on from `written`. An interrupted
    // call is repeated; another error or no progress fails the save.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      written += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so that after a crash the name should not stand for
  // contents that never reached the disk.
  if (ok && ::fsync(fd) != 0) ok = false;
  // close can report a late write error, so its result counts too, and it runs even when an
  // earlier step failed.
  if (::close(fd) != 0) ok = false;
  if (ok) {
    // A replace renames over whatever has the name (a symlink itself, never its target).
    const int rc = replace ? ::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str())
                           : ::renameat2(dir.get(), temporary.c_str(), dir.get(), name.c_str(),
                                         RENAME_NOREPLACE);
    ok = rc == 0;
  }
  // The temporary name still exists only on failure; after a successful rename there is nothing to
  // remove.
  if (!ok) (void)::unlinkat(dir.get(), temporary.c_str(), 0);
  return ok;
}

FileTransferWindowModel::FileTransferWindowModel(Hooks hooks, bool english)
    : hooks_(std::move(hooks)), english_(english) {}

// Drops the oldest entries beyond kMaxHistory; the newest is at the back, where the back steps
// take it.
void FileTransferWindowModel::pushHistory(std::deque<std::string>& history,
                                          const std::string& entry) {
  history.push_back(entry);
  while (history.size() > kMaxHistory) history.pop_front();
}

// ---- Local pane ----

void FileTransferWindowModel::listLocalFolder(const std::string& path, bool addToHistory) {
  // Refreshing the current folder adds no history step.
  if (addToHistory && !localFolder_.empty() && localFolder_ != path) {
    pushHistory(localHistory_, localFolder_);
  }
  // The folder is set before it is opened, so an unreadable one shows as current with just "..",
  // and the user can still leave it.
  localFolder_ = path;
  localEntries_.clear();
  if (path != "/") localEntries_.push_back({"..", true, 0, 0});
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  std::vector<DirEntry> found;
  // This descriptor belongs to `dir`; closedir releases it, so it must not be closed separately.
  const int fd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // Leaves out hidden files along with the "." and ".." that readdir returns; the pane's own
    // ".." was added above, outside the sort.
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    DirEntry entry{name, false, 0, 0};
    // Flag 0 follows symlinks, so a link to a folder can be opened like one. A dangling link fails
    // here and stays listed as a file of size 0 with no date.
    if (::fstatat(fd, name.c_str(), &st, 0) == 0) {
      entry.isDir = S_ISDIR(st.st_mode);
      entry.size = entry.isDir ? 0 : static_cast<uint64_t>(st.st_size);
      entry.modified = static_cast<int64_t>(st.st_mtime);
    }
    found.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(), compareDirEntries);
  localEntries_.insert(localEntries_.end(), found.begin(), found.end());
}

void FileTransferWindowModel::localFolderUp() {
  if (localFolder_.empty() || localFolder_ == "/") return;
  std::string path = localFolder_;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  // "/home/a/" leads to "/home", and "/home" to "/", where the slash at index 0 must be kept.
  listLocalFolder(slash == 0 ? "/" : path.substr(0, slash), true);
}

void FileTransferWindowModel::localBack() {
  if (localHistory_.empty()) return;
  std::string path = localHistory_.back();
  localHistory_.pop_back();
  // Passing false keeps the step back from being recorded as a new visit, which would make two
  // folders alternate forever.
  listLocalFolder(path, false);
}

void FileTransferWindowModel::openLocal(size_t index) {
  if (index >= localEntries_.size()) return;
  const DirEntry& e = localEntries_[index];
  if (e.name == "..") return localFolderUp();
  if (!e.isDir) return;
  std::string path = localFolder_;
  if (path.empty() || path.back() != '/') path += '/';
  // `e` points into localEntries_, which the call clears, so the new path must be a string of its
  // own.
  listLocalFolder(path + e.name, true);
}

// ---- Remote pane ----

void FileTransferWindowModel::requestRemoteFolder(const std::string& path, bool addToHistory) {
  // A missing hook counts as a closed channel.
  if (!hooks_.fileChannelOpen || !hooks_.fileChannelOpen()) {
    status_ = english_ ? "File channel not ready" : "Dosya kanalı hazır değil";
    return;
  }
  if (addToHistory && !remoteFolder_.empty() && remoteFolder_ != path) {
    pushHistory(remoteHistory_, remoteFolder_);
  }
  const std::string requestId = "req_" + std::to_string(++requestCounter_);
  status_ = english_ ? "Loading remote directory..." : "Uzak dizin yükleniyor...";
  if (hooks_.requestDirectory) hooks_.requestDirectory(path, requestId);
}

void FileTransferWindowModel::onDirListing(const std::string&, const std::string& path,
                                           const std::vector<DirEntry>& entries,
                                           const std::string& error) {
  // On an error the pane keeps its folder and entries; only the status changes.
  if (!error.empty()) {
    status_ = (english_ ? "Error: " : "Hata: ") + error;
    return;
  }
  remoteFolder_ = path;
  remoteEntries_.clear();
  // An empty path is the top of the remote side, with nothing above it.
  if (!path.empty()) remoteEntries_.push_back({"..", true, 0, 0});
  std::vector<DirEntry> sorted = entries;
  std::sort(sorted.begin(), sorted.end(), compareDirEntries);
  remoteEntries_.insert(remoteEntries_.end(), sorted.begin(), sorted.end());
  char buf[48];
  std::snprintf(buf, sizeof buf, entries.size() == 1 ? "%zu item" : "%zu items", entries.size());
  status_ = buf;
}

std::string FileTransferWindowModel::remoteChild(const std::string& name) const {
  // The separator is taken from the current folder: "/srv" gives "/srv/a" and "C:\Users" gives
  // "C:\Users\a". At the empty top level the name alone is the path.
  const char separator = remoteFolder_.find('/') != std::string::npos ? '/' : '\\';
  std::string path = remoteFolder_;
  if (!path.empty() && path.back() != separator) path += separator;
  return path + name;
}

void FileTransferWindowModel::remoteFolderUp() {
  if (remoteFolder_.empty()) return;
  const size_t slash = remoteFolder_.rfind('/');
  const size_t back = remoteFolder_.rfind('\\');
  size_t i = std::string::npos;
  if (slash != std::string::npos) i = slash;
  // The later of the two separators wins, so paths that mix both kinds lose only their last part.
  if (back != std::string::npos && (i == std::string::npos || back > i)) i = back;
  if (i == std::string::npos || i == 0) return;
  requestRemoteFolder(remoteFolder_.substr(0, i), true);
}

void FileTransferWindowModel::remoteBack() {
  if (remoteHistory_.empty()) return;
  std::string path = remoteHistory_.back();
  remoteHistory_.pop_back();
  requestRemoteFolder(path, false);
}

void FileTransferWindowModel::openRemote(size_t index) {
  if (index >= remoteEntries_.size()) return;
  const DirEntry& e = remoteEntries_[index];
  if (e.name == "..") return remoteFolderUp();
  if (e.isDir) requestRemoteFolder(remoteChild(e.name), true);
}

std::string FileTransferWindowModel::cellText(const DirEntry& e, int column) const {
  switch (column) {
    case 0:
      return e.name;
    case 1:
      if (e.name == "..") return "";
      if (english_) return e.isDir ? "Folder" : "File";
      return e.isDir ? "Klasör" : "Dosya";
    case 2:
      return e.isDir ? "" : formatByteSize(e.size);
    case 3:
      return formatModified(e.modified);
    default:
      return {};
  }
}

// ---- Transfer rows ----

const TransferRow* FileTransferWindowModel::row(const std::string& id) const {
  for (const TransferRow& r : rows_) {
    if (r.transferId == id) return &r;
  }
  return nullptr;
}

// The pointer is good only until a row is added or closed, since both shift the elements of rows_.
TransferRow* FileTransferWindowModel::findRow(const std::string& id) {
  for (TransferRow& row : rows_) {
    if (row.transferId == id) return &row;
  }
  return nullptr;
}

// The newest row goes first. The local folder is stored with the row, so browsing elsewhere later
// does not change it. The clock reading starts the first speed sample.
void FileTransferWindowModel::addTransferRow(const std::string& id, const std::string& name,
                                             uint64_t size, bool isUpload) {
  TransferRow row;
  row.transferId = id;
  row.name = name;
  row.size = size;
  row.isUpload = isUpload;
  row.lastSampleMs = hooks_.steadyMs ? hooks_.steadyMs() : 0;
  row.saveFolder = localFolder_;
  rows_.insert(rows_.begin(), std::move(row));
}

void FileTransferWindowModel::updateRowProgress(const std::string& id, int doneChunks,
                                                uint64_t byteEstimate) {
  TransferRow* row = findRow(id);
  // Late progress must not bring a finished or failed row back to running.
  if (row == nullptr || row->state == 2 || row->state == 3) return;
  // The estimate is whole chunks: it stands in for the size only when the row has none, or
  // one the chunk count cannot come from (the file changed since it was listed).
  const bool sizeFits =
      row->size != 0 && row->size <= byteEstimate && byteEstimate - row->size < kFileChunkSize;
  // A listed size of 2.5 chunks fits an estimate of 3, being less than one chunk short, and is
  // kept. A size of 1.5 chunks or of 4 does not fit and is replaced.
  if (byteEstimate != 0 && !sizeFits) row->size = byteEstimate;
  uint64_t done = static_cast<uint64_t>(std::max(doneChunks, 0)) * kFileChunkSize;
  // The last chunk is usually not full, so counting whole chunks can overshoot the size.
  if (row->size != 0) done = std::min(done, row->size);
  row->bytesDone = done;
  row->state = 1;
  const int64_t now = hooks_.steadyMs ? hooks_.steadyMs() : 0;
  const double elapsed = static_cast<double>(now - row->lastSampleMs) / 1000.0;
  // Speed is measured over at least half a second, so bursts of chunks do not make it jump:
  // 1000000 bytes in 0.5 s gives 2000000 B/s. Earlier calls leave the sample's start alone.
  if (elapsed >= 0.5) {
    // A count that went down gives 0 here; the unsigned subtraction would wrap to a huge speed.
    const uint64_t moved =
        row->bytesDone > row->lastSampleBytes ? row->bytesDone - row->lastSampleBytes : 0;
    row->speed = static_cast<double>(moved) / elapsed;
    row->lastSampleBytes = row->bytesDone;
    row->lastSampleMs = now;
  }
}

void FileTransferWindowModel::setRowSize(const std::string& id, uint64_t bytes) {
  TransferRow* row = findRow(id);
  if (row == nullptr) return;
  row->size = bytes;
  row->bytesDone = std::min(row->bytesDone, bytes);
}

void FileTransferWindowModel::markRowComplete(const std::string& id) {
  TransferRow* row = findRow(id);
  // A failure is final: completion arriving afterwards does not hide it. The reverse is allowed,
  // as markRowFailed also overrides a complete row.
  if (row == nullptr || row->state == 3) return;
  row->bytesDone = row->size;
  row->state = 2;
  row->speed = 0;
  status_ = english_ ? "Transfer complete" : "Transfer tamamlandı";
}

void FileTransferWindowModel::markRowFailed(const std::string& id, const std::string& reason) {
  const std::string text = transferReasonText(reason, english_);
  TransferRow* row = findRow(id);
  if (row == nullptr) return;
  row->state = 3;
  row->errorText = text;
  status_ = (english_ ? "Error: " : "Hata: ") + text;
}

// Removes only the display row; no hook is called, so the transfer itself is not told.
void FileTransferWindowModel::closeRow(size_t index) {
  if (index < rows_.size()) rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::string FileTransferWindowModel::rowDetail(const TransferRow& row) const {
  // The size check also keeps the percentage below from dividing by zero.
  if (row.state != 1 || row.size == 0) return formatByteSize(row.size);
  // 512 of 2048 bytes reads "512 B / 2.00 KiB (25%)"; the percentage is rounded down, so 100%
  // appears only when all bytes are done.
  return formatByteSize(row.bytesDone) + " / " + formatByteSize(row.size) + " (" +
         std::to_string(row.bytesDone * 100 / row.size) + "%)";
}

std::string FileTransferWindowModel::rowStateLine(const TransferRow& row) const {
  switch (row.state) {
    case 1: {
      std::string line = english_ ? (row.isUpload ? "Uploading" : "Downloading")
                                  : (row.isUpload ? "Yükleniyor" : "İndiriliyor");
      // Until the first speed sample, or when nothing moved during the last one, the speed is left
      // out.
      if (row.speed > 0) line += " (" + formatSpeed(row.speed) + ")";
      return line;
    }
    case 2:
      if (english_) return std::string("Finished (") + (row.isUpload ? "Upload" : "Download") + ")";
      return std::string("Tamamlandı (") + (row.isUpload ? "Yükleme" : "İndirme") + ")";
    default:
      return (english_ ? "Error: " : "Hata: ") + row.errorText;
  }
}

}  // namespace quendix::channels
