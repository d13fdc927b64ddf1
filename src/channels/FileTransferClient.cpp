/*
 * Runs the viewer's end of file transfers: one upload at a time on its own thread, and several
 * downloads driven by incoming messages. An upload sends an offer, polls for the answer that the
 * channel thread leaves under the file mutex, then sends pairs of header and bytes and a
 * completion message. A download passes from offer through acceptance and chunks to completion,
 * with each block of bytes matched to its file by the header before it. Cancelled ids go into a
 * set that both directions consult, and results reach the window through slots.
 */
#include "channels/FileTransferClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "channels/FileTransferPacing.h"
#include "foundation/Logger.h"

namespace quendix::channels {

namespace {
constexpr const char* kTag = "Viewer";
using json = nlohmann::json;

int64_t systemWallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Closes the descriptor on every return from uploadThread. It must not be copied, as both copies
// would close the same descriptor.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

FileTransferClient::FileTransferClient() : FileTransferClient(Options{}) {}

FileTransferClient::FileTransferClient(Options options) : options_(std::move(options)) {
  // Hooks and folder left empty get their defaults here, so the rest of the class uses them
  // without testing.
  if (!options_.sleep)
    options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!options_.wallMs) options_.wallMs = systemWallMs;
  if (options_.receivedFolder.empty()) options_.receivedFolder = ReceivedFile::defaultFolder();
  if (!options_.freeBytes) options_.freeBytes = freeBytesAt;
}

// The upload thread works on this object's members and has to be joined before they go.
FileTransferClient::~FileTransferClient() { disconnect(); }

void FileTransferClient::setChannel(std::shared_ptr<FileChannel> channel) {
  std::lock_guard lock(channelMutex_);
  channel_ = std::move(channel);
}

// The returned shared pointer keeps the channel alive for the caller even if setChannel replaces
// it meanwhile.
std::shared_ptr<FileChannel> FileTransferClient::channel() const {
  std::lock_guard lock(channelMutex_);
  return channel_;
}

void FileTransferClient::onChannelOpen() { fileChannelOpen_ = true; }

void FileTransferClient::setSlots(FileTransferSlots slots) {
  std::lock_guard lock(slotsMutex_);
  slots_ = std::move(slots);
}

// Hands out a copy so that slots are called without slotsMutex_ held; a slot may then call back
// into this class.
FileTransferSlots FileTransferClient::slots() const {
  std::lock_guard lock(slotsMutex_);
  return slots_;
}

void FileTransferClient::send(const json& message) {
  if (auto c = channel()) c->sendText(message);
}

// ---- Operations (UI thread) ----

UploadStart FileTransferClient::sendFile(const std::string& path, const std::string& savePath,
                                         const std::string& transferId) {
  if (!channel() || !isConnected()) {
    QLOG(1, kTag, "Cannot send file — not connected");
    return UploadStart::kNotConnected;
  }
  if (uploadActive_) {
    QLOG(1, kTag, "Cannot send file — another transfer in progress");
    return UploadStart::kBusy;
  }
  // The previous thread has cleared uploadActive as its last step; join it before the new
  // upload sets the flag, so its end cannot clear the new upload's state.
  if (uploadThread_.joinable()) uploadThread_.join();
  // Set before the thread exists, because the upload gives up as soon as it finds the flag false.
  uploadActive_ = true;
  {
    // A caller-chosen id is current at once, so a cancel right after this call finds it.
    std::lock_guard lock(fileMutex_);
    currentUploadId_ = transferId;
    uploadAnswer_.clear();
  }
  try {
    uploadThread_ = std::thread([this, path, savePath, transferId] {
      try {
        uploadThread(path, savePath, transferId);
      } catch (const std::exception& e) {
        // An exception leaving the thread function would terminate the process. endUpload then
        // frees the flag, or later uploads would be refused as busy.
        QLOG(1, kTag, "File send aborted: %s", escapeForLog(e.what()).c_str());
        endUpload();
      }
    });
  } catch (const std::system_error& e) {
    QLOG(1, kTag, "File send aborted: %s", e.what());
    // With no thread to run endUpload, the flag has to be cleared here.
    uploadActive_ = false;
    return UploadStart::kChannelNotReady;
  }
  return UploadStart::kStarted;
}

UploadStart FileTransferClient::sendFileUtf8(const std::string& path, const std::string& savePath,
                                             const std::string& transferId) {
  // Tests the file channel itself and reports it as not ready, where sendFile tests the
  // connection.
  if (!channel() || !fileChannelOpen_) return UploadStart::kChannelNotReady;
  if (uploadActive_) return UploadStart::kBusy;
  return sendFile(path, savePath, transferId);
}

void FileTransferClient::acceptFileTransfer(const std::string& transferId) {
  if (!channel() || !isConnected()) return;
  {
    // Before the answer goes out: the host's first chunk may follow it at once.
    std::lock_guard lock(fileMutex_);
    if (const auto it = incoming_.find(transferId); it != incoming_.end())
      it->second.accepted = true;
  }
  send(json{{"type", "file-accept"}, {"transferId", transferId}});
  QLOG(1, kTag, "Accepted file transfer %s", escapeForLog(transferId).c_str());
}

void FileTransferClient::cancelFileTransfer(const std::string& transferId) {
  if (transferId.empty()) return;
  QLOG(1, kTag, "Cancelling file transfer: %s", escapeForLog(transferId).c_str());
  bool isUpload = false;
  {
    std::lock_guard lock(fileMutex_);
    // From now on onMessage drops every "file-" message with this id, so late answers and
    // completions have no effect.
    cancelledTransferIds_.insert(transferId);
    incoming_.erase(transferId);
    isUpload = transferId == currentUploadId_;
  }
  if (channel() && fileChannelOpen_)
    send(json{{"type", "file-cancel"}, {"transferId", transferId}});
  // The upload's loops see the flag and end; the thread itself is joined by the next sendFile or
  // by disconnect.
  if (isUpload) uploadActive_ = false;
}

void FileTransferClient::requestFile(const std::string& path, const std::string& transferId) {
  if (!channel() || !fileChannelOpen_) return;
  send(json{{"type", "file-request"}, {"transferId", transferId}, {"path", path}});
}

void FileTransferClient::requestDirectory(const std::string& path, const std::string& requestId) {
  if (!channel() || !fileChannelOpen_) return;
  send(json{{"type", "dir-request"}, {"requestId", requestId}, {"path", path}});
}

void FileTransferClient::resolveFileConflict(const std::string& transferId,
                                             const std::string& action) {
  if (!channel() || !fileChannelOpen_) return;
  QLOG(1, kTag, "Resolve conflict: %s → %s", escapeForLog(transferId).c_str(),
       escapeForLog(action).c_str());
  send(json{{"type", "file-conflict-resolve"}, {"transferId", transferId}, {"action", action}});
}

void FileTransferClient::disconnect() {
  // Cleared before the join, so that the upload leaves its loops instead of running to its end.
  uploadActive_ = false;
  // A slot called on the upload thread may end up here, and a thread cannot join itself.
  // fileMutex_ is taken only after the join because the ending upload needs it in endUpload.
  if (uploadThread_.joinable() && uploadThread_.get_id() != std::this_thread::get_id()) {
    uploadThread_.join();
  }
  std::lock_guard lock(fileMutex_);
  incoming_.clear();
  pendingChunkTransferId_.clear();
  uploadAnswer_.clear();
}

// ---- Upload thread ----

bool FileTransferClient::isCancelled(const std::string& id) {
  std::lock_guard lock(fileMutex_);
  return cancelledTransferIds_.count(id) != 0;
}

// Runs on each way out of an upload, including the exception path. The id and answer are cleared
// before the flag that lets a new upload begin.
void FileTransferClient::endUpload() {
  {
    std::lock_guard lock(fileMutex_);
    currentUploadId_.clear();
    uploadAnswer_.clear();
  }
  uploadActive_ = false;
}

void FileTransferClient::uploadThread(std::string path, std::string savePath,
                                      std::string transferId) {
  // Without an id from the caller one is made here, and the caller learns it from the slots.
  const std::string id = transferId.empty() ? [&] {
    std::random_device device;
    std::mt19937 rng(device());
    return makeTransferId(options_.wallMs(), rng);
  }()
                                            : transferId;
  {
    // For an id made here, this is the first moment at which an answer or a cancel can match the
    // upload.
    std::lock_guard lock(fileMutex_);
    currentUploadId_ = id;
    uploadAnswer_.clear();
  }
  // Reports the reason and ends the upload; the caller must return right after it.
  const auto fail = [&](const char* line, const char* reason) {
    QLOG(1, kTag, "%s", line);
    if (auto slot = slots().onFileError) slot(id, reason);
    endUpload();
  };

  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. The type is then checked on the
  // open descriptor, so the file checked is the file read.
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat st {};
  // Only regular files: a FIFO or a device would block or never end.
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fail("Failed to open file for sending", "cannot_open_local");
    return;
  }
  const std::string name = uploadNameOf(path);
  // The size is fixed here for the offer and all chunks: bytes added to the file later are not
  // sent, and a file that shrinks fails the read check below.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const int64_t chunks = chunkCountFor(size);
  if (name.empty() || chunks < 0) {
    fail("Failed to open file for sending", "cannot_open_local");
    return;
  }
  const int totalChunks = static_cast<int>(chunks);
  QLOG(1, kTag, "Sending file: %s (%zu bytes, %d chunks)", escapeForLog(name).c_str(),
       static_cast<size_t>(size), totalChunks);
  json offer{{"type", "file-offer"}, {"transferId", id},      {"name", name},
             {"size", size},         {"mimeType", kMimeType}, {"totalChunks", totalChunks}};
  if (!savePath.empty()) offer["savePath"] = savePath;
  send(offer);

