#pragma once
// The viewer's end of the "file-transfer" channel: one upload thread at a time streaming a
// local file to the host, downloads the host offers streamed to private temporary files,
// listings, conflicts and cancels. Owned by the viewer session, which routes the channel's messages
// here and forwards its file-transfer operations.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "channels/FileChannel.h"
#include "channels/FileTransferWire.h"
#include "channels/ReceivedFile.h"

namespace quendix::channels {

struct FileTransferSlots {
  std::function<void(const FileTransferInfo&)> onFileOffer;  // empty: accept at once
  std::function<void(const std::string& id, int received, int total)> onDownloadProgress;
  // A whole received file, still in its private temporary file: the receiver moves it where
  // the user saves it, or lets it go (which removes it).
  std::function<void(const std::string& id, const std::string& name,
                     std::shared_ptr<ReceivedFile> file)>
      onFileStored;
  // Only when onFileStored is empty: the same file read back whole (tools and tests).
  std::function<void(const std::string& id, const std::string& name,
                     const std::vector<uint8_t>& bytes)>
      onFileReceived;
  std::function<void(const std::string& id, int sent, int total)> onUploadProgress;
  std::function<void(const std::string& requestId, const std::string& path,
                     const std::vector<DirEntry>&, const std::string& error)>
      onDirListing;
  std::function<void(const std::string& id, const std::string& reason)> onFileError;
  std::function<void(const FileConflictInfo&)> onFileConflict;  // empty: "replace"
};

enum class UploadStart { kStarted, kNotConnected, kChannelNotReady, kBusy };

class FileTransferClient {
 public:
  struct Options {
    // The accept wait's poll sleep (tests pass a fake that returns at once).
    std::function<void(std::chrono::milliseconds)> sleep;
    // Wall milliseconds for transfer ids.
    std::function<int64_t()> wallMs;
    // The session's flags, when its owner keeps them (else setPeerConnected/setSessionRunning).
    std::function<bool()> peerConnected;
    std::function<bool()> sessionRunning;
    // Where received files wait; empty: ReceivedFile::defaultFolder().
    std::string receivedFolder;
    // Free bytes at a folder; empty: the file system's own count.
    std::function<std::optional<uint64_t>(const std::string& folder)> freeBytes;
  };
  // Left free on the cache's file system beyond the files being received, so that a host's
  // files never fill the disk the user's other programs write to.
  static constexpr uint64_t kFreeSpaceReserve = 64ull * 1024 * 1024;
  static constexpr int kAcceptPolls = 600;
  static constexpr std::chrono::milliseconds kPollInterval{50};

  FileTransferClient();
  explicit FileTransferClient(Options options);
  // Stops and joins the upload thread.
  ~FileTransferClient();
  FileTransferClient(const FileTransferClient&) = delete;
  FileTransferClient& operator=(const FileTransferClient&) = delete;

  // The session's channel (replaced on each offer; null before the first).
  void setChannel(std::shared_ptr<FileChannel> channel);
  void setPeerConnected(bool connected) { peerConnected_ = connected; }
  void setSessionRunning(bool running) { sessionRunning_ = running; }
  // The channel's open event (the owner logs it); nothing clears it.
  void onChannelOpen();
  [[nodiscard]] bool fileChannelOpen() const { return fileChannelOpen_; }
  [[nodiscard]] bool uploadActive() const { return uploadActive_; }

  // Slots are copied under a small lock before each call.
  void setSlots(FileTransferSlots slots);
  [[nodiscard]] FileTransferSlots slots() const;

  // Starts an upload of one local file. Refusals are logged ("not connected", "another
  // transfer in progress") and returned.
  UploadStart sendFile(const std::string& path, const std::string& savePath,
                       const std::string& transferId);
  // The window's form: refuses silently without a channel or while an upload runs.
  UploadStart sendFileUtf8(const std::string& path, const std::string& savePath,
                           const std::string& transferId);
  void acceptFileTransfer(const std::string& transferId);
  void cancelFileTransfer(const std::string& transferId);
  void requestFile(const std::string& path, const std::string& transferId);
  void requestDirectory(const std::string& path, const std::string& requestId);
  void resolveFileConflict(const std::string& transferId, const std::string& action);

  // Channel messages (the channel's thread). A key of the wrong type drops the whole message.
  void onMessage(const nlohmann::json& message);
  void onBinary(std::span<const uint8_t> bytes);

  // Session end: stops the upload, joins it and forgets incoming transfers.
  void disconnect();

 private:
  struct Incoming {
    FileTransferInfo info;
    std::unique_ptr<ReceivedFile> file;
    int32_t receivedChunks = 0;
    bool accepted = false;  // "file-accept" went out: only then may its bytes come
  };
  // Null (with the refusal reason) when the offer's size cannot be stored now.
  std::unique_ptr<ReceivedFile> storeFor(const FileTransferInfo& info, const char*& refusal);
  std::shared_ptr<FileChannel> channel() const;
  bool isConnected() const {
    return options_.peerConnected ? options_.peerConnected() : peerConnected_.load();
  }
  bool isRunning() const {
    return options_.sessionRunning ? options_.sessionRunning() : sessionRunning_.load();
  }
  void send(const nlohmann::json& message);
  void uploadThread(std::string path, std::string savePath, std::string transferId);
  void endUpload();
  bool isCancelled(const std::string& id);
  // Drops an incoming transfer the viewer cannot take, telling the host and the window.
  void refuseIncoming(const std::string& id, const char* reason);
  void handle(const std::string& type, const std::string& id, const nlohmann::json& m);

  Options options_;
  std::atomic<bool> peerConnected_{false};
  std::atomic<bool> sessionRunning_{false};
  std::atomic<bool> fileChannelOpen_{false};
  std::atomic<bool> uploadActive_{false};
  std::atomic<unsigned long long> deepDropped_{0};
  std::thread uploadThread_;  // UI thread only

  mutable std::mutex channelMutex_;
  std::shared_ptr<FileChannel> channel_;
  mutable std::mutex slotsMutex_;
  FileTransferSlots slots_;

  std::mutex fileMutex_;  // leaf; never held across a send
  std::string currentUploadId_;
  std::unordered_set<std::string> cancelledTransferIds_;
  std::unordered_map<std::string, Incoming> incoming_;
  // Answers to the current upload's offer: "accept" or "reject".
  std::string uploadAnswer_;
  std::string pendingChunkTransferId_;
};

}  // namespace quendix::channels
