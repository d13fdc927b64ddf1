#pragma once
// The file-transfer window without its view: both folder panes with their histories and
// listings, the transfer rows with progress and speed, and the texts they show. UI thread only;
// the view draws from it and feeds it clicks and the session's (posted) callbacks.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "channels/FileTransferWire.h"

namespace quendix::channels {

[[nodiscard]] std::string formatByteSize(uint64_t bytes);
[[nodiscard]] std::string formatSpeed(double bytesPerSecond);
// Folders first; then names compared with ASCII letters folded, other bytes by value.
[[nodiscard]] bool compareDirEntries(const DirEntry& a, const DirEntry& b);
// "%m/%d/%Y %I:%M:%S %p" in local time, C locale; "" for 0.
[[nodiscard]] std::string formatModified(int64_t seconds);
[[nodiscard]] std::string transferReasonText(const std::string& reason, bool english);

// The viewer's documents folder: XDG_DOCUMENTS_DIR of "user-dirs.dirs" in the config folder
// ($HOME expanded), else "$HOME/Documents" when it exists, else $HOME, else "/".
[[nodiscard]] std::string documentsFolder();

// What lies at `folder`/`name` (the name one component), not following a final symlink.
enum class LocalTarget { kMissing, kFile, kFolder };
[[nodiscard]] LocalTarget probeLocalTarget(const std::string& folder, const std::string& name,
                                           uint64_t& existingSize);
// Writes `bytes` to `folder`/`name` through a temporary in that folder, synced and renamed only
// when complete; an existing file (or symlink) of that name is replaced only with `replace`,
// never written through. Mode 0666 less the umask. False when anything failed (nothing of the
// temporary is left).
[[nodiscard]] bool writeLocalFile(const std::string& folder, const std::string& name,
                                  const std::vector<uint8_t>& bytes, bool replace);

struct TransferRow {
  std::string transferId;
  std::string name;
  uint64_t size = 0;  // the file's size; the chunk estimate only while it is unknown
  uint64_t bytesDone = 0;
  double speed = 0;  // bytes per second
  bool isUpload = false;
  int state = 1;  // 1 active, 2 finished, 3 failed
  std::string errorText;
  int64_t lastSampleMs = 0;
  uint64_t lastSampleBytes = 0;
  std::string saveFolder;  // downloads: the local folder at the time of the request
};

class FileTransferWindowModel {
 public:
  static constexpr size_t kMaxHistory = 64;
  struct Hooks {
    std::function<int64_t()> steadyMs;
    std::function<bool()> fileChannelOpen;
    std::function<void(const std::string& path, const std::string& requestId)> requestDirectory;
  };
  explicit FileTransferWindowModel(Hooks hooks, bool english = true);

  // Local pane (POSIX paths).
  void listLocalFolder(const std::string& path, bool addToHistory);
  void localFolderUp();
  void localBack();
  void openLocal(size_t index);
  [[nodiscard]] const std::string& localFolder() const { return localFolder_; }
  [[nodiscard]] const std::vector<DirEntry>& localEntries() const { return localEntries_; }

  // Remote pane (the host's separators).
  void requestRemoteFolder(const std::string& path, bool addToHistory);
  void onDirListing(const std::string& requestId, const std::string& path,
                    const std::vector<DirEntry>& entries, const std::string& error);
  void remoteFolderUp();
  void remoteBack();
  void openRemote(size_t index);
  // The remote path of an entry name in the current remote folder.
  [[nodiscard]] std::string remoteChild(const std::string& name) const;
  [[nodiscard]] const std::string& remoteFolder() const { return remoteFolder_; }
  [[nodiscard]] const std::vector<DirEntry>& remoteEntries() const { return remoteEntries_; }

  // Cells: column 0 name, 1 type, 2 size, 3 modified.
  [[nodiscard]] std::string cellText(const DirEntry& entry, int column) const;

  // Transfer rows, newest first.
  void addTransferRow(const std::string& id, const std::string& name, uint64_t size, bool isUpload);
  // `byteEstimate` is the chunk count × the chunk size; a row's own size that it can come
  // from is kept, so a card states the file's true size.
  void updateRowProgress(const std::string& id, int doneChunks, uint64_t byteEstimate);
  // The exact size, once the whole file is known.
  void setRowSize(const std::string& id, uint64_t bytes);
  void markRowComplete(const std::string& id);
  void markRowFailed(const std::string& id, const std::string& reason);
  void closeRow(size_t index);
  [[nodiscard]] const std::vector<TransferRow>& rows() const { return rows_; }
  // The first row with the id, or null.
  [[nodiscard]] const TransferRow* row(const std::string& id) const;
  [[nodiscard]] bool english() const { return english_; }
  [[nodiscard]] std::string rowDetail(const TransferRow& row) const;
  [[nodiscard]] std::string rowStateLine(const TransferRow& row) const;

  [[nodiscard]] const std::string& status() const { return status_; }
  void setStatus(std::string text) { status_ = std::move(text); }

 private:
  TransferRow* findRow(const std::string& id);
  static void pushHistory(std::deque<std::string>& history, const std::string& entry);

  Hooks hooks_;
  bool english_;
  std::string localFolder_;
  std::deque<std::string> localHistory_;
  std::vector<DirEntry> localEntries_;
  std::string remoteFolder_;
  std::deque<std::string> remoteHistory_;
  std::vector<DirEntry> remoteEntries_;
  int requestCounter_ = 0;
  std::vector<TransferRow> rows_;
  std::string status_;
};

}  // namespace quendix::channels