  bool accepted = false;
  // handle() stores the answer on the channel thread and this loop collects it, so the wait lasts
  // about kAcceptPolls times kPollInterval at most. A cancel or a disconnect is noticed within one
  // interval.
  for (int poll = 0; poll < kAcceptPolls && !accepted; ++poll) {
    if (!uploadActive_ || !isRunning() || isCancelled(id)) break;
    options_.sleep(kPollInterval);
    std::string answer;
    {
      std::lock_guard lock(fileMutex_);
      // Taking the answer empties it, so it is acted on once.
      answer = std::exchange(uploadAnswer_, {});
    }
    if (answer == "accept") {
      accepted = true;
    } else if (answer == "reject") {
      fail("File transfer rejected by remote", "rejected_by_remote");
      return;
    }
  }
  if (!accepted) {
    fail("File transfer timed out — no response", "timed_out");
    return;
  }

  QLOG(1, kTag, "File accepted — sending chunks");
  std::vector<uint8_t> buffer(kFileChunkSize);
  const uint64_t headerBound = chunkHeaderBound(id, totalChunks);
  // One channel object serves all chunks, so a header and its bytes cannot end up on two channels
  // if setChannel is called meanwhile.
  auto c = channel();
  bool aborted = c == nullptr;
  const auto stopped = [&] { return !uploadActive_ || !isRunning() || isCancelled(id); };
  for (int k = 0; k < totalChunks && !aborted; ++k) {
    if (stopped()) {
      aborted = true;
      break;
    }
    // Widened before multiplying, as the offset of a large file may not fit an int. The last chunk
    // takes the remainder: for two and a half chunks, k = 2 starts at two chunks and reads half of
    // one.
    const uint64_t offset = static_cast<uint64_t>(k) * kFileChunkSize;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kFileChunkSize, size - offset));
    const size_t got = readAt(file.fd, buffer.data(), want, offset);
    if (got != want) {
      // The file shrank or failed under us: the host must not keep a short file.
      QLOG(1, kTag, "File send aborted: %s", escapeForLog(name).c_str());
      {
        std::lock_guard lock(fileMutex_);
        // Late messages from the host about this upload are then ignored.
        cancelledTransferIds_.insert(id);
      }
      send(json{{"type", "file-cancel"}, {"transferId", id}});
      if (auto slot = slots().onFileError) slot(id, "cannot_read_local");
      endUpload();
      return;
    }
    // The bytes carry no id of their own and belong to the header sent just before them, so this
    // order must stay.
    c->sendText(json{{"type", "file-chunk-header"},
                     {"transferId", id},
                     {"chunkIndex", k},
                     {"totalChunks", totalChunks}});
    c->sendBinary(std::span<const uint8_t>(buffer.data(), got));
    // Room for the next header and chunk, so that at most the high mark plus one chunk is
    // ever queued.
    if (c->bufferedAmount() + headerBound > kBufferedHighMark) {
      // Drains to the low mark, not just below the high one, so that several chunks can follow
      // before the next wait. Waiting in short slices lets a cancel through while the channel is
      // stuck.
      while (!c->waitBufferedAtMost(kBufferedLowMark, kPollInterval)) {
        if (stopped()) {
          aborted = true;
          break;
        }
      }
      if (aborted) break;
    }
    // The last one follows "file-complete": the window reads it as the upload's end, and
    // what it asks of the host then must reach the host after the file was stored.
    if (k + 1 < totalChunks) {
      if (auto slot = slots().onUploadProgress) slot(id, k + 1, totalChunks);
    }
  }
  // A cancel that arrives after the last chunk has cleared the flag, so no completion is sent for
  // it.
  if (!aborted && uploadActive_ && isRunning()) {
    send(json{{"type", "file-complete"}, {"transferId", id}});
    QLOG(1, kTag, "File send complete: %s", escapeForLog(name).c_str());
    if (auto slot = slots().onUploadProgress) slot(id, totalChunks, totalChunks);
  } else {
    QLOG(1, kTag, "File send aborted: %s", escapeForLog(name).c_str());
  }
  endUpload();
}

