#pragma once
// The host's end of the "file-transfer" channel, rooted at one folder: listings, downloads
// (served in order by one sender thread) and uploads (written to a temporary file in the
// target folder and renamed to their name only when complete). Every path is resolved beneath
// the root, never through a symlink leading out of it. While file transfer is not permitted
// every request is refused and nothing is written.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "channels/FileChannel.h"
#include "channels/FileTransferWire.h"
#include "channels/UploadFolders.h"
#include "foundation/LogLimit.h"

namespace quendix::channels {

class FileTransferHost {
 public:
  struct Options {
    // A download offer not accepted within this is dropped.
    std::chrono::milliseconds acceptTimeout{30000};
    // An accepted upload that receives nothing for this long is abandoned.
    std::chrono::milliseconds uploadIdleTimeout{60000};
    // Where upload temporaries were made, for the next start to clear what a crash left, and
    // the open ones, for a stop cut short to remove; null: neither.
    std::shared_ptr<UploadFolders> uploadFolders = nullptr;
  };
  // `root`: an absolute folder, opened once. A root that cannot be opened refuses everything.
  FileTransferHost(std::shared_ptr<FileChannel> channel, std::string root, bool permitted);
  FileTransferHost(std::shared_ptr<FileChannel> channel, std::string root, bool permitted,
                   Options options);
  // Cancels what runs (temporary files removed) and joins the sender thread.
  ~FileTransferHost();
  FileTransferHost(const FileTransferHost&) = delete;
  FileTransferHost& operator=(const FileTransferHost&) = delete;

  // A revoke cancels every running transfer with "file-cancel".
  void setPermitted(bool permitted);
  [[nodiscard]] const std::string& root() const { return rootPath_; }

  // Channel messages (the channel's thread). Malformed ones are logged and dropped.
  void onMessage(const nlohmann::json& message);
  void onBinary(std::span<const uint8_t> bytes);

  // Stops everything; no message is sent afterwards.
  void close();

 private:
  struct Upload;
  struct Download;
  void handle(const std::string& type, const std::string& id, const nlohmann::json& m);
  void listDirectory(const std::string& requestId, const std::string& path);
  void offerUpload(const std::string& id, const nlohmann::json& m);
  void resolveConflict(const std::string& id, const std::string& action);
  void requestDownload(const std::string& id, const std::string& path);
  void acceptDownload(const std::string& id);
  void cancel(const std::string& id);
  void completeUpload(const std::string& id);
  // Removes the upload's temporary file and forgets it; `error` non-empty sends "file-error".
  void failUpload(const std::string& id, const char* error);
  // Under mutex_: forgets the uploads the viewer left (accepted ones idle past their bound,
  // offers left on a conflict question), removing their temporaries; the accepted ones' ids.
  std::vector<std::string> takeAbandonedUploads(std::chrono::steady_clock::time_point now);
  // Under mutex_: when the next open upload runs out of time, if any does.
  std::optional<std::chrono::steady_clock::time_point> nextUploadDeadline() const;
  // Without mutex_: tells the viewer that those uploads were given up.
  void reportAbandoned(const std::vector<std::string>& ids);
  void senderLoop();
  void send(const nlohmann::json& message);
  // The path relative to the root, or false when it is not the root or beneath it.
  bool relativePath(const std::string& path, std::string& relative) const;
  int openBeneath(const std::string& relative, int flags, int& error) const;
  // Lines the viewer's requests cause: one a second, with the count held back since (any
  // thread); `suffix` is then " suppressed=N" or "".
  bool requestLogAllowed(std::string& suffix);

  std::shared_ptr<FileChannel> channel_;
  std::string rootPath_;
  int rootFd_ = -1;
  Options options_;
  std::atomic<bool> permitted_;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::map<std::string, std::unique_ptr<Upload>> uploads_;
  std::string pendingChunkId_;
  std::deque<std::unique_ptr<Download>> downloads_;  // in request order
  std::string sendingId_;                            // the download on the sender thread
  bool sendingCancelled_ = false;
  std::thread sender_;
  std::mutex logMutex_;
  LogLimit requestLog_;  // under logMutex_
};

}  // namespace quendix::channels
