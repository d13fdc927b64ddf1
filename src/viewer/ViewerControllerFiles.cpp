// The session's file-transfer operations, forwarded to its FileTransferClient, and the bridge
// from the client's callbacks to the session's UI slots.
#include "viewer/ViewerController.h"

namespace quendix::viewer {

// Builds the session's file-transfer client, ties it to a peer's file channel and forwards the
// UI's file operations to it. Events flow the other way: the client calls the bridge made here,
// which passes them to the session's slots or, for offers and conflicts nobody handles, answers
// itself. attachFileChannel routes the peer's file events into the client and has to run before
// those events are handed to the link. The operations use fileTransfer_ unchecked, so the client
// must exist first.
std::unique_ptr<channels::FileTransferClient> ViewerController::makeFileTransferClient() {
  channels::FileTransferClient::Options options;
  options.peerConnected = [this] { return connected_.load(); };
  options.sessionRunning = [this] { return running_.load(); };
  auto client = std::make_unique<channels::FileTransferClient>(std::move(options));
  // The bridge is stored in the client itself, so its callbacks take a plain pointer: it stays
  // valid as long as they do, and an owning one would keep the client alive for good.
  channels::FileTransferClient* raw = client.get();
  channels::FileTransferSlots bridge;
  bridge.onFileOffer = [this, raw](const channels::FileTransferInfo& i) {
    // The slot is looked up at each offer, not when the bridge is built, so a handler installed
    // later still takes effect.
    if (slots.onFileOffer) {
      slots.onFileOffer(i);
    } else {
      // With no handler there is nobody to answer the offer, so it is accepted at once.
      raw->acceptFileTransfer(i.transferId);
    }
  };
  bridge.onDownloadProgress = [this](const std::string& id, int received, int total) {
    if (slots.onDownloadProgress) slots.onDownloadProgress(id, received, total);
  };
  bridge.onFileReceived = [this](const std::string& id, const std::string& name,
                                 const std::vector<uint8_t>& bytes) {
    if (slots.onFileReceived) slots.onFileReceived(id, name, bytes);
  };
  bridge.onUploadProgress = [this](const std::string& id, int sent, int total) {
    if (slots.onUploadProgress) slots.onUploadProgress(id, sent, total);
  };
  bridge.onDirListing = [this](const std::string& requestId, const std::string& path,
                               const std::vector<channels::DirEntry>& entries,
                               const std::string& error) {
    if (slots.onDirListing) slots.onDirListing(requestId, path, entries, error);
  };
  bridge.onFileError = [this](const std::string& id, const std::string& reason) {
    if (slots.onFileError) slots.onFileError(id, reason);
  };
  bridge.onFileConflict = [this, raw](const channels::FileConflictInfo& c) {
    if (slots.onFileConflict) {
      slots.onFileConflict(c);
    } else {
      // The same fallback for a name conflict: with no handler the transfer goes on with
      // "replace".
      raw->resolveFileConflict(c.transferId, "replace");
    }
  };
  client->setSlots(std::move(bridge));
  return client;
}

void ViewerController::attachFileChannel(ViewerPeerEvents& events,
                                         std::shared_ptr<channels::FileChannel> channel) {
  fileTransfer_->setChannel(std::move(channel));
  // The handler already in events is moved into the new one before the assignment overwrites it.
  // At open it runs first, then the client learns that its channel is usable.
  events.onFileOpen = [this, opened = std::move(events.onFileOpen)] {
    if (opened) opened();
    fileTransfer_->onChannelOpen();
  };
  events.onFileMessage = [this](const nlohmann::json& m) {
    // JSON reaches the client only after acceptPeerJson has passed it for the "file" channel.
    if (acceptPeerJson(m, "file")) fileTransfer_->onMessage(m);
  };
  events.onFileData = [this](std::span<const uint8_t> bytes) { fileTransfer_->onBinary(bytes); };
}

channels::UploadStart ViewerController::sendFile(const std::string& path,
                                                 const std::string& savePath,
                                                 const std::string& transferId) {
  return fileTransfer_->sendFile(path, savePath, transferId);
}

channels::UploadStart ViewerController::sendFileUtf8(const std::string& path,
                                                     const std::string& savePath,
                                                     const std::string& transferId) {
  return fileTransfer_->sendFileUtf8(path, savePath, transferId);
}

void ViewerController::acceptFileTransfer(const std::string& transferId) {
  fileTransfer_->acceptFileTransfer(transferId);
}

void ViewerController::cancelFileTransfer(const std::string& transferId) {
  fileTransfer_->cancelFileTransfer(transferId);
}

void ViewerController::requestFile(const std::string& path, const std::string& transferId) {
  fileTransfer_->requestFile(path, transferId);
}

// Nothing is returned here; a listing reaches the UI through the onDirListing slot, which carries
// a request id and an error text beside the entries.
void ViewerController::requestDirectory(const std::string& path, const std::string& requestId) {
  fileTransfer_->requestDirectory(path, requestId);
}

void ViewerController::resolveFileConflict(const std::string& transferId,
                                           const std::string& action) {
  fileTransfer_->resolveFileConflict(transferId, action);
}

}  // namespace quendix::viewer