// ---- Receive side (channel thread) ----

void FileTransferClient::refuseIncoming(const std::string& id, const char* reason) {
  {
    // The record, its file and a header still waiting for bytes go together under the lock. The
    // message and the slot follow outside it, since a slot may call back into functions that take
    // it.
    std::lock_guard lock(fileMutex_);
    cancelledTransferIds_.insert(id);
    incoming_.erase(id);
    if (pendingChunkTransferId_ == id) pendingChunkTransferId_.clear();
  }
  send(json{{"type", "file-cancel"}, {"transferId", id}});
  if (auto slot = slots().onFileError) slot(id, reason);
}

void FileTransferClient::onMessage(const json& message) {
  if (!message.is_object()) return;
  if (nestedDeeperThan(message, kMaxMessageDepth)) {
    // Logs the first drop and then one in 64: the 1st, the 65th, the 129th.
    if (deepDropped_++ % 64 == 0) {
      QLOG(1, kTag, "File message dropped: nested too deep (dropped=%llu)", deepDropped_.load());
    }
    return;
  }
  try {
    const std::string type = readText(message, "type");
    const std::string id = readText(message, "transferId");
    // The prefix test lets "dir-response" through, as cancelling concerns transfers only. An empty
    // id also passes, and the branches that match an id test for it themselves.
    if (!id.empty() && type.rfind("file-", 0) == 0 && isCancelled(id)) return;
    handle(type, id, message);
  } catch (const BadMessage& e) {
    QLOG(2, kTag, "File message dropped: %s", e.what());
  }
}

// Acts on one message by type; unknown types have no effect. Fields are read before any state
// changes, so a BadMessage leaves nothing half done.
void FileTransferClient::handle(const std::string& type, const std::string& id, const json& m) {
  const std::string logId = escapeForLog(id);
  if (type == "dir-response") {
    const std::string requestId = readText(m, "requestId");
    const std::string path = readText(m, "path");
    const std::string error = readText(m, "error");
    std::vector<DirEntry> entries;
    // Missing entries mean an empty listing, while one malformed entry drops the whole response.
    if (const auto it = m.find("entries"); it != m.end()) {
      if (!it->is_array()) throw BadMessage("entries");
      for (const json& e : *it) {
        if (!e.is_object()) throw BadMessage("entry");
        entries.push_back({readText(e, "name"), readBool(e, "isDir", false),
                           readUnsigned(e, "size", 0), readSigned(e, "modified", 0)});
      }
    }
    if (auto slot = slots().onDirListing) slot(requestId, path, entries, error);
  } else if (type == "file-error") {
    const std::string error = readText(m, "error", "Unknown error");
    QLOG(1, kTag, "File error: %s — %s", logId.c_str(), escapeForLog(error).c_str());
    if (auto slot = slots().onFileError) slot(id, error);
  } else if (type == "file-conflict") {
    FileConflictInfo info{id,
                          readText(m, "existingName"),
                          readUnsigned(m, "existingSize", 0),
                          readSigned(m, "existingModified", 0),
                          readText(m, "existingPath"),
                          readText(m, "newName"),
                          readUnsigned(m, "newSize", 0),
                          readSigned(m, "newModified", 0)};
    QLOG(1, kTag, "File conflict: %s", logId.c_str());
    // With no conflict slot set, the answer is "replace", so the transfer does not wait for a
    // choice nobody can make.
    if (auto slot = slots().onFileConflict) {
      slot(info);
    } else {
      resolveFileConflict(id, "replace");
    }
  } else if (type == "file-reject") {
    QLOG(1, kTag, "File rejected: %s", logId.c_str());
    std::lock_guard lock(fileMutex_);
    // Only recorded here; the upload thread picks it up at its next poll. The empty test matters
    // because currentUploadId_ is empty between uploads and would match a message without an id.
    if (!id.empty() && id == currentUploadId_) uploadAnswer_ = "reject";
  } else if (type == "file-cancel") {
    QLOG(1, kTag, "File cancel from remote: %s", logId.c_str());
    bool isUpload = false;
    {
      std::lock_guard lock(fileMutex_);
      cancelledTransferIds_.insert(id);
      incoming_.erase(id);
      isUpload = !id.empty() && id == currentUploadId_;
    }
    // Stops the upload thread's loops; a download needs no more than the erased record above.
    if (isUpload) uploadActive_ = false;
    if (auto slot = slots().onFileError) slot(id, "cancelled_by_remote");
  } else if (type == "file-offer") {
    FileTransferInfo info{id, readText(m, "name", "file"), readUnsigned(m, "size", 0),
                          readText(m, "mimeType", kMimeType), 0};
    const int64_t announced = readSigned(m, "totalChunks", 0);
    QLOG(1, kTag, "File offer: %s (%zu bytes, %d chunks)", escapeForLog(info.name).c_str(),
         static_cast<size_t>(info.size),
         static_cast<int>(std::clamp<int64_t>(announced, INT32_MIN, INT32_MAX)));
    // The announced count is only compared, with zero or a missing field accepted; the count kept
    // is the one derived from the size.
    const int64_t expected = chunkCountFor(info.size);
    // The chunk count must match the size.
    if (id.empty() || info.size > kMaxDownloadBytes || expected < 0 ||
        (announced != 0 && announced != expected)) {
      refuseIncoming(id, "offer_refused");
      return;
    }
    info.totalChunks = static_cast<int32_t>(expected);
    const char* refusal = nullptr;
    // Called without fileMutex_, which storeFor takes itself.
    std::unique_ptr<ReceivedFile> file = storeFor(info, refusal);
    if (file) {
      std::lock_guard lock(fileMutex_);
      // Counted after the file was created, under the same lock as the insertion, so the limit
      // holds. A repeated offer replaces its own record and is not counted as another; a refused
      // file is dropped with its pointer.
      if (incoming_.count(id) == 0 && incoming_.size() >= kMaxIncomingTransfers) {
        refusal = "busy";
      } else {
        Incoming& record = incoming_[id];  // a repeated offer starts the file afresh
        record.info = info;
        record.file = std::move(file);
        record.receivedChunks = 0;
      }
    }
    if (refusal != nullptr) {
      refuseIncoming(id, refusal);
      return;
    }
    // Called once the record exists, so that an acceptance from within the slot finds it. With no
    // slot set, the offer is accepted at once.
    if (auto slot = slots().onFileOffer) {
      slot(info);
    } else {
      acceptFileTransfer(id);
    }
  } else if (type == "file-accept") {
    std::lock_guard lock(fileMutex_);
    if (!id.empty() && id == currentUploadId_) uploadAnswer_ = "accept";
  } else if (type == "file-chunk-header") {
    std::lock_guard lock(fileMutex_);
    // Only the id is kept. The chunk index is not read and onBinary appends in order of arrival,
    // so the channel has to deliver in order.
    pendingChunkTransferId_ = id;
  } else if (type == "file-complete") {
    QLOG(1, kTag, "File transfer complete: %s", logId.c_str());
    std::unique_ptr<ReceivedFile> file;
    std::string name;
    bool complete = false;
    bool accepted = false;
    {
      std::lock_guard lock(fileMutex_);
      const auto it = incoming_.find(id);
      // Covers ids never offered and transfers already finished or dropped.
      if (it == incoming_.end()) return;
      const Incoming& record = it->second;
      accepted = record.accepted;
      // An empty file's one empty chunk may never arrive: some stacks cannot send it.
      complete = record.file->size() == record.info.size &&
                 (record.receivedChunks == record.info.totalChunks || record.info.size == 0);
      // The checks above read the file through the record, so it is moved out only after them, and
      // the name is copied before the record is erased. Disk work and slots then run without the
      // lock.
      file = std::move(it->second.file);
      name = record.info.name;
      incoming_.erase(it);
    }
    if (!accepted) {
      // Pushed without the viewer's consent: an empty file needs no chunk to get this far.
      refuseIncoming(id, "offer_refused");
      return;
    }
    if (!complete) {
      // A chunk went missing on the way (the event queue drops oversize backlogs): a short
      // file must never be delivered as if whole.
      if (auto slot = slots().onFileError) slot(id, "incomplete");
      return;
    }
    QLOG(1, kTag, "File assembled: %s (%zu bytes)", escapeForLog(name).c_str(),
         static_cast<size_t>(file->size()));
    // Should this run end before the user saves it, the next one keeps it rather than removes it.
    if (!file->markComplete(name)) {
      // Not fatal: the file is still handed over below.
      QLOG(1, kTag, "Received file cannot be marked complete: %s", escapeForLog(name).c_str());
    }
    const FileTransferSlots s = slots();
    // Preferred when both slots are set, as it passes the stored file on with its ownership
    // instead of loading it into memory.
    if (s.onFileStored) {
      s.onFileStored(id, name, std::shared_ptr<ReceivedFile>(std::move(file)));
    } else if (s.onFileReceived) {
      if (auto bytes = file->readAll(kMaxDownloadBytes)) {
        // All bytes are in memory now, so the stored file is released before the slot runs.
        file.reset();
        s.onFileReceived(id, name, *bytes);
      } else {
        QLOG(1, kTag, "Received file dropped: %s cannot be read back", escapeForLog(name).c_str());
      }
    }
  }
}

std::unique_ptr<ReceivedFile> FileTransferClient::storeFor(const FileTransferInfo& info,
                                                           const char*& refusal) {
  uint64_t pending = 0;  // still to come for the files being received
  {
    std::lock_guard lock(fileMutex_);
    for (const auto& [other, record] : incoming_) {
      // A repeated offer replaces the file of the same id, so its missing bytes must not be
      // counted twice.
      if (other == info.transferId || !record.file) continue;
      // A file of 100 bytes with 30 stored adds 70; the min keeps the unsigned subtraction from
      // wrapping.
      pending += record.info.size - std::min(record.info.size, record.file->size());
    }
  }
  const std::string& folder = options_.receivedFolder;
  std::string error;
  std::unique_ptr<ReceivedFile> file = ReceivedFile::create(folder, &error);
  if (!file) {
    QLOG(1, kTag, "Received file cannot be stored: %s", escapeForLog(error).c_str());
    refusal = "cannot_write_local";
    return nullptr;
  }
  const std::optional<uint64_t> free = options_.freeBytes(folder);
  // Each subtraction follows a test that it cannot wrap. With 100 bytes left above the reserve and
  // 60 still to come for other files, 40 remain, so an offer of 50 is refused. An unknown amount
  // of free space counts as none.
  if (!free || *free < kFreeSpaceReserve || *free - kFreeSpaceReserve < pending ||
      *free - kFreeSpaceReserve - pending < info.size) {
    QLOG(1, kTag, "File offer refused: %zu bytes do not fit (%zu bytes free)",
         static_cast<size_t>(info.size), static_cast<size_t>(free.value_or(0)));
    refusal = "no_space";
    return nullptr;
  }
  return file;
}

// Appends one block to the file named by the last header. The lock covers the append and the
// counters; refusals and the progress slot come after it, as refuseIncoming locks the same
// non-recursive mutex.
void FileTransferClient::onBinary(std::span<const uint8_t> bytes) {
  std::string id;
  int received = 0;
  int total = 0;
  bool overflow = false;
  bool writeFailed = false;
  bool unaccepted = false;
  {
    std::lock_guard lock(fileMutex_);
    if (pendingChunkTransferId_.empty()) return;
    // Each header is good for one block, so a second block without its own header is ignored.
    id = std::exchange(pendingChunkTransferId_, {});
    const auto it = incoming_.find(id);
    if (it == incoming_.end()) return;
    Incoming& record = it->second;
    if (!record.accepted) {
      unaccepted = true;
    } else if (record.receivedChunks < record.info.totalChunks) {
      // With 10 bytes offered and 8 stored, a block of 3 would make 11 and is refused before
      // anything is written. Blocks beyond the expected count are skipped without ending the
      // transfer.
      if (bytes.size() > kFileChunkSize || record.file->size() + bytes.size() > record.info.size) {
        overflow = true;
      } else if (!record.file->append(bytes)) {
        writeFailed = true;
      } else {
        ++record.receivedChunks;
      }
    }
    // Copied under the lock, because the record may be gone once it is released.
    received = record.receivedChunks;
    total = record.info.totalChunks;
  }
  if (unaccepted) {
    // Bytes the viewer never asked for are not stored; the transfer ends here.
    QLOG(1, kTag, "File data before acceptance refused: %s", escapeForLog(id).c_str());
    refuseIncoming(id, "offer_refused");
    return;
  }
  if (overflow || writeFailed) {
    if (writeFailed) QLOG(1, kTag, "Received file cannot be written: %s", escapeForLog(id).c_str());
    refuseIncoming(id, overflow ? "incomplete" : "cannot_write_local");
    return;
  }
  if (auto slot = slots().onDownloadProgress) slot(id, received, total);
}

}  // namespace quendix::channels
